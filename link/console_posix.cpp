#include "link/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/interrupt.h"

struct userConsole::saved {
  bool raw = false;
  termios before{};
};

userConsole::userConsole() : saved_(std::make_unique<saved>()) {
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_->before) != 0) return;
  termios tio = saved_->before;
  ::cfmakeraw(&tio);  // the chip's bytes reach the screen as they are, as keys reach it
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  saved_->raw = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &tio) == 0;
}

userConsole::~userConsole() {
  if (saved_->raw) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->before);
}

bool userConsole::isTerminal() const { return saved_->raw; }

const char* userConsole::lineEnd() const {
  return saved_->raw && ::isatty(STDERR_FILENO) != 0 ? "\r" : "";
}

userConsole::ready userConsole::wait(const serialPort& p, bool withKeys, int timeoutMs) {
  // Standard output is watched for nothing but an error: a pipe whose reader is gone.
  pollfd fds[4] = {{p.pollDescriptor(), POLLIN, 0},
                   {withKeys ? STDIN_FILENO : -1, POLLIN, 0},
                   {interruptFd(), POLLIN, 0},
                   {STDOUT_FILENO, 0, 0}};
  ready r;
  if (::poll(fds, 4, timeoutMs) <= 0) return r;
  // A hang-up or an error counts as ready: the read that follows says what it was.
  r.port = fds[0].revents != 0;
  r.keys = fds[1].revents != 0;
  r.outputGone = (fds[3].revents & POLLERR) != 0;
  return r;
}

long userConsole::readKeys(uint8_t* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EAGAIN) return -2;
    if (errno != EINTR || interruptSignal() != 0) return -1;
  }
}

bool userConsole::show(const uint8_t* buf, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(STDOUT_FILENO, buf, n);
    if (put < 0 && errno == EINTR && interruptSignal() == 0) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}
