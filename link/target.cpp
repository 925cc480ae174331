#include "link/target.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strfmt.h"

namespace {

using std::chrono::milliseconds;

int msUntil(deadlineClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - deadlineClock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1LL << 30)) : 0;
}

// Bytes 0x80-0xFF become the characters U+0080-U+00FF, encoded as UTF-8.
void appendChar(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

target newTarget(const std::string& port, long long baud) {
  std::string err;
  target t;
  t.p = openSerial(port, baud, err);
  if (!t.p) fatal(err);
  return t;
}

milliseconds target::wireTime(size_t n) const {
  const long long baud = std::max(p->baud(), 1LL);
  const long long bits = static_cast<long long>(n) * 10;
  return milliseconds((bits * 1000 + baud - 1) / baud);
}

target::wait target::startWait(size_t bytes) const {
  const auto now = deadlineClock::now();
  return wait{now, now + milliseconds(answerTimeoutMs) + wireTime(bytes)};
}

void target::timeout(const wait& w, const std::string& what) const {
  const double secs = std::chrono::duration<double>(w.deadline - w.start).count();
  fatalf("timeout on %s after %.1f s: %s", p->name().c_str(), secs, what.c_str());
}

void target::send(const std::string& str) {
  send(reinterpret_cast<const uint8_t*>(str.data()), str.size());
}

void target::send(const uint8_t* buf, size_t n) {
  const wait w = startWait(n);
  const std::string err = p->write(buf, n, msUntil(w.deadline));
  if (!err.empty()) fatal(err);
}

bool target::readSome(uint8_t* buf, size_t n, const wait& w, size_t& got) {
  for (;;) {
    const int left = msUntil(w.deadline);
    if (left == 0) return false;
    const readResult r = p->read(buf, n, left);
    switch (r.st) {
    case readResult::data: got = r.n; return true;
    case readResult::timedOut: continue;
    case readResult::closed:
    case readResult::failed: fatal(r.err);
    }
  }
}

std::vector<uint8_t> target::recv(size_t n, const std::string& awaited) {
  std::vector<uint8_t> buf(n);
  const wait w = startWait(n);
  size_t i = 0;
  while (i < n) {
    size_t got = 0;
    if (!readSome(buf.data() + i, n - i, w, got)) {
      const std::string what = awaited.empty() ? strfmt("%zu bytes", n) : awaited;
      timeout(w, strfmt("no %s (%zu of %zu bytes received)", what.c_str(), i, n));
    }
    i += got;
  }
  return buf;
}

void target::sendln(const std::string& line) {
  logLine("send: " + line + "<CR><LF>\n");
  send(line + "\r\n");
}

bool target::recvln(const wait& w, std::string& s) {
  std::string raw;
  s.clear();
  for (;;) {
    // One byte per read: whatever follows the LF stays in the port for the next read.
    uint8_t c = 0;
    size_t got = 0;
    if (!readSome(&c, 1, w, got)) return false;
    if (c == '\n') {
      logLine("recv: " + raw + "<LF>[" + s + "]");
      return true;
    }
    if (c == '\r') {
      raw += "<CR>";
      continue;
    }
    appendChar(s, c);
    appendChar(raw, c);
  }
}

std::string target::recvln() {
  const wait w = startWait(lineWireBudget);
  std::string s;
  if (!recvln(w, s)) timeout(w, "no complete line from the chip");
  return s;
}

std::string target::waitln(const std::string& match, const std::string& awaited,
                           const std::string& hint) {
  const std::regex re(match);
  const wait w = startWait(lineWireBudget);
  size_t skipped = 0;
  std::string s;
  for (;; ++skipped) {
    if (!recvln(w, s)) {
      std::string what = "no " + (awaited.empty() ? "line matching \"" + match + "\"" : awaited);
      if (skipped > 0) what += strfmt(" (%zu other lines received)", skipped);
      if (!hint.empty()) what += "; " + hint;
      timeout(w, what);
    }
    if (std::regex_search(s, re)) return s;
  }
}
