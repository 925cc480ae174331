#pragma once

#include <chrono>
#include <functional>

#include "link/target.h"
#include "lpc8xx/cli.h"

// Opens the link to the chip when a command gets that far: the port the options name (or
// the one USB adapter), or, in tests, a scripted one.
using portOpener = std::function<target()>;

using clockType = std::chrono::steady_clock;

// Carries out the parsed command and returns the exit status; a failure throws fatalExit
// after its line, as everywhere.
int runCommand(const lpc8xxOptions& opts, const portOpener& open);

// The commands, one file each; start is when the run began, for the closing line's time.
int loadCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start);
int readCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start);
int eraseCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start);
int goCommand(const lpc8xxOptions& o, const portOpener& open);
int infoCommand(const lpc8xxOptions& o, const portOpener& open);
int termCommand(const lpc8xxOptions& o, const portOpener& open);
