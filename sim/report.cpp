/*
 * Writes each event as one line to a file and flushes it; text is escaped first, so a newline in
 * it cannot split an event over two lines.
 */
#include "sim/report.h"

#include <cerrno>
#include <cstring>

#include "base/syserror.h"

bool report::open(const std::string& path, std::string& err) {
  file_.reset(std::fopen(path.c_str(), "w"));
  if (!file_) {
    err = sysError("open " + path);
    return false;
  }
  return true;
}

void report::put(const std::string& kind, const std::string& text) {
  if (!file_ || failed_) return;
  const std::string line = kind + " " + escapeText(text) + "\n";
  if (std::fputs(line.c_str(), file_.get()) < 0 || std::fflush(file_.get()) != 0) {
    // One complaint is enough; the session itself goes on.
    std::fprintf(stderr, "lpc810-sim: write report: %s\n", std::strerror(errno));
    failed_ = true;
  }
}

std::string escapeText(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += ch;
      continue;
    }
    // Backslash, x, two digits and the terminating null fill all five bytes. b is unsigned, so
    // byte 0xFF prints as two digits, not sign-extended.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    out += hex;
  }
  return out;
}
