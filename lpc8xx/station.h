#pragma once

// lpc8xx load as a programming station: several boards at once, one thread per port (the
// ports are independent), each board identified (part, boot code, unique id), given its
// own serial number when asked, and logged; with --repeat the next board on each port,
// until Ctrl-C.

#include "lpc8xx/cli.h"
#include "lpc8xx/commands.h"

// Whether the options ask for more than the plain load of one board.
bool stationWanted(const lpc8xxOptions& o);

// Status 0 only when every board passed; the last line says how many did and which
// ports failed and why.
int stationCommand(const lpc8xxOptions& o);
