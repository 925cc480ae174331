/*
 * Writes flash bytes as Intel HEX or Motorola S-record text. Both writers cut the data into
 * records of up to 16 bytes and hand them to a helper that adds the count and checksum; they
 * differ in how addresses beyond 16 bits are expressed.
 */
#include "image/hexwrite.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"

namespace {

constexpr size_t recordBytes = 16;

// ":LLAAAATT<data>CC" with CR LF, as most tools write it.
std::string record(uint8_t type, uint16_t addr, const uint8_t* data, size_t n) {
  std::string out = strfmt(":%02X%04X%02X", static_cast<unsigned>(n), addr, type);
  unsigned sum = static_cast<unsigned>(n) + (addr >> 8) + (addr & 0xFF) + type;
  for (size_t i = 0; i < n; ++i) {
    out += strfmt("%02X", data[i]);
    sum += data[i];
  }
  // The checksum brings the byte sum to 0 modulo 256: the end record sums to 1 and gets FF. The
  // outer mask turns 0x100 into 00 when the sum is already a multiple of 256.
  return out + strfmt("%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
}

// "S<type><count><address><data><checksum>" with CR LF; the checksum is the ones'
// complement of the sum of the count, address and data bytes.
std::string sRecord(char type, size_t addrBytes, uint32_t addr, const uint8_t* data, size_t n) {
  // The count includes the address and the checksum: 2 + 16 + 1 gives 0x13 for a full S1 record.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(addrBytes + n + 1)};
  for (size_t i = addrBytes; i-- > 0;) bytes.push_back(static_cast<uint8_t>(addr >> (8 * i)));
  bytes.insert(bytes.end(), data, data + n);
  unsigned sum = 0;
  std::string out = std::string("S") + type;
  for (const uint8_t b : bytes) {
    out += strfmt("%02X", b);
    sum += b;
  }
  return out + strfmt("%02X\r\n", ~sum & 0xFF);
}

}  // namespace

std::string intelHex(const std::vector<uint8_t>& data, uint32_t base) {
  std::string out;
  uint32_t upper = 0;
  for (size_t i = 0; i < data.size();) {
    const uint32_t addr = base + static_cast<uint32_t>(i);
    // upper starts at 0, so data below 64 KB needs no address record. From 0xFFF8, 32 bytes become
    // 8 at 0xFFF8, then an address record, then 16 and 8.
    if (addr >> 16 != upper) {
      upper = addr >> 16;
      const uint8_t hi[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
      out += record(4, 0, hi, 2);
    }
    // A record never crosses a 64 KB boundary: its 16-bit address would wrap.
    size_t n = std::min(recordBytes, data.size() - i);
    n = std::min<size_t>(n, 0x10000 - (addr & 0xFFFF));
    out += record(0, static_cast<uint16_t>(addr & 0xFFFF), data.data() + i, n);
    i += n;
  }
  return out + record(1, 0, nullptr, 0);
}

std::string sRecords(const std::vector<uint8_t>& data, uint32_t base) {
  const uint64_t end = uint64_t{base} + data.size();
  // end is one past the last byte, so 0x10000 still fits 16-bit addresses. Widths 2, 3 and 4 give
  // the type pairs S1/S9, S2/S8 and S3/S7.
  const size_t addrBytes = end <= 0x10000 ? 2 : end <= 0x1000000 ? 3 : 4;
  const char dataType = static_cast<char>('1' + (addrBytes - 2));
  const char endType = static_cast<char>('9' - (addrBytes - 2));
  const uint8_t header[] = {'l', 'p', 'c', '8', 'x', 'x'};
  std::string out = sRecord('0', 2, 0, header, sizeof header);
  for (size_t i = 0; i < data.size(); i += recordBytes) {
    const size_t n = std::min(recordBytes, data.size() - i);
    out += sRecord(dataType, addrBytes, base + static_cast<uint32_t>(i), data.data() + i, n);
  }
  return out + sRecord(endType, addrBytes, 0, nullptr, 0);
}
