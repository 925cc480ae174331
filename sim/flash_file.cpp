/*
 * Moves a flash image between a raw binary file and a byte vector. Loading accepts a file shorter
 * than the part and leaves its length as it is, so filling up to flashSize is left to the caller.
 */
#include "sim/flash_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

bool loadFlash(const std::string& path, uint32_t flashSize, std::vector<uint8_t>& flash,
               std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  flash.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    err = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  // By now flash holds the file's bytes, so its old content is gone even when this returns false.
  if (flash.size() > flashSize) {
    err = "flash image " + path + " has " + std::to_string(flash.size()) +
          " bytes; the chip holds " + std::to_string(flashSize);
    return false;
  }
  return true;
}

bool saveFlash(const std::string& path, const std::vector<uint8_t>& flash, std::string& err) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(flash.data()),
            static_cast<std::streamsize>(flash.size()));
  // Closing flushes the buffer, so a late write error shows in the test below; a failed open ends
  // up there too.
  out.close();
  if (!out) {
    err = "write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
