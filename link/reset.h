#pragma once

// Resetting the chip through the adapter's modem-control lines (DTR, RTS), where the board
// wires them to RESET and to PIO0_1 (the ISP entry pin).

#include <optional>
#include <string>

#include "link/serial.h"

struct resetWiring {
  std::optional<serialPort::modemLine> reset;  // the line wired to RESET
  std::optional<serialPort::modemLine> isp;    // the line wired to PIO0_1
  // Normally an asserted line drives its pin low, the active level of both pins; a board
  // with an inverting transistor in between needs the opposite.
  bool inverted = false;
  bool any() const { return reset.has_value() || isp.has_value(); }
};

// ISP line active, a reset pulse, reset released, and the ISP line held until the boot ROM
// has sampled it (releaseIsp lets it go). False, with err, when a line cannot be driven.
bool enterIsp(serialPort& p, const resetWiring& w, std::string& err);
bool releaseIsp(serialPort& p, const resetWiring& w, std::string& err);
// ISP line released, a reset pulse: the chip starts the program in its flash.
bool resetToRun(serialPort& p, const resetWiring& w, std::string& err);
