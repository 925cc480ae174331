#include "sim/watch.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/syserror.h"

namespace {

// How long after an open event the descriptor may still be missing from /proc.
constexpr auto openSettles = std::chrono::milliseconds(100);

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

bool isPid(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Descriptors in fdDir open on path; -1 when the folder may not be read.
int holdingIn(const std::string& fdDir, const std::string& path) {
  const dirHandle d(::opendir(fdDir.c_str()));
  if (!d) return errno == EACCES ? -1 : 0;  // not ours to look at, or gone meanwhile
  int n = 0;
  char target[PATH_MAX];
  while (const dirent* e = ::readdir(d.get())) {
    const std::string link = fdDir + "/" + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    if (len > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(len)) == 0) ++n;
  }
  return n;
}

// When the process started, in clock ticks since boot (field 22 of its stat file, after
// the name in parentheses, which may hold anything); 0 when unknown.
unsigned long long startedAt(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t name = line.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream fields(line.substr(name + 1));
  std::string f;
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 22) return std::strtoull(f.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

holders othersHolding(const std::string& path) {
  holders h;
  const dirHandle proc(::opendir("/proc"));
  if (!proc) {
    h.sure = false;
    return h;
  }
  const std::string self = std::to_string(::getpid());
  const unsigned long long myStart = startedAt(self);
  while (const dirent* e = ::readdir(proc.get())) {
    if (!isPid(e->d_name) || self == e->d_name) continue;
    const int n = holdingIn(std::string("/proc/") + e->d_name + "/fd", path);
    if (n > 0) h.count += n;
    // Another user's process (a client run as root, say) could hold the port unseen; one
    // that was there before us is no client of ours.
    if (n < 0 && startedAt(e->d_name) >= myStart) h.sure = false;
  }
  return h;
}

bool clientWatch::start(const std::string& slavePath, std::string& err) {
  slavePath_ = slavePath;
  fd_ = fileDesc(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid() || ::inotify_add_watch(fd_.get(), slavePath.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    err = sysError("watch " + slavePath);
    return false;
  }
  return true;
}

// Takes in the events waiting; returns whether one was a close. `provisional` counts the
// times the count fell to zero since the last open, `opened` says whether an open came.
bool clientWatch::readEvents(unsigned long& provisional, bool& opened) {
  alignas(inotify_event) char buf[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event ev{};
      std::memcpy(&ev, buf + at, sizeof ev);
      if ((ev.mask & IN_OPEN) != 0) {
        ++clients_;
        ++opens_;
        lastOpen_ = std::chrono::steady_clock::now();
        // The port was empty before this open, or someone else opened it: either way an
        // emptying seen before it stands.
        provisional = 0;
        opened = true;
      }
      if ((ev.mask & IN_CLOSE) != 0) {
        closed = true;
        if (clients_ > 0 && --clients_ == 0) {
          ++emptied_;
          ++provisional;
        }
      }
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
  return closed;
}

void clientWatch::update() {
  unsigned long provisional = 0;
  bool opened = false;
  if (readEvents(provisional, opened)) settle(provisional);
}

void clientWatch::settle(unsigned long provisional) {
  // What is queued comes first: the kernel's word below is about now, and an open or close
  // left unread would be counted again after it.
  bool opened = false;
  readEvents(provisional, opened);
  const holders h = othersHolding(slavePath_);
  if (h.count == 0 && !h.sure) return;  // cannot tell: the events' count stands
  if (h.count > 0 && provisional > 0) {
    // The events said the port fell empty, yet someone holds it: either a client that
    // opened it since (its open event is queued by now), or two opens that the kernel
    // merged into one, so that the first of two closes looked like the last.
    opened = false;
    readEvents(provisional, opened);
    const int now = othersHolding(slavePath_).count;
    if (!opened) {
      emptied_ -= provisional;
      if (now == 0) ++emptied_;  // the last holder has gone meanwhile
    }
    clients_ = now;
    return;
  }
  if (h.count == 0 && clients_ > 0) {
    // The kernel sends the open event before the new descriptor shows in /proc, so a
    // client that has only just opened the port can look like nobody: its open counts
    // until a later look.
    if (std::chrono::steady_clock::now() - lastOpen_ < openSettles) return;
    ++emptied_;
  }
  clients_ = h.count;
}
