#include "base/log.h"

#ifndef _WIN32
#  include <fcntl.h>
#  include <signal.h>
#  include <unistd.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "base/strfmt.h"

namespace {

bool capturing = false;
std::string captured;

void emit(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  if (capturing) {
    captured += text;
    return;
  }
  // One write per line, so a line is never torn apart by other output.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void logSetUp() {
#ifndef _WIN32
  // Without this the first line written after the reader went away kills us mid-flash,
  // with the port left raw. A failed write only sets stderr's error flag.
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number: fd itself, as every one below it is open now.
    if (::open("/dev/null", O_RDWR) < 0) return;
  }
#endif
}

void logLine(const std::string& msg) { emit(timestamp() + msg); }

void logLinef(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string msg = vstrfmt(format, ap);
  va_end(ap);
  logLine(msg);
}

void fatal(const std::string& msg) {
  logLine(msg);
  throw fatalExit{1};
}

void fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string msg = vstrfmt(format, ap);
  va_end(ap);
  fatal(msg);
}

void plainLine(const std::string& msg) { emit(msg); }

void logCaptureStart() {
  capturing = true;
  captured.clear();
}

const std::string& logCaptured() { return captured; }

std::string logCaptureStop() {
  capturing = false;
  return std::exchange(captured, std::string());
}
