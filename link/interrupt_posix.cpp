#include "link/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace {

volatile std::sig_atomic_t caught = 0;
int wakeRead = -1;
int wakeWrite = -1;

// Only async-signal-safe work: note the signal and wake whoever polls.
extern "C" void onSignal(int sig) {
  const int saved = errno;
  if (caught == 0) caught = sig;
  if (wakeWrite >= 0) {
    const char b = 0;
    // A full pipe already wakes the poll; nothing else can go wrong worth handling here.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &b, 1);
  }
  errno = saved;
}

bool nonBlockingCloexec(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

void catchInterrupts() {
  if (wakeRead < 0) {
    int fds[2];
    // Without the pipe the waits still notice the signal, only later (poll is not
    // restarted, so it returns EINTR).
    if (::pipe(fds) == 0 && nonBlockingCloexec(fds[0]) && nonBlockingCloexec(fds[1])) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocked poll returns at once. The handler stays for the whole run: a
  // second signal (timeout -s INT sends two, a user presses twice) only notes nothing new,
  // so the interrupted line and the port's settings still go out, once.
  sa.sa_flags = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored when we started (nohup, a background job of a script) stays
    // ignored, as the one who started us asked.
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

int interruptSignal() { return caught; }

int interruptFd() { return wakeRead; }

const char* interruptName(int sig) {
  switch (sig) {
  case SIGINT: return "SIGINT";
  case SIGTERM: return "SIGTERM";
  case SIGHUP: return "SIGHUP";
  default: return "a signal";
  }
}

void endByInterrupt(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  // Only reached if the signal is blocked: end with the status a shell would show.
  std::_Exit(128 + sig);
}
