#pragma once

#include <string>

#include "link/serial.h"

// Asks an LPC8xx boot ROM on p what the manuals leave open, and prints what came back on
// stdout, one line per question: the question, a TAB, what came back, a TAB, its timing.
// A freshly reset chip gets the handshake, its bytes one at a time as clients that wait for
// each echo send them; a chip already synchronised gets "?J" and "J" instead. Both then get
// J (one byte at a time), K and an empty line; the synchronised chip then a line ended by
// CR alone, W's data one byte at a time (each echo timed) and G at 0 and at the reset
// handler. Every wait is bounded: the whole probe takes
// well under a minute. Returns false, with err set, when the port fails.
bool probeChip(serialPort& p, std::string& err);

// The probe as a command (lpc8xx probe): first "xU" at a wrong rate (9600, or 115200 when
// baud is 9600) on a port of its own, then probeChip at baud. 0 when every question was
// asked, 1 with one line on stderr when the port failed, 2 for a bad rate. The caller
// catches interrupts (catchInterrupts) first.
int probeCommand(const std::string& program, const std::string& port, long long baud);

// The boot check: "?" and whatever comes back within a second (until the line is quiet).
// False, with err, when the port fails.
bool bootAnswer(serialPort& p, std::string& answer, std::string& err);

// Bytes as the probe prints them: in quotes, CR as \r, LF as \n, other bytes outside
// printable ASCII as \xNN; "nothing" for none.
std::string shown(const std::string& bytes);
