#pragma once

// What every lpc8xx command that talks to a chip shares: the open, synchronised session
// with its part known, how the program is started, and the few helpers of their lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "isp/fast.h"
#include "link/reset.h"
#include "link/serial.h"
#include "link/target.h"
#include "lpc8xx/cli.h"
#include "lpc8xx/commands.h"

// The largest flash of the family: what a file may cover before J tells the part.
uint32_t largestFlash();
double secondsSince(clockType::time_point start);
// "sector 2" or "sectors 0-3".
std::string sectorsText(uint32_t first, uint32_t last);
// The little-endian word at b[at].
uint32_t wordAt(const std::vector<uint8_t>& b, size_t at);
// A line that could not be driven: the port's own text says what failed and what to do.
[[noreturn]] void linesFailed(const std::string& err);
// The port the options name, or the one USB serial adapter present.
std::string choosePort(const lpc8xxOptions& o);

// The open link to a chip in ISP mode, synchronised, its part known.
class chipSession {
 public:
  chipSession(const lpc8xxOptions& o, const portOpener& open);
  chipSession(const chipSession&) = delete;
  chipSession& operator=(const chipSession&) = delete;

  chipLink& link() { return link_; }
  const partFacts& facts() const { return facts_; }
  const resetWiring& wiring() const { return wiring_; }
  serialPort& port() { return *t_.p; }

 private:
  resetWiring wiring_;
  target t_;
  chipLink link_;
  partFacts facts_;
};

// Starts the program: a reset with the ISP pin released where the lines are wired; else,
// as `how` says, a system reset through a stub in RAM or the boot ROM's G at the reset
// handler. table: the image's first 32 bytes (its vector table), when known. done: what
// the run has done so far ("the image is written and verified"), for the line of a
// refused G; "" when nothing.
void startProgram(chipSession& s, const std::optional<std::vector<uint8_t>>& table, goMode how,
                  const std::string& done);
