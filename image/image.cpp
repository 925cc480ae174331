#include "image/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"

namespace {

constexpr uint32_t crp1 = 0x12345678;
constexpr uint32_t crp2 = 0x87654321;
constexpr uint32_t crp3 = 0x43218765;
constexpr uint32_t noIsp = 0x4E697370;
constexpr uint8_t dosEof = 0x1A;

// What may follow a record before its line ends: the CR of CR LF, spaces, tabs.
bool isBlank(uint8_t ch) { return ch == '\r' || ch == ' ' || ch == '\t'; }

// A little-endian word as programmed: past the image's end its last block is zeros.
uint32_t wordAt(const std::vector<uint8_t>& data, size_t at) {
  uint32_t w = 0;
  for (size_t i = 4; i-- > 0;) w = w << 8 | (at + i < data.size() ? data[at + i] : 0u);
  return w;
}

int hexDigit(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// The bytes that the hex digits data[from, to) spell, or false if they are not all pairs
// of hex digits.
bool hexBytes(const std::vector<uint8_t>& data, size_t from, size_t to, std::vector<uint8_t>& out) {
  out.clear();
  if ((to - from) % 2 != 0) return false;
  for (size_t i = from; i < to; i += 2) {
    const int hi = hexDigit(data[i]);
    const int lo = hexDigit(data[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

uint8_t byteSum(const std::vector<uint8_t>& rec) {
  uint8_t sum = 0;
  for (const uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

// ":LLAAAATT<data>CC": the count matches and all the bytes sum to 0 (mod 256).
bool hexRecord(const std::vector<uint8_t>& rec) {
  return rec.size() >= 5 && rec[0] + 5u == rec.size() && byteSum(rec) == 0;
}

// "SnLL<address><data>CC": the count covers what follows it, and the checksum is the
// ones' complement of the sum of everything before it.
bool srecRecord(const std::vector<uint8_t>& rec) {
  return rec.size() >= 2 && rec[0] + 1u == rec.size() && byteSum(rec) == 0xFF;
}

// Every line a record of the kind that starts with `lead`, and at least one of them.
// Lines end in LF or CR LF and may carry trailing blanks; blank lines are allowed, and so
// is the end-of-file byte (0x1A) that DOS tools put after the last line.
bool allRecords(const std::vector<uint8_t>& data, char lead) {
  size_t size = data.size();
  while (size > 0 && data[size - 1] == dosEof) --size;
  size_t records = 0;
  std::vector<uint8_t> rec;
  for (size_t start = 0; start < size;) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    const size_t next = end + 1;
    while (end > start && isBlank(data[end - 1])) --end;
    if (end > start) {
      if (data[start] != lead) return false;
      if (lead == ':') {
        if (!hexBytes(data, start + 1, end, rec) || !hexRecord(rec)) return false;
      } else {
        if (end - start < 2 || data[start + 1] < '0' || data[start + 1] > '9' ||
            !hexBytes(data, start + 2, end, rec) || !srecRecord(rec)) {
          return false;
        }
      }
      ++records;
    }
    start = next;
  }
  return records > 0;
}

std::string checksumFinding(const std::vector<uint8_t>& data) {
  return strfmt(
      "vector table checksum: the word at 0x1C is 0x%08x%s but must be 0x%08x for words 0-7 "
      "to sum to 0 (they sum to 0x%08x), so the boot ROM will not start this image at reset "
      "and stays in ISP mode; flash810 writes the image as it is: set that word in your build "
      "(see the README)",
      static_cast<unsigned>(checksumWord(data)),
      data.size() < checksumAddr + 4 ? " (zero fill after the image's end)" : "",
      static_cast<unsigned>(validChecksumWord(data)), static_cast<unsigned>(vectorSum(data)));
}

std::string crpFinding(crpLevel level) {
  const char* effect = "";
  switch (level) {
  case crpLevel::crp1:
    effect =
        "from the next reset SWD debugging is off, and ISP can no longer read the flash, nor "
        "change sector 0 except by erasing all of it";
    break;
  case crpLevel::crp2:
    effect =
        "from the next reset SWD debugging is off, and ISP can do nothing to the flash but "
        "erase all of it";
    break;
  case crpLevel::crp3:
    effect =
        "PERMANENT: after the next reset this chip can NEVER AGAIN be read or reprogrammed "
        "through ISP or SWD, only by the application itself (IAP)";
    break;
  case crpLevel::noIsp:
    effect =
        "from the next reset the chip ignores the ISP pin and enters ISP mode only while its "
        "flash holds no valid image; SWD still works";
    break;
  case crpLevel::none: return "";
  }
  return strfmt(
      "code read protection: the word at 0x2FC holds 0x%08x (%s): %s; unless you mean that, "
      "flash an image without it before the chip is reset",
      static_cast<unsigned>(crpPattern(level)), crpName(level), effect);
}

}  // namespace

uint32_t vectorSum(const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  for (size_t w = 0; w < 8; ++w) sum += wordAt(data, 4 * w);
  return sum;
}

uint32_t checksumWord(const std::vector<uint8_t>& data) { return wordAt(data, checksumAddr); }

uint32_t validChecksumWord(const std::vector<uint8_t>& data) {
  return checksumWord(data) - vectorSum(data);
}

crpLevel crpOf(const std::vector<uint8_t>& data) {
  if (data.size() < crpAddr + 4) return crpLevel::none;
  for (const crpLevel l : {crpLevel::crp1, crpLevel::crp2, crpLevel::crp3, crpLevel::noIsp}) {
    if (wordAt(data, crpAddr) == crpPattern(l)) return l;
  }
  return crpLevel::none;
}

uint32_t crpPattern(crpLevel level) {
  switch (level) {
  case crpLevel::crp1: return crp1;
  case crpLevel::crp2: return crp2;
  case crpLevel::crp3: return crp3;
  case crpLevel::noIsp: return noIsp;
  case crpLevel::none: break;
  }
  return 0;
}

const char* crpName(crpLevel level) {
  switch (level) {
  case crpLevel::crp1: return "CRP1";
  case crpLevel::crp2: return "CRP2";
  case crpLevel::crp3: return "CRP3";
  case crpLevel::noIsp: return "NO_ISP";
  case crpLevel::none: break;
  }
  return "none";
}

imageFormat formatOf(const std::vector<uint8_t>& data) {
  if (data.size() >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
    return imageFormat::elf;
  }
  if (!data.empty() && data[0] == ':' && allRecords(data, ':')) return imageFormat::intelHex;
  if (!data.empty() && data[0] == 'S' && allRecords(data, 'S')) return imageFormat::srec;
  return imageFormat::raw;
}

std::string notRawBinary(imageFormat f) {
  if (f == imageFormat::raw) return "";
  const char* name = f == imageFormat::elf        ? "an ELF file"
                     : f == imageFormat::intelHex ? "an Intel HEX file"
                                                  : "a Motorola S-record file";
  const char* convert = f == imageFormat::elf        ? "objcopy -O binary app.elf app.bin"
                        : f == imageFormat::intelHex ? "objcopy -I ihex -O binary app.hex app.bin"
                                                     : "objcopy -I srec -O binary app.srec app.bin";
  return strfmt(
      "the image is %s, not a raw binary, so nothing was sent to the chip (its text in flash "
      "would never run): convert it first (%s) and flash the .bin",
      name, convert);
}

std::vector<std::string> imageFindings(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  const imageFormat f = formatOf(data);
  if (data.empty()) out.push_back("the image is empty: nothing will be written");
  // A file that is no raw binary has no vector table; its sum would only be noise.
  if (f == imageFormat::raw && vectorSum(data) != 0) out.push_back(checksumFinding(data));
  if (const crpLevel l = crpOf(data); l != crpLevel::none) out.push_back(crpFinding(l));
  return out;
}
