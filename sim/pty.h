#pragma once

#include <string>

#include "base/fd.h"

// The chip's side of a pty, and where a client finds the other. No slave descriptor is
// ours: the master reports a hang-up whenever no client holds the slave.
struct ptyPair {
  fileDesc master;  // non-blocking
  std::string slavePath;
};

// On failure returns false and sets err.
bool openPty(ptyPair& p, std::string& err);

// Drops what the master wrote that no client has read. The slave's settings stay as they
// are. Returns 0, or the errno of a failed call.
int dropUnread(int master);

// Makes path a symlink to target; replaces path only when it is a symlink already.
bool placeLink(const std::string& path, const std::string& target, std::string& err);

// Removes the link at exit, unless someone has pointed it elsewhere meanwhile.
class linkGuard {
 public:
  linkGuard(std::string path, std::string target);
  ~linkGuard();
  linkGuard(const linkGuard&) = delete;
  linkGuard& operator=(const linkGuard&) = delete;

 private:
  std::string path_;
  std::string target_;
};
