#pragma once

// The files a station shares with other stations (the serial-number file, the log): one
// descriptor each, locked whole while a station reads and rewrites it, synced before a
// board is reported. POSIX descriptors, or the C runtime's on Windows.

#include <string>

class jobFile {
 public:
  // append: every write goes to the end (the log); else read and rewritten in place.
  // A file that cannot be opened comes back not open(), with err.
  jobFile(const std::string& name, bool append, std::string& err);
  ~jobFile();
  jobFile(const jobFile&) = delete;
  jobFile& operator=(const jobFile&) = delete;

  bool open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // An exclusive lock on the whole file, waited for; other stations' locks on the same
  // file exclude it, on this machine or on a network filesystem that locks.
  bool lock(std::string& err);
  void unlock();
  // The whole content (at most a few kilobytes are expected).
  bool readAll(std::string& out, std::string& err);
  // Replaces the content; the caller holds the lock.
  bool rewrite(const std::string& text, std::string& err);
  // One write of the whole text at the end: a record lands whole or not at all.
  bool append(const std::string& text, std::string& err);
  bool sync(std::string& err);
  long long size();

 private:
  std::string name_;
  int fd_ = -1;
};
