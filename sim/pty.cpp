#include "sim/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "base/syserror.h"

bool openPty(ptyPair& p, std::string& err) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    err = sysError("openpty");
    return false;
  }
  p.master = fileDesc(master);
  // Opened and closed once, so the master reports the hang-up from the start.
  const fileDesc ours(slave);
  char name[PATH_MAX];
  if (::ttyname_r(slave, name, sizeof name) != 0) {
    err = sysError("name the pty's slave");
    return false;
  }
  p.slavePath = name;
  // Non-blocking so a client that stops reading never stalls the chip's reads.
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(master, F_SETFD, FD_CLOEXEC) != 0) {
    err = sysError("set up the pty");
    return false;
  }
  return true;
}

int dropUnread(int master) {
  // TCOFLUSH on the master empties only the bytes on their way to the slave; setting the
  // slave's settings again, unchanged, with a flush empties what waits in its input.
  termios tio{};
  if (::tcflush(master, TCOFLUSH) != 0 || ::tcgetattr(master, &tio) != 0 ||
      ::tcsetattr(master, TCSAFLUSH, &tio) != 0) {
    return errno;
  }
  return 0;
}

bool placeLink(const std::string& path, const std::string& target, std::string& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    err = "link " + path + ": exists and is not a symlink; not replacing it";
    return false;
  }
  // A new link under a temporary name, renamed over the old one in one step.
  const std::string tmp = path + ".lpc810-sim." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    err = sysError("link " + path);
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = sysError("link " + path);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

linkGuard::linkGuard(std::string path, std::string target)
    : path_(std::move(path)), target_(std::move(target)) {}

linkGuard::~linkGuard() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path_.c_str(), buf, sizeof buf);
  if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target_) ::unlink(path_.c_str());
}
