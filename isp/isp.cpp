#include "isp/isp.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strfmt.h"

namespace {

constexpr const char* statusNames[] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
};

// A status line is a decimal number; anything else (an echo, noise) is skipped.
constexpr const char* statusLine = "^[0-9]+$";

// The boot ROM's name for a return code, or "UNKNOWN".
const char* statusName(unsigned long code) {
  constexpr unsigned long known = sizeof statusNames / sizeof statusNames[0];
  return code < known ? statusNames[code] : "UNKNOWN";
}

// A status line as received, and its number unless it is too large to hold (still a
// refusal then, shown with the digits as they came).
struct status {
  std::string digits;
  unsigned long code = 0;
  bool fits = true;
};

status exchange(target& t, const std::string& line) {
  t.sendln(line);
  status st;
  st.digits = t.waitln(statusLine, "status line for \"" + line + "\"");
  for (const char ch : st.digits) {
    const auto d = static_cast<unsigned long>(ch - '0');
    if (st.code > (ULONG_MAX - d) / 10) {
      st.fits = false;
      break;
    }
    st.code = st.code * 10 + d;
  }
  return st;
}

[[noreturn]] void refused(const std::string& line, const status& st) {
  fatalf("\"%s\" refused by the chip: %s %s", line.c_str(), st.digits.c_str(),
         st.fits ? statusName(st.code) : "UNKNOWN");
}

}  // namespace

void cmd(target& t, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string line = vstrfmt(format, ap);
  va_end(ap);
  const status st = exchange(t, line);
  if (st.code != 0 || !st.fits) refused(line, st);
}

void sync(target& t) {
  const char* hint =
      "check that the chip is in ISP mode, that the port and baud rate are right, and that no "
      "other program is reading the port";
  logLine("send: ?");
  t.send("?");
  t.waitln("Synchronized$", "\"Synchronized\" from the chip", hint);
  t.sendln("Synchronized");
  t.waitln("OK$", "\"OK\" for \"Synchronized\"", hint);
  t.sendln(clockLine);
  t.waitln("OK$", std::string("\"OK\" for \"") + clockLine + "\"", hint);
  cmd(t, "A 0");
}

void toRam(target& t, const uint8_t* data, size_t size) {
  cmd(t, "W %ld %d", ramAddr, blockSize);
  uint8_t block[blockSize] = {};
  std::copy(data, data + std::min<size_t>(size, blockSize), block);
  t.send(block, sizeof block);
}

void flashWrite(target& t, const std::vector<uint8_t>& data) {
  sync(t);
  // Our unlock code first; the LPC810 boot ROM itself documents only the fallback.
  const status st = exchange(t, unlockCmd);
  if (st.fits && st.code == invalidCode) {
    cmd(t, "%s", unlockFallbackCmd);
  } else if (!st.fits || st.code != 0) {
    refused(unlockCmd, st);
  }
  size_t sector = 0;
  for (size_t addr = 0; addr < data.size(); addr += blockSize) {
    toRam(t, data.data() + addr, data.size() - addr);
    if (addr % sectorSize == 0) {
      sector = addr / sectorSize;
      cmd(t, "P %zu %zu", sector, sector);
      cmd(t, "E %zu %zu", sector, sector);
    }
    cmd(t, "P %zu %zu", sector, sector);
    cmd(t, "C %zu %ld %d", addr, ramAddr, blockSize);
  }
}

void flashVerify(target& t, const std::vector<uint8_t>& data) {
  for (size_t addr = 0; addr < data.size(); addr += blockSize) {
    cmd(t, "R %zu %d", addr, blockSize);
    const std::vector<uint8_t> r =
        t.recv(blockSize, strfmt("%d data bytes for \"R %zu %d\"", blockSize, addr, blockSize));
    for (size_t i = 0; i < static_cast<size_t>(blockSize) && addr + i < data.size(); ++i) {
      if (data[addr + i] != r[i]) fatal("verify error");
    }
  }
}
