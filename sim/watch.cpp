#include "sim/watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/syserror.h"

bool clientWatch::start(const std::string& slavePath, std::string& err) {
  fd_ = fileDesc(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid() || ::inotify_add_watch(fd_.get(), slavePath.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    err = sysError("watch " + slavePath);
    return false;
  }
  return true;
}

void clientWatch::update() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      inotify_event ev{};
      std::memcpy(&ev, buf + at, sizeof ev);
      if ((ev.mask & IN_OPEN) != 0) {
        ++clients_;
        ++opens_;
      }
      if ((ev.mask & IN_CLOSE) != 0 && clients_ > 0 && --clients_ == 0) ++emptied_;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}
