#include "lpc8xx/checksum.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/readfile.h"
#include "base/strfmt.h"
#include "image/image.h"
#include "lpc8xx/files.h"

namespace {

constexpr size_t maxFileBytes = size_t{16} << 20;

void putWord(std::vector<uint8_t>& data, uint32_t addr, uint32_t w) {
  for (uint32_t i = 0; i < 4; ++i) data[addr + i] = static_cast<uint8_t>(w >> (8 * i));
}

}  // namespace

int checksumCommand(const lpc8xxOptions& opts) {
  const std::string& name = opts.args.at(0);
  std::vector<uint8_t> data;
  std::string err;
  if (!readFile(name, maxFileBytes, data, err)) fatal(err);
  if (const imageFormat f = formatOf(data); f != imageFormat::raw) {
    fatal(name + ": " + notRawBinary(f));
  }
  if (data.size() < checksumAddr + 4) {
    fatalf("%s: %zu bytes, too short for a vector table (32 bytes)", name.c_str(), data.size());
  }
  const uint32_t old = checksumWord(data);
  const uint32_t right = validChecksumWord(data);
  if (opts.check) {
    if (old == right) {
      logLinef("%s: vector table checksum 0x%08x is right", name.c_str(), static_cast<unsigned>(old));
      return 0;
    }
    logLinef("%s: vector table checksum 0x%08x is wrong, 0x%08x would be right", name.c_str(),
             static_cast<unsigned>(old), static_cast<unsigned>(right));
    return 1;
  }
  putWord(data, checksumAddr, right);
  const std::string& out = opts.out.empty() ? name : opts.out;
  if (!writeWholeFile(out, data, err)) fatal(err);
  logLinef("%s: vector table checksum 0x%08x -> 0x%08x%s", out.c_str(), static_cast<unsigned>(old),
           static_cast<unsigned>(right), old == right ? " (already right)" : "");
  return 0;
}
