#pragma once

// lpc8xx's progress: on a terminal one line on stderr, rewritten in place (phase, bytes
// done of total, rate, time left); elsewhere nothing until the summary.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

class progressLine {
 public:
  using clock = std::chrono::steady_clock;
  // The line is redrawn at most this often, so a caller may update it after every block.
  static constexpr std::chrono::milliseconds redrawEvery{100};

  // `shown` false (not a terminal, -q, or -v with the transcript on stderr): updates
  // draw nothing.
  explicit progressLine(bool shown) : shown_(shown) {}
  // Each drawing's text goes to `to` instead (a station's line for one board).
  explicit progressLine(std::function<void(const std::string&)> to)
      : shown_(true), to_(std::move(to)) {}
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;
  ~progressLine() { clear(); }

  // Whether stderr is a terminal, where the line belongs.
  static bool onTerminal();

  // Starts a phase ("erase", "write", "verify", "read") of `total` bytes.
  void phase(const std::string& name, size_t total);
  // Bytes done so far in this phase. Draws only when redrawEvery has passed since the last
  // drawing, or the phase is complete.
  void update(size_t done);
  // Blanks the line and puts the cursor at its start, so that the next line written
  // (a warning, the summary) starts on a clean line. Nothing when nothing was drawn.
  void clear();

  // The line for `done` of `total` bytes after `elapsed`: "write 1024/4096 bytes", then,
  // once there is a rate to tell, ", 11.2 kB/s, 0:03 left".
  static std::string text(const std::string& phase, size_t done, size_t total,
                          clock::duration elapsed);

 private:
  void draw(const std::string& line);

  bool shown_;
  std::function<void(const std::string&)> to_;
  size_t drawnWidth_ = 0;  // what the last drawing left on the line; 0 when it is clean
  std::string phase_;
  size_t total_ = 0;
  clock::time_point start_;
  clock::time_point lastDraw_;
};
