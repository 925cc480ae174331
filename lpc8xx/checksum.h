#pragma once

// lpc8xx checksum FILE: the vector table checksum of a raw binary, for a build system to
// set after objcopy; no chip needed.

#include "lpc8xx/cli.h"

// Sets the word at 0x1C of the raw binary args[0] so that words 0-7 sum to 0: in place, or
// in a copy at o.out; with o.check only says whether it is right. One line says what it
// did. Returns 0, or 1 when --check finds the word wrong; any failure (no such file, not a
// raw program image, too short, a write that fails) ends through fatal(), the file
// unchanged, except that --check returns checkUnreadable for a file it cannot judge.
inline constexpr int checkUnreadable = 3;
int checksumCommand(const lpc8xxOptions& o);
