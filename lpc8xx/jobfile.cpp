#include "lpc8xx/jobfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#  include <io.h>
#  include <sys/locking.h>
#else
#  include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/syserror.h"

namespace {

#ifdef _WIN32
constexpr int openFlags = O_BINARY;
// _locking covers bytes from the file position; far more than any of these files holds.
constexpr long lockedBytes = 0x7FFFFFFF;
int syncFd(int fd) { return ::_commit(fd); }
#else
constexpr int openFlags = O_CLOEXEC;
int syncFd(int fd) { return ::fsync(fd); }
#endif

// Every byte, retrying a short or interrupted write.
bool writeWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

jobFile::jobFile(const std::string& name, bool append, std::string& err) : name_(name) {
  const int flags = append ? O_WRONLY | O_APPEND | O_CREAT : O_RDWR;
  do {
    fd_ = ::open(name.c_str(), flags | openFlags, 0644);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) err = sysError("open " + name);
}

jobFile::~jobFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool jobFile::lock(std::string& err) {
#ifdef _WIN32
  ::_lseek(fd_, 0, SEEK_SET);
  // _LK_LOCK tries for ten seconds, then fails: another station holds the file that long
  // only if it hangs.
  if (::_locking(fd_, _LK_LOCK, lockedBytes) == 0) return true;
#else
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int r = 0;
  while ((r = ::fcntl(fd_, F_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  if (r == 0) return true;
#endif
  err = sysError("lock " + name_);
  return false;
}

void jobFile::unlock() {
#ifdef _WIN32
  ::_lseek(fd_, 0, SEEK_SET);
  ::_locking(fd_, _LK_UNLCK, lockedBytes);
#else
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd_, F_SETLK, &fl);
#endif
}

bool jobFile::readAll(std::string& out, std::string& err) {
  out.clear();
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    err = sysError("read " + name_);
    return false;
  }
  char buf[512];
  for (;;) {
    const auto n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read " + name_);
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) {
      err = "read " + name_ + ": more than 4 KB, not a serial number file";
      return false;
    }
  }
}

// The new text is never shorter than the number it replaces, so it overwrites it in one
// write from the start; the truncate only drops what an odd old file had after it.
bool jobFile::rewrite(const std::string& text, std::string& err) {
  if (::lseek(fd_, 0, SEEK_SET) < 0 || !writeWhole(fd_, text) ||
#ifdef _WIN32
      ::_chsize(fd_, static_cast<long>(text.size())) != 0
#else
      ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0
#endif
  ) {
    err = sysError("write " + name_);
    return false;
  }
  return true;
}

bool jobFile::append(const std::string& text, std::string& err) {
  const auto n = ::write(fd_, text.data(), static_cast<unsigned>(text.size()));
  if (n >= 0 && static_cast<size_t>(n) == text.size()) return true;
  err = n < 0 ? sysError("write " + name_)
              : "write " + name_ + ": the disk took only part of the record";
  return false;
}

bool jobFile::sync(std::string& err) {
  if (syncFd(fd_) == 0) return true;
  err = sysError("sync " + name_);
  return false;
}

long long jobFile::size() {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
