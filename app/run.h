#pragma once

// The whole run: options, image, link, programming, verification.
// Returns the exit status: 0 done, 2 option error; failures in between end
// the process with status 1 where they are detected.
int run(int argc, const char* const* argv);
