#pragma once

// Firmware files as the tests need them, written here byte by byte (each format by its own
// rules, not by the readers under test): a program's raw bytes, and the same program as
// Intel HEX, S-records or ELF.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fixture {

using bytes = std::vector<uint8_t>;

inline void put32(bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put16(bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2, 0);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A vector table as a linker lays it out for an LPC810: stack top, reset and two handlers,
// the checksum word at 0x1C made right, then a code-like filler up to `size`.
inline bytes program(size_t size, uint32_t checksumDelta = 0) {
  bytes b;
  put32(b, 0x00, 0x10000400);
  put32(b, 0x04, 0x000000C1);
  put32(b, 0x08, 0x000000DB);
  put32(b, 0x0C, 0x000000DB);
  put32(b, 0x1C, 0u - (0x10000400u + 0xC1u + 0xDBu + 0xDBu) + checksumDelta);
  for (size_t i = b.size(); i < size; ++i) b.push_back(static_cast<uint8_t>(0xE7 - i % 5));
  b.resize(size);
  return b;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }
inline std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

inline std::string hex2(unsigned v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
  return buf;
}

// One Intel HEX record: ":LLAAAATT<data>CC", CC making all its bytes sum to 0.
inline std::string hexRecord(unsigned type, unsigned addr, const bytes& data) {
  bytes rec = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(addr >> 8),
               static_cast<uint8_t>(addr), static_cast<uint8_t>(type)};
  rec.insert(rec.end(), data.begin(), data.end());
  unsigned sum = 0;
  std::string line = ":";
  for (const uint8_t b : rec) {
    sum += b;
    line += hex2(b);
  }
  return line + hex2(0x100 - (sum & 0xFF));
}

// data at addr as a HEX file: 16 bytes a record, an extended linear address record at
// each 64 KB, lines ending in `eol`.
inline std::string hexFile(const bytes& data, uint32_t addr = 0, const std::string& eol = "\n") {
  std::string out;
  uint32_t upper = 0;
  for (size_t i = 0; i < data.size(); i += 16) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    if (a >> 16 != upper) {
      upper = a >> 16;
      out += hexRecord(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) + eol;
    }
    const size_t n = data.size() - i < 16 ? data.size() - i : 16;
    out += hexRecord(0, a & 0xFFFF, bytes(data.begin() + i, data.begin() + i + n)) + eol;
  }
  return out + ":00000001FF" + eol;
}

// One S-record: "Sn", the count of the bytes after it, the address (2, 3 or 4 bytes), the
// data and the ones' complement of their sum.
inline std::string srecRecord(char type, uint32_t addr, const bytes& data) {
  const size_t addrBytes = type == '2' || type == '6' || type == '8' ? 3
                           : type == '3' || type == '7'              ? 4
                                                                     : 2;
  bytes rec = {static_cast<uint8_t>(addrBytes + data.size() + 1)};
  for (size_t i = addrBytes; i-- > 0;) rec.push_back(static_cast<uint8_t>(addr >> (8 * i)));
  rec.insert(rec.end(), data.begin(), data.end());
  unsigned sum = 0;
  std::string line = std::string("S") + type;
  for (const uint8_t b : rec) {
    sum += b;
    line += hex2(b);
  }
  return line + hex2(~sum);
}

// data at addr as an S-record file with a header: S1/S9 below 64 KB, S3/S7 above.
inline std::string srecFile(const bytes& data, uint32_t addr = 0, const std::string& eol = "\n") {
  const bool wide = addr + data.size() > 0x10000;
  std::string out = srecRecord('0', 0, text("app")) + eol;
  for (size_t i = 0; i < data.size(); i += 16) {
    const size_t n = data.size() - i < 16 ? data.size() - i : 16;
    out += srecRecord(wide ? '3' : '1', addr + static_cast<uint32_t>(i),
                      bytes(data.begin() + i, data.begin() + i + n)) +
           eol;
  }
  return out + srecRecord(wide ? '7' : '9', 0, {}) + eol;
}

// A program header of an ELF file: its type, where its bytes are in the file, its run
// address (p_vaddr) and load address (p_paddr), and how much memory it takes.
struct elfSegment {
  uint32_t type = 1;  // PT_LOAD
  bytes data;
  uint32_t vaddr = 0;
  uint32_t paddr = 0;
  uint32_t memsz = 0;  // 0: the size of data
};

// An ELF executable with these segments (32-bit little-endian ARM unless changed after):
// the header, the program headers, then each segment's bytes.
inline bytes elfFile(const std::vector<elfSegment>& segments) {
  bytes f(52, 0);
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F';
  f[4] = 1;          // 32-bit
  f[5] = 1;          // little-endian
  f[6] = 1;          // version
  put16(f, 16, 2);   // ET_EXEC
  put16(f, 18, 40);  // EM_ARM
  put32(f, 20, 1);
  put32(f, 24, 0xC1);  // entry
  put32(f, 28, 52);    // program headers right after the header
  put16(f, 40, 52);
  put16(f, 42, 32);
  put16(f, 44, static_cast<uint32_t>(segments.size()));
  uint32_t offset = 52 + 32 * static_cast<uint32_t>(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const elfSegment& s = segments[i];
    const size_t at = 52 + 32 * i;
    f.resize(at + 32, 0);
    put32(f, at, s.type);
    put32(f, at + 4, offset);
    put32(f, at + 8, s.vaddr);
    put32(f, at + 12, s.paddr);
    put32(f, at + 16, static_cast<uint32_t>(s.data.size()));
    put32(f, at + 20, s.memsz != 0 ? s.memsz : static_cast<uint32_t>(s.data.size()));
    put32(f, at + 24, 5);  // R X
    put32(f, at + 28, 4);
    offset += static_cast<uint32_t>(s.data.size());
  }
  for (const elfSegment& s : segments) f.insert(f.end(), s.data.begin(), s.data.end());
  return f;
}

}  // namespace fixture
