#pragma once

// lpc8xx's whole run: the command line, the command, the exit status (0 done, 1 failed,
// 2 bad command line; a run ended by a signal ends the process by that signal).
int lpc8xxMain(int argc, char** argv);
