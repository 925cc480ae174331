#include "sim/watch.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/syserror.h"

namespace {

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

int holdingIn(const std::string& fdDir, const std::string& path) {
  const dirHandle d(::opendir(fdDir.c_str()));
  if (!d) return 0;  // gone meanwhile, or not ours to look at
  int n = 0;
  char target[PATH_MAX];
  while (const dirent* e = ::readdir(d.get())) {
    const std::string link = fdDir + "/" + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    if (len > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(len)) == 0) ++n;
  }
  return n;
}

}  // namespace

int othersHolding(const std::string& path) {
  const dirHandle proc(::opendir("/proc"));
  if (!proc) return 0;
  const std::string self = std::to_string(::getpid());
  int n = 0;
  while (const dirent* e = ::readdir(proc.get())) {
    if (!isPid(e->d_name) || self == e->d_name) continue;
    n += holdingIn(std::string("/proc/") + e->d_name + "/fd", path);
  }
  return n;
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

void clientWatch::update() {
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
      }
      if ((ev.mask & IN_CLOSE) != 0) {
        closed = true;
        if (clients_ > 0 && --clients_ == 0) ++emptied_;
      }
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
  if (closed) settle();
}

void clientWatch::settle() {
  const int held = othersHolding(slavePath_);
  if (held == 0 && clients_ > 0) ++emptied_;
  clients_ = held;
}
