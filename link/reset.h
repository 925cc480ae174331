#pragma once

// Resetting the chip through the adapter's modem-control lines (DTR, RTS), where the board
// wires them to RESET and to the ISP pin (PIO0_1 on the LPC810, PIO0_12 on the others).

#include <chrono>
#include <optional>
#include <string>

#include "link/serial.h"

struct resetWiring {
  std::optional<serialPort::modemLine> reset;  // the line wired to RESET
  std::optional<serialPort::modemLine> isp;    // the line wired to the ISP pin
  // Normally an asserted line drives its pin low, the active level of both pins; a board
  // with an inverting transistor in between needs the opposite.
  bool inverted = false;
  bool any() const { return reset.has_value() || isp.has_value(); }
};

// How long each step of the sequences below holds (reset.cpp says where each comes from).
struct resetTimings {
  std::chrono::milliseconds pulse;     // RESET held active
  std::chrono::milliseconds bootWait;  // from RESET released to the first byte for the boot ROM
};
extern const resetTimings resetTiming;

// ISP line active, a reset pulse, reset released, and the ISP line held until the boot ROM
// has sampled it and answered (releaseIsp lets it go). Without a reset line only the ISP
// line is driven (the user resets the chip); without an ISP line only the pulse (the chip
// enters ISP mode if the flash holds no valid image, or its ISP button is held).
// False, with err naming the line and the port, when a line cannot be driven.
bool enterIsp(serialPort& p, const resetWiring& w, std::string& err);
bool releaseIsp(serialPort& p, const resetWiring& w, std::string& err);
// ISP line released, a reset pulse: the chip starts the program in its flash. Without a
// reset line this only releases the ISP line; the chip is not restarted.
bool resetToRun(serialPort& p, const resetWiring& w, std::string& err);
