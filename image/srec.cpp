/*
 * Parses S-record text line by line into chunks of address and data, and stops at the first error
 * with a message that quotes the line. Each line is trimmed, decoded by hexBytes and checked by
 * recordFault; only then does readSrec take the address and data out of it, relying on the lengths
 * proved there. Across lines it keeps the number of data records, for count records to be checked
 * against, and the line of the end record, after which only blank lines may follow.
 */
#include "image/srec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "image/text.h"

namespace {

// The bytes of the address field for S0 to S9; S4 is reserved (0).
constexpr size_t addressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// These three groups leave out S0, a header that is checked like the others but yields nothing,
// and S4, which recordFault turns down.
bool isData(char type) { return type >= '1' && type <= '3'; }
bool isCount(char type) { return type == '5' || type == '6'; }
bool isEnd(char type) { return type >= '7' && type <= '9'; }

// Why "Sn" with the bytes rec (count, address, data, checksum) is not a valid record, or "".
std::string recordFault(char type, const std::vector<uint8_t>& rec) {
  // Must come first: the table's 0 for S4 is a filler, not a length to check against.
  if (type == '4') return "S4 is a reserved record type";
  if (rec.empty()) return "it has no byte count";
  // The count covers what follows it, so rec is one byte longer. A count of 0x13 (19) means 20
  // bytes, or 40 hex digits after the type.
  if (rec[0] + 1u != rec.size()) {
    return strfmt("its byte count 0x%02X needs %u hex digits after S%c, it has %zu", rec[0],
                  2 * (rec[0] + 1u), type, 2 * rec.size());
  }
  const size_t addr = addressBytes[type - '0'];
  // The 2 stands for the count and the checksum. readSrec depends on this minimum when it reads
  // the address and cuts out the data.
  if (rec.size() < addr + 2) {
    return strfmt("an S%c record needs a %zu-byte address and a checksum, its count is 0x%02X",
                  type, addr, rec[0]);
  }
  uint8_t sum = 0;
  // The checksum is the inverted low byte of the sum of all bytes before it. For S9030000FC that
  // sum is 0x03, and its inverse 0xFC matches the last byte.
  for (size_t i = 0; i + 1 < rec.size(); ++i) sum = static_cast<uint8_t>(sum + rec[i]);
  const auto want = static_cast<uint8_t>(~sum);
  if (rec.back() != want) {
    return strfmt("its checksum is 0x%02X, but its bytes need 0x%02X", rec.back(), want);
  }
  if ((isCount(type) || isEnd(type)) && rec.size() != addr + 2) {
    return strfmt("an S%c record has no data, this one has %zu bytes", type, rec.size() - addr - 2);
  }
  return "";
}

}  // namespace

bool readSrec(const std::string& text, srecReading& out, std::string& err) {
  // Drops results of an earlier call. After a failure out may still hold the chunks read before
  // the bad line, so callers must heed the return value.
  out = srecReading{};
  size_t endLine = 0;
  size_t lastLine = 0;
  size_t dataRecords = 0;
  std::vector<uint8_t> rec;
  for (const textLine& l : linesOf(text)) {
    const std::string t = trimmed(l.text);
    if (t.size() != l.text.size()) out.tidy = false;
    if (t.empty()) {
      // lastLine stays 0 until a valid record is seen, so only blank lines ahead of the first one
      // count here.
      if (lastLine == 0) out.tidy = false;
      continue;
    }
    if (endLine != 0) {
      err = strfmt("line %zu comes after the end record on line %zu: %s", l.number, endLine,
                   quoted(t).c_str());
      return false;
    }
    const bool lead = t.size() >= 2 && t[0] == 'S' && t[1] >= '0' && t[1] <= '9';
    // The prefix test guards what follows: t[1] is a digit whenever recordFault is called, which
    // makes it a valid index into addressBytes.
    std::string why = !lead ? "a record starts with S and a digit" : hexBytes(t, 2, rec);
    if (why.empty()) why = recordFault(t[1], rec);
    if (!why.empty()) {
      err = strfmt("line %zu is not a valid record (%s): %s", l.number, why.c_str(),
                   quoted(t).c_str());
      return false;
    }
    lastLine = l.number;
    const char type = t[1];
    const size_t addrBytes = addressBytes[type - '0'];
    uint64_t addr = 0;
    // The address starts behind the count and is big-endian: 01 00 gives 0x0100. In S5 and S6
    // records this same field is the number of data records.
    for (size_t i = 1; i <= addrBytes; ++i) addr = addr << 8 | rec[i];
    if (isData(type)) {
      // Counts records, not bytes, and so includes one without data, because that is what S5 and
      // S6 state.
      ++dataRecords;
      out.chunks.push_back(
          imageChunk{addr,
                     std::vector<uint8_t>(rec.begin() + 1 + static_cast<std::ptrdiff_t>(addrBytes),
                                          rec.end() - 1),
                     strfmt("line %zu", l.number), l.number});
    } else if (isCount(type) && addr != dataRecords) {
      err = strfmt(
          "line %zu is not a valid record (S%c counts %llu data records, but %zu came before "
          "it: some are missing): %s",
          l.number, type, static_cast<unsigned long long>(addr), dataRecords, quoted(t).c_str());
      return false;
    } else if (isEnd(type)) {
      endLine = l.number;
    }
  }
  // Without this a file cut off between two lines would pass, as each remaining record is valid by
  // itself.
  if (endLine == 0) {
    err = lastLine == 0 ? std::string("no record in it")
                        : strfmt(
                              "no end record (S7, S8 or S9) after line %zu, the last: the file "
                              "is cut short",
                              lastLine);
    return false;
  }
  return true;
}
