#pragma once

// The serial terminal lpc8xx stays in after it has started the program (load --term), or
// opens on its own (term): the chip's bytes to standard output as they come, keys or
// standard input to the chip.

#include <string>

#include "link/serial.h"
#include "lpc8xx/cli.h"

// Status of a terminal whose port went away (the adapter pulled out).
inline constexpr int portGoneStatus = 3;

// Sets the port to the program's rate (--term-baud) where it differs from the load's.
void programRate(serialPort& p, const lpc8xxOptions& o);

// Runs the terminal on the open port until Ctrl-], the silence time-out, a signal or the
// port going away; `early` holds what the chip sent before, which is shown first. Returns
// the exit status; a signal ends the run as the signal does, after the terminal is back.
int runTerminal(serialPort& p, const std::string& early, const lpc8xxOptions& o);

// True once a terminal has started: an interrupt then ends it, and stops nothing part-way.
bool terminalStarted();
