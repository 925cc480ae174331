#pragma once

#include <functional>

#include "link/target.h"
#include "lpc8xx/cli.h"

// Opens the link to the chip when a command gets that far: the port the options name (or
// the one USB adapter), or, in tests, a scripted one.
using portOpener = std::function<target()>;

// Carries out the parsed command and returns the exit status; a failure throws fatalExit
// after its line, as everywhere.
int runCommand(const lpc8xxOptions& opts, const portOpener& open);
