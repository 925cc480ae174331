#include "base/progress.h"

#include <chrono>
#include <cstdio>
#include <string>
#ifdef _WIN32
#  include <io.h>
#else
#  include <unistd.h>
#endif

#include "base/log.h"
#include "base/strfmt.h"

bool progressLine::onTerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

std::string progressLine::text(const std::string& phase, size_t done, size_t total,
                               clock::duration elapsed) {
  std::string line = strfmt("%s %zu/%zu bytes", phase.c_str(), done, total);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Too early for a rate that means anything: the first block's time is mostly latency.
  if (done == 0 || seconds < 0.2) return line;
  const double rate = static_cast<double>(done) / seconds;
  line += rate >= 1000 ? strfmt(", %.1f kB/s", rate / 1000) : strfmt(", %.0f B/s", rate);
  if (done < total) {
    const auto left = static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
    line += strfmt(", %lld:%02lld left", left / 60, left % 60);
  }
  return line;
}

void progressLine::phase(const std::string& name, size_t total) {
  phase_ = name;
  total_ = total;
  start_ = clock::now();
  if (shown_) draw(text(phase_, 0, total_, {}));
}

void progressLine::update(size_t done) {
  if (!shown_) return;
  const auto now = clock::now();
  if (done < total_ && now - lastDraw_ < redrawEvery) return;
  draw(text(phase_, done, total_, now - start_));
}

// Carriage return and the new text, padded with spaces over whatever the last drawing left
// longer: no terminal escapes, so a Windows console shows it as well.
void progressLine::draw(const std::string& line) {
  if (to_) {
    to_(line);
    lastDraw_ = clock::now();
    return;
  }
  std::string out = "\r" + line;
  if (line.size() < drawnWidth_) out.append(drawnWidth_ - line.size(), ' ');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  drawnWidth_ = line.size();
  logSetOverdrawn(drawnWidth_);
  lastDraw_ = clock::now();
}

void progressLine::clear() {
  if (drawnWidth_ == 0) return;
  const std::string out = "\r" + std::string(drawnWidth_, ' ') + "\r";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  drawnWidth_ = 0;
  logSetOverdrawn(0);
}
