#pragma once

#include <string>

#include "base/fd.h"

struct ptyPair {
  fileDesc master;  // non-blocking: the chip's side
  fileDesc slave;   // held for the whole run, so the master never sees a hang-up
  std::string slavePath;
};

// On failure returns false and sets err.
bool openPty(ptyPair& p, std::string& err);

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
