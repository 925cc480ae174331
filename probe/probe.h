#pragma once

#include <string>

#include "link/serial.h"

// Asks an LPC8xx boot ROM on p what the manuals leave open, and prints what came back on
// stdout, one line per question: the question, a TAB, what came back, a TAB, its timing.
// A freshly reset chip gets the handshake, its bytes one at a time as clients that wait for
// each echo send them; a chip already synchronised gets "?J" and "J" instead. Both then get
// J (one byte at a time), K and an empty line. Every wait is bounded: the whole probe takes
// well under a minute. Returns false, with err set, when the port fails.
bool probeChip(serialPort& p, std::string& err);

// Bytes as the probe prints them: in quotes, CR as \r, LF as \n, other bytes outside
// printable ASCII as \xNN; "nothing" for none.
std::string shown(const std::string& bytes);
