#include "base/log.h"

#ifndef _WIN32
#  include <fcntl.h>
#  include <signal.h>
#  include <unistd.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "base/strfmt.h"

namespace {

bool capturing = false;
std::string captured;
size_t capturedWrites = 0;
// Lines logLater keeps, oldest first, each with its timestamp and LF. Each thread holds
// its own: a station's boards log at the same time, each to its own sink.
thread_local std::string held;
thread_local std::function<void(const std::string&)> sink;
// More than a chatty device's lines between two waits: the rest goes out at once.
constexpr size_t heldLimit = 4096;
logMode mode;
size_t overdrawn = 0;  // width of a progress line on the terminal that the next line blanks

std::string ended(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// The held lines, then text, in one write, so that no line is torn apart by other output
// and the held ones keep their place before it.
void put(const std::string& text) {
  std::string out = std::move(held);
  held.clear();
  out += text;
  if (out.empty()) return;
  if (sink) {
    sink(out);
    return;
  }
  if (overdrawn > 0 && !capturing) {
    out = "\r" + std::string(overdrawn, ' ') + "\r" + out;
    overdrawn = 0;
  }
  if (capturing) {
    captured += out;
    ++capturedWrites;
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void emit(const std::string& text) { put(ended(text)); }

// Made once a second: most lines of a run share their second with the line before, and the
// conversion to local time is most of the work of logging a line.
std::string timestamp() {
  thread_local std::time_t shownFor = -1;
  thread_local std::string shown;
  const std::time_t now = std::time(nullptr);
  if (now == shownFor) return shown;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  shown = buf;
  shownFor = now;
  return shown;
}

}  // namespace

void logSetUp() {
  // A run that ends some other way than through a logged line still shows what it held.
  std::atexit(logFlush);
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

namespace {

std::string stamped(const std::string& msg) {
  return mode.timestamps ? timestamp() + msg : msg;
}

void logAlways(const std::string& msg) { emit(stamped(msg)); }

}  // namespace

void logSetMode(const logMode& m) { mode = m; }

void logSetOverdrawn(size_t width) { overdrawn = width; }

void logSetThreadSink(std::function<void(const std::string&)> to) {
  logFlush();
  sink = std::move(to);
}

void logLine(const std::string& msg) {
  if (mode.notes) logAlways(msg);
}

void logLater(const std::string& msg) {
  held += ended(stamped(msg));
  if (held.size() >= heldLimit) logFlush();
}

void transcriptLine(const std::string& msg) {
  if (mode.transcript) logAlways(msg);
}

void transcriptLater(const std::string& msg) {
  if (mode.transcript) logLater(msg);
}

void logFlush() {
  if (!held.empty()) put("");
}

void logLastResort(const char* msg) noexcept {
  if (capturing) {
    try {
      captured += held + msg + "\n";
      ++capturedWrites;
    } catch (...) {  // a test hook: nothing to be done about it here
    }
  } else {
    std::fwrite(held.data(), 1, held.size(), stderr);
    std::fputs(msg, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  held.clear();  // keeps its memory: nothing is freed or allocated
}

void logLinef(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string msg = vstrfmt(format, ap);
  va_end(ap);
  logLine(msg);
}

void fatal(const std::string& msg) {
  logAlways(msg);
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
  logFlush();  // where they were headed before
  capturing = true;
  captured.clear();
  capturedWrites = 0;
}

const std::string& logCaptured() { return captured; }

size_t logCapturedWrites() { return capturedWrites; }

std::string logCaptureStop() {
  logFlush();
  capturing = false;
  return std::exchange(captured, std::string());
}
