#include "sim/watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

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

// Takes in the events waiting. fellFree: whether the count's last change, if any, was the
// port falling free.
void clientWatch::readEvents(bool& fellFree) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      inotify_event ev{};
      std::memcpy(&ev, buf + at, sizeof ev);
      if ((ev.mask & IN_OPEN) != 0) {
        if (std::exchange(unsure_, false)) ++departures_;  // that client had gone: a new one
        if (count_++ == 0) {
          ++arrivals_;
          fellFree = false;
        }
      }
      if ((ev.mask & IN_CLOSE) != 0) {
        if (std::exchange(unsure_, false)) count_ = 1;  // the opens were merged: one was left
        // A close seen after the hang-up settled the count is not counted twice.
        if (count_ > 0 && --count_ == 0) {
          ++departures_;
          fellFree = true;
        }
      }
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

// Whether nobody holds the slave now; nothing when the kernel cannot be asked.
std::optional<bool> clientWatch::hungUp() const {
  pollfd p{master_->get(), 0, 0};
  if (::poll(&p, 1, 0) < 0) return std::nullopt;
  return (p.revents & POLLHUP) != 0;
}

void clientWatch::look() {
  bool fellFree = false;
  readEvents(fellFree);
  std::optional<bool> free = hungUp();
  if (free && *free == held()) {
    // The events lag: a close's event is queued before its release can hang up the port,
    // an open's just after the open has ended the hang-up.
    readEvents(fellFree);
    free = hungUp();
  }
  if (!free) return;  // no word from the kernel this time: the events' stands
  if (*free && held()) {
    // Closes merged into one event, or an unsure departure that was one: the last
    // descriptor has gone.
    count_ = 0;
    unsure_ = false;
    ++departures_;
  } else if (!*free && !held()) {
    if (fellFree) {
      // Either two opens merged into one event, so that this close was not the last, or the
      // next client's open has not shown yet. Its next event tells: an open or a close.
      --departures_;
      unsure_ = true;
    } else {
      ++arrivals_;  // an open whose event has not shown yet
      count_ = 1;
    }
  }
}
