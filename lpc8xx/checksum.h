#pragma once

#include "lpc8xx/cli.h"

// `lpc8xx checksum FILE`: sets the vector table checksum of a raw binary, in place or into
// -o OUT; with --check only says whether it is right. Returns the exit status.
int checksumCommand(const lpc8xxOptions& opts);
