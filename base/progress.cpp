#include "base/progress.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "base/strfmt.h"

void progressLine::phase(const std::string& name, size_t total) {
  phase_ = name;
  total_ = total;
  start_ = std::chrono::steady_clock::now();
  update(0);
}

void progressLine::update(size_t done) {
  if (!shown_) return;
  const std::string text = strfmt("\r%s %zu/%zu bytes\x1b[K", phase_.c_str(), done, total_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void progressLine::clear() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}
