#pragma once

// What a station shows on standard error: on a terminal one live line per board, redrawn
// in place below the result lines, which stay; elsewhere only the result lines. Every
// board's thread writes through it; it keeps their output apart.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class stationScreen {
 public:
  stationScreen(const std::vector<std::string>& ports, bool live);
  ~stationScreen();
  stationScreen(const stationScreen&) = delete;
  stationScreen& operator=(const stationScreen&) = delete;

  // The live line of board i (its port in front); drawn at once when `now`, else at
  // most every redrawEvery.
  void status(size_t i, const std::string& text, bool now = false);
  // A line that stays (a board's result, or with -v a line of its dialogue).
  void line(const std::string& text);
  // Takes the live lines away, leaving the result lines.
  void close();

 private:
  void redraw(bool now);
  std::string liveText() const;

  std::mutex m_;
  bool live_;
  std::vector<std::string> ports_;
  std::vector<std::string> status_;
  size_t drawn_ = 0;  // live lines on the screen now
  size_t width_ = 0;  // the widest port's name
  std::chrono::steady_clock::time_point lastDraw_;
};
