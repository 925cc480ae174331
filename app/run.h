#pragma once

// The whole run: options, image, link, programming, verification.
// Returns the exit status: 0 done, 2 option error. A failure in between throws
// fatalExit (status 1, or the signal that interrupted the run) after logging its line.
int run(int argc, const char* const* argv);
