#pragma once

// Firmware files as a build makes them: ELF, Intel HEX, Motorola S-record, or a raw binary
// that starts at flash address 0. Each is read into the bytes the flash will hold.

#include <cstdint>
#include <string>
#include <vector>

// One stretch of the file's data, for messages that name where it came from.
struct imageSegment {
  uint32_t addr = 0;
  uint32_t size = 0;
  std::string what;  // "segment 2", "line 14", ...
};

struct flashImage {
  std::string format;  // "ELF", "Intel HEX", "S-record", "raw binary"
  uint32_t base = 0;   // flash address of bytes[0]
  // Every byte from base to the end of the last data; gaps between data are 0xFF, as an
  // erased flash reads.
  std::vector<uint8_t> bytes;
  std::vector<imageSegment> segments;  // in address order
};

// Reads a file's contents: the format is recognised by content, and the name's extension
// only breaks a tie. False, with err one line saying what is wrong and where (the line
// number, the segment) and what to do, for a file that is none of the formats or is
// damaged, for overlapping data, and for data outside 0 to maxAddr.
bool readImage(const std::vector<uint8_t>& file, const std::string& name, uint32_t maxAddr,
               flashImage& out, std::string& err);
