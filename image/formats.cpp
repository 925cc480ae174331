#include "image/formats.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "image/image.h"

bool readImage(const std::vector<uint8_t>& file, const std::string& name, uint32_t maxAddr,
               flashImage& out, std::string& err) {
  if (const imageFormat f = formatOf(file); f != imageFormat::raw) {
    err = name + ": " + notRawBinary(f);
    return false;
  }
  if (file.size() > maxAddr) {
    err = strfmt("%s: %zu bytes, more than the flash holds", name.c_str(), file.size());
    return false;
  }
  out = flashImage{"raw binary", 0, file, {{0, static_cast<uint32_t>(file.size()), "file"}}};
  return true;
}
