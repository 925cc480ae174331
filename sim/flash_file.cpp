#include "sim/flash_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/syserror.h"

bool loadFlash(const std::string& path, uint32_t flashSize, std::vector<uint8_t>& flash,
               std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = sysError("open " + path);
    return false;
  }
  flash.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    err = sysError("read " + path);
    return false;
  }
  if (flash.size() > flashSize) {
    err = "flash image " + path + " has " + std::to_string(flash.size()) +
          " bytes; the chip holds " + std::to_string(flashSize);
    return false;
  }
  return true;
}

bool saveFlash(const std::string& path, const std::vector<uint8_t>& flash, std::string& err) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    err = sysError("write " + path);
    return false;
  }
  errno = 0;
  const bool written = std::fwrite(flash.data(), 1, flash.size(), f) == flash.size();
  int why = errno;
  // A full disk often shows only when the buffer is flushed here.
  const bool closed = std::fclose(f) == 0;
  if (why == 0) why = errno;
  if (written && closed) return true;
  err =
      why != 0 ? sysError("write " + path, why) : "write " + path + ": not all bytes were written";
  return false;
}
