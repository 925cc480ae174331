#pragma once

// lpc8xx's progress: on a terminal one line on stderr, rewritten in place (phase, bytes
// done of total, rate, time left); elsewhere nothing until the summary.

#include <chrono>
#include <cstddef>
#include <string>

class progressLine {
 public:
  // `shown` false (not a terminal, -q, or -v with the transcript on stderr): updates
  // draw nothing.
  explicit progressLine(bool shown) : shown_(shown) {}
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;
  ~progressLine() { clear(); }

  // Starts a phase ("erase", "write", "verify", "read") of `total` bytes.
  void phase(const std::string& name, size_t total);
  void update(size_t done);
  // Removes the line, so that the next line written starts on a clean line.
  void clear();

 private:
  bool shown_;
  bool drawn_ = false;
  std::string phase_;
  size_t total_ = 0;
  std::chrono::steady_clock::time_point start_;
};
