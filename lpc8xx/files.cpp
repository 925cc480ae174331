/*
 * Replaces files by way of a temporary file beside the target, and picks a dump format from a file
 * name. Opening claims a free temporary name and enters it in a process-wide list. Committing
 * writes, syncs, closes, renames and syncs the folder, in that order, and a failure at a step
 * before the folder's sync discards the temporary file.
 */
#include "lpc8xx/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#else
#  include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/strfmt.h"

namespace {

#ifdef _WIN32
constexpr int binaryFlag = O_BINARY;
int processId() { return _getpid(); }
int syncFile(int fd) { return _commit(fd); }
#else
constexpr int binaryFlag = 0;
int processId() { return static_cast<int>(::getpid()); }
int syncFile(int fd) { return ::fsync(fd); }
#endif

// The temporary files not yet renamed or removed: fatal() ends the run through exit(),
// which runs this destructor but unwinds no stack.
struct pendingFiles {
  std::vector<std::string> paths;
  ~pendingFiles() {
    for (const std::string& p : paths) std::remove(p.c_str());
  }
};

// The list is made at the first call and destroyed during exit(), when the names still in it are
// removed from the disk.
std::vector<std::string>& pending() {
  static pendingFiles files;
  return files.paths;
}

// Takes the name off the list only; the file itself is the caller's business. A name that is not
// listed is ignored.
void forget(const std::string& temp) {
  std::vector<std::string>& p = pending();
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (*it == temp) {
      p.erase(it);
      return;
    }
  }
}

std::string reason(int err) { return std::strerror(err); }

// Makes the rename itself last: without the folder's sync a power cut may bring back the
// old name. Nothing to do about a folder that refuses it.
void syncFolder(const std::string& folder) {
#ifndef _WIN32
  const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)folder;
#endif
}

}  // namespace

fileReplacement::~fileReplacement() { discard(); }

// May run at any stage and more than once: -1 and the empty name mark what is already done. The
// close comes first because Windows does not normally delete a file that is open.
void fileReplacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (temp_.empty()) return;
  std::remove(temp_.c_str());
  forget(temp_);
  temp_.clear();
}

bool fileReplacement::open(const std::string& path, std::string& err) {
  discard();
  path_ = path;
  const std::filesystem::path p(path);
  // A bare name such as dump.bin has no parent, so its folder is ".". Staying in the target's
  // folder keeps the later rename within one folder.
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  const std::string base = p.filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp =
        strfmt("%s/.%s.%d-%d.tmp", folder.c_str(), base.c_str(), processId(), attempt);
    // O_EXCL makes claiming the name a single step: a file already there gives EEXIST and the next
    // number is tried. For dump.bin in process 812 that is .dump.bin.812-0.tmp, then
    // .dump.bin.812-1.tmp.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | binaryFlag, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      err = "open " + path + ": " + reason(errno);
      return false;
    }
    fd_ = fd;
    temp_ = temp;
    pending().push_back(temp);
#ifndef _WIN32
    // A file replaced keeps its permissions.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd_, old.st_mode & 07777);
#endif
    return true;
  }
  err = "open " + path + ": no free name for a temporary file beside it";
  return false;
}

bool fileReplacement::commit(const std::vector<uint8_t>& data, std::string& err) {
  // The cause arrives as text already, so the close and remove in discard() cannot overwrite the
  // errno it came from.
  const auto failed = [&](const char* step, const std::string& why) {
    err = std::string(step) + " " + path_ + ": " + why + " (" + path_ + " is left as it was)";
    discard();
    return false;
  };
  if (fd_ < 0) return failed("write", reason(EBADF));
  for (size_t done = 0; done < data.size();) {
    const auto n = ::write(fd_, data.data() + done, static_cast<unsigned>(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as a full disk.
    if (n <= 0) return failed("write", reason(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a power cut could leave the target's name on a file whose
  // bytes never reached the disk.
  if (syncFile(fd_) != 0) return failed("write", reason(errno));
  const int fd = fd_;
  // Cleared before the close, so that discard() after a failed close does not close the same
  // number twice.
  fd_ = -1;
  if (::close(fd) != 0) return failed("write", reason(errno));
  std::error_code ec;
  std::filesystem::rename(temp_, path_, ec);
  if (ec) return failed("rename", ec.message());
  forget(temp_);
  temp_.clear();
  const std::filesystem::path p(path_);
  syncFolder(p.has_parent_path() ? p.parent_path().string() : ".");
  return true;
}

bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string& err) {
  fileReplacement f;
  return f.open(path, err) && f.commit(data, err);
}

dumpFormat dumpFormatFor(const std::string& name) {
  std::string ext = std::filesystem::path(name).extension().string();
  // Lowers ASCII letters only, whatever the locale: DUMP.HEX gives .hex.
  for (char& c : ext) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (ext == ".bin") return dumpFormat::raw;
  if (ext == ".hex" || ext == ".ihex") return dumpFormat::intelHex;
  if (ext == ".srec" || ext == ".s19" || ext == ".mot") return dumpFormat::srec;
  return dumpFormat::none;
}
