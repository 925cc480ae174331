/*
 * Decodes Intel HEX text into chunks of bytes with absolute addresses. readIntelHex goes through
 * the lines in order, validates a record before using it, and carries the current base address and
 * addressing mode from one address record to the data records after it. The first bad line ends
 * the read with an error that quotes it. Success requires an end record with nothing but blank
 * lines after it.
 */
#include "image/ihex.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "image/text.h"

namespace {

// startLinear must stay the highest value: recordFault refuses types above it.
enum : uint8_t {
  dataRecord = 0,
  endRecord = 1,
  segmentAddress = 2,
  startSegment = 3,
  linearAddress = 4,
  startLinear = 5,
};

const char* recordName(uint8_t type) {
  switch (type) {
  case endRecord: return "an end record (01)";
  case segmentAddress: return "an extended segment address record (02)";
  case startSegment: return "a start segment address record (03)";
  case linearAddress: return "an extended linear address record (04)";
  case startLinear: return "a start linear address record (05)";
  default: return "a data record (00)";
  }
}

// Why ":LLAAAATT<data>CC" in rec (the bytes after the colon) is not a valid record, or "".
std::string recordFault(const std::vector<uint8_t>& rec) {
  if (rec.size() < 5) {
    return strfmt("%zu hex digits are too few for a record (the shortest has 10)", 2 * rec.size());
  }
  // Five bytes surround the data: count, two of address, type and checksum. :00000001FF has count
  // 0 and 5 bytes.
  if (rec[0] + 5u != rec.size()) {
    return strfmt("its byte count 0x%02X needs %u hex digits after the colon, it has %zu", rec[0],
                  2 * (rec[0] + 5u), 2 * rec.size());
  }
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < rec.size(); ++i) sum = static_cast<uint8_t>(sum + rec[i]);
  // The checksum brings the sum of the record to 0 modulo 256: 00 00 00 01 needs FF.
  const auto want = static_cast<uint8_t>(-sum);
  if (rec.back() != want) {
    return strfmt("its checksum is 0x%02X, but its bytes need 0x%02X", rec.back(), want);
  }
  const uint8_t type = rec[3];
  if (type > startLinear) return strfmt("record type 0x%02X is no Intel HEX record", type);
  const size_t need = type == dataRecord                                ? rec[0]
                      : type == endRecord                               ? 0
                      : type == segmentAddress || type == linearAddress ? 2
                                                                        : 4;
  // readIntelHex reads rec[4] and rec[5] of address records without a check of its own and relies
  // on this one.
  if (rec[0] != need) {
    return strfmt("%s has %zu data bytes, not %zu", recordName(type), size_t{rec[0]}, need);
  }
  return "";
}

// The bytes of a data record as chunks at their addresses. In segment addressing a record
// that runs over a 64 KB boundary wraps to the segment's start, so it may make two.
void addData(const std::vector<uint8_t>& rec, size_t line, bool segmented, uint64_t base,
             std::vector<imageChunk>& out) {
  const uint32_t offset = rec[1] << 8u | rec[2];
  imageChunk c;
  for (size_t i = 0; i < rec[0]; ++i) {
    // With base 0x10000, 16 bytes at offset 0xFFF8 put 8 at 0x1FFF8 either way; the other 8 go to
    // 0x10000 when segmented, else on to 0x20000.
    const uint64_t addr = base + (segmented ? (offset + i) & 0xFFFF : offset + i);
    if (c.bytes.empty() || c.addr + c.bytes.size() != addr) {
      if (!c.bytes.empty()) out.push_back(c);
      c = imageChunk{addr, {}, strfmt("line %zu", line), line};
    }
    c.bytes.push_back(rec[4 + i]);
  }
  if (!c.bytes.empty()) out.push_back(c);
}

}  // namespace

bool readIntelHex(const std::string& text, hexReading& out, std::string& err) {
  out = hexReading{};
  uint64_t base = 0;       // from the last 02 or 04 record
  bool segmented = false;  // a 02 record: addresses wrap within 64 KB
  size_t endLine = 0;
  size_t lastLine = 0;
  std::vector<uint8_t> rec;
  for (const textLine& l : linesOf(text)) {
    const std::string t = trimmed(l.text);
    if (t.size() != l.text.size()) out.tidy = false;
    if (t.empty()) {
      // Empty lines after the first record leave tidy alone.
      if (lastLine == 0) out.tidy = false;
      continue;
    }
    // Checked after blank lines are skipped, so those may follow the end record.
    if (endLine != 0) {
      err = strfmt("line %zu comes after the end record on line %zu: %s", l.number, endLine,
                   quoted(t).c_str());
      return false;
    }
    std::string why = t[0] != ':' ? "a record starts with ':'" : hexBytes(t, 1, rec);
    if (why.empty()) why = recordFault(rec);
    if (!why.empty()) {
      err = strfmt("line %zu is not a valid record (%s): %s", l.number, why.c_str(),
                   quoted(t).c_str());
      return false;
    }
    lastLine = l.number;
    switch (rec[3]) {
    case dataRecord: addData(rec, l.number, segmented, base, out.chunks); break;
    case endRecord: endLine = l.number; break;
    case segmentAddress:
      // A segment counts in 16-byte units: 0x1000 gives base 0x10000.
      base = static_cast<uint64_t>(rec[4] << 8 | rec[5]) << 4;
      segmented = true;
      break;
    case linearAddress:
      // These are the upper 16 address bits: 0x0001 gives base 0x10000.
      base = static_cast<uint64_t>(rec[4] << 8 | rec[5]) << 16;
      segmented = false;
      break;
    default: break;  // where to start: nothing the flash holds
    }
  }
  if (endLine == 0) {
    err =
        lastLine == 0
            ? std::string("no record in it")
            : strfmt("no end record (:00000001FF) after line %zu, the last: the file is cut short",
                     lastLine);
    return false;
  }
  return true;
}
