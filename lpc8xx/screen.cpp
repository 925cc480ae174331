#include "lpc8xx/screen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr auto redrawEvery = std::chrono::milliseconds(100);
// Cursor up one line, and erase from the cursor to the end of the screen (VT100).
constexpr const char* lineUp = "\x1b[A";
constexpr const char* eraseBelow = "\r\x1b[J";
// Terminal lines are cut here, so that none wraps and breaks the count of lines to go up.
constexpr size_t maxColumns = 79;

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

stationScreen::stationScreen(const std::vector<std::string>& ports, bool live)
    : live_(live), ports_(ports), status_(ports.size()) {
  for (const std::string& p : ports_) width_ = std::max(width_, p.size());
}

stationScreen::~stationScreen() { close(); }

std::string stationScreen::liveText() const {
  std::string text;
  for (size_t i = 0; i < ports_.size(); ++i) {
    std::string row = ports_[i] + std::string(width_ - ports_[i].size(), ' ') + "  " + status_[i];
    if (row.size() > maxColumns) row.resize(maxColumns);
    text += row + "\n";
  }
  return text;
}

// Up to the first live line, erase them, write them anew; the cursor ends below them.
void stationScreen::redraw(bool now) {
  const auto t = std::chrono::steady_clock::now();
  if (!now && drawn_ > 0 && t - lastDraw_ < redrawEvery) return;
  std::string text;
  for (size_t k = 0; k < drawn_; ++k) text += lineUp;
  text += eraseBelow + liveText();
  out(text);
  drawn_ = ports_.size();
  lastDraw_ = t;
}

void stationScreen::status(size_t i, const std::string& text, bool now) {
  const std::lock_guard<std::mutex> hold(m_);
  status_.at(i) = text;
  if (live_) redraw(now);
}

void stationScreen::line(const std::string& text) {
  const std::lock_guard<std::mutex> hold(m_);
  std::string up;
  for (size_t k = 0; k < drawn_; ++k) up += lineUp;
  out(live_ ? up + eraseBelow + text + "\n" : text + "\n");
  drawn_ = 0;
  if (live_) redraw(true);
}

void stationScreen::close() {
  const std::lock_guard<std::mutex> hold(m_);
  if (!live_ || drawn_ == 0) return;
  std::string text;
  for (size_t k = 0; k < drawn_; ++k) text += lineUp;
  out(text + eraseBelow);
  drawn_ = 0;
  live_ = false;
}
