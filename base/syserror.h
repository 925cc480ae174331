#pragma once

#include <cerrno>
#include <cstring>
#include <string>

// "<what>: <the system's reason>". Call it on the line right after the call that failed:
// anything in between (a destructor's close(), say) may overwrite errno.
inline std::string sysError(const std::string& what, int err = errno) {
  return what + ": " + std::strerror(err);
}
