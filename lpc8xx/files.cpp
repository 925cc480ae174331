#include "lpc8xx/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string& err) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const int writeErrno = errno;
  // fclose flushes: a full disk may show only here.
  const bool closed = std::fclose(f) == 0;
  if (written && closed) return true;
  err = "write " + path + ": " + std::strerror(written ? errno : writeErrno);
  return false;
}
