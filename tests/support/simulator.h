#pragma once

// The simulated chip's start, for the suites that run it: once its link is there it says so
// in one line (the link's name) on standard output.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/subprocess.h"

// Waits for that line; false, with a test failure that shows what the simulator said, when
// it does not come.
inline bool simulatorUp(subprocess& sim) {
  std::string link;
  if (sim.readLine(link, std::chrono::seconds(10))) return true;
  ADD_FAILURE() << "the simulator did not come up: " << sim.err();
  return false;
}
