#include "sim/watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/syserror.h"

bool clientWatch::start(const std::string& slavePath, const fileDesc& master, std::string& err) {
  master_ = &master;
  fd_ = fileDesc(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid() || ::inotify_add_watch(fd_.get(), slavePath.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    err = sysError("watch " + slavePath);
    return false;
  }
  return true;
}

// Takes in the events waiting; returns whether the port fell free last.
bool clientWatch::readEvents() {
  alignas(inotify_event) char buf[4096];
  bool departed = false;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return departed;
    for (ssize_t at = 0; at < n;) {
      inotify_event ev{};
      std::memcpy(&ev, buf + at, sizeof ev);
      if ((ev.mask & IN_OPEN) != 0 && count_++ == 0) {
        ++arrivals_;
        departed = false;
      }
      // A close seen after the hang-up settled the count is not counted twice.
      if ((ev.mask & IN_CLOSE) != 0 && count_ > 0 && --count_ == 0) {
        ++departures_;
        departed = true;
      }
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

void clientWatch::look() {
  const bool departed = readEvents();
  // An open's event is queued once the open has cleared the hang-up, a close's before its
  // release can set it: what came before this moment has been counted.
  pollfd p{master_->get(), 0, 0};
  if (::poll(&p, 1, 0) < 0) return;  // no word from the kernel this time: the events' stands
  const bool hungUp = (p.revents & POLLHUP) != 0;
  if (hungUp && count_ > 0) {
    // Closes merged into one event: the last of them has gone.
    count_ = 0;
    ++departures_;
  } else if (!hungUp && count_ == 0) {
    count_ = 1;
    if (departed) {
      --departures_;  // opens merged into one event: that close was not the last
    } else {
      ++arrivals_;  // an open whose event is not queued yet
    }
  }
}
