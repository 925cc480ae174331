#pragma once

// What both programs' main does around their run: standard error set up, and every way a
// run can end turned into its exit status.

// Runs body(argc, argv) and returns its status. A fatal line ends it with the status the
// line chose; an interrupted run ends by its signal, once everything the run held has been
// released; running out of memory ends it with status 1 and a line that needs no memory,
// written after the lines held so far.
int guardedMain(int argc, char** argv, int (*body)(int, char**));
