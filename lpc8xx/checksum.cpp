#include "lpc8xx/checksum.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/readfile.h"
#include "base/strfmt.h"
#include "image/formats.h"
#include "image/image.h"
#include "image/parts.h"
#include "lpc8xx/files.h"

namespace {

// Far above any LPC8xx flash, and small enough that a wrong path such as /dev/zero ends at
// once.
constexpr size_t maxFileBytes = size_t{16} << 20;

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Overwrites n bytes at `at` in the existing file at path, leaving the rest as it is.
bool writeAt(const std::string& path, size_t at, const uint8_t* data, size_t n, std::string& err) {
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(path.c_str(), "r+b"));
  if (!f) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (std::fseek(f.get(), static_cast<long>(at), SEEK_SET) != 0 ||
      std::fwrite(data, 1, n, f.get()) != n || std::fclose(f.release()) != 0) {
    err = "write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Reads the raw program image at path into data: "" or the line that says why it is not
// one. Nothing is written into a file that is no raw program image.
std::string readProgram(const std::string& path, std::vector<uint8_t>& data) {
  std::string err;
  if (!readFile(path, maxFileBytes, data, err)) return err;
  if (const std::string why = notRawProgram(data, familyFlashSize(), familyRamSize());
      !why.empty()) {
    return strfmt(
        "%s: %s, not a raw program image: checksum sets the word in a raw program image only, "
        "and left the file as it is (load sets it in what it writes from any format)",
        path.c_str(), why.c_str());
  }
  if (data.size() < checksumAddr + 4) {
    return strfmt("%s is %zu bytes, too short to hold the vector table (0x00-0x1F)", path.c_str(),
                  data.size());
  }
  return "";
}

}  // namespace

int checksumCommand(const lpc8xxOptions& o) {
  if (o.args.size() != 1) fatal("checksum takes one FILE: the raw binary whose checksum to set");
  const std::string& path = o.args[0];
  std::vector<uint8_t> data;
  if (const std::string why = readProgram(path, data); !why.empty()) {
    // 1 from --check means a wrong checksum, and nothing else.
    if (!o.check) fatal(why);
    logLine(why);
    return checkUnreadable;
  }
  uint32_t was = 0;
  uint32_t now = 0;
  setVectorChecksum(data, was, now);
  std::string err;
  if (o.check) {
    if (was == now) {
      logLinef("%s: the vector table checksum is right (0x%08x at 0x1C)", path.c_str(), now);
      return 0;
    }
    logLinef(
        "%s: the vector table checksum is wrong: the word at 0x1C is 0x%08x but must be "
        "0x%08x",
        path.c_str(), was, now);
    return 1;
  }
  if (!o.out.empty()) {
    if (!writeWholeFile(o.out, data, err)) fatal(err);
    logLinef("wrote %s: %s with the word at 0x1C %s 0x%08x%s", o.out.c_str(), path.c_str(),
             was == now ? "already" : "set to", now,
             was == now ? "" : strfmt(" (it was 0x%08x)", was).c_str());
    return 0;
  }
  if (was == now) {
    logLinef("%s: the vector table checksum is right already (0x%08x at 0x1C): left as it is",
             path.c_str(), now);
    return 0;
  }
  if (!writeAt(path, checksumAddr, data.data() + checksumAddr, 4, err)) fatal(err);
  logLinef("%s: set the vector table checksum: the word at 0x1C was 0x%08x, is now 0x%08x",
           path.c_str(), was, now);
  return 0;
}
