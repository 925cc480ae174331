#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip.h"
#include "sim/wire.h"

struct simOptions {
  std::string link;
  std::string flashIn;
  std::string flashOut;
  std::string reportPath;
  double idleTimeout = 60;   // seconds
  uint64_t vanishAfter = 0;  // 0: the device never disappears
  uint64_t sessions = 1;     // clients served in a row; 0: until idle or a signal
  bool help = false;
  bool uidGiven = false;  // --uid; else each instance makes up its own
  chipConfig chip;
  wireConfig wire;
};

struct parsedOptions {
  simOptions opts;
  std::string error;  // one line; empty when the command line is good
};

// Never exits: a bad command line comes back as error.
parsedOptions parseSimOptions(const std::vector<std::string>& args);

std::string simUsage();

// A unique id of this instance's own, from what sets it apart from others running now.
std::array<uint32_t, 4> instanceUid(const std::string& link);
