#pragma once

// Firmware files as a build makes them: ELF, Intel HEX, Motorola S-record, or a raw binary
// that starts at flash address 0. Each is read into the bytes the flash will hold.

#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

// What a reader takes from a file before it is laid out: bytes for one address, and where
// in the file they came from. Addresses are 64-bit so that data past 4 GB is seen as such.
struct imageChunk {
  uint64_t addr = 0;
  std::vector<uint8_t> bytes;
  std::string what;  // "segment 2", "line 14"
  size_t line = 0;   // the line, for the record formats; neighbouring lines merge
};

// One stretch of the file's data, for messages that name where it came from.
struct imageSegment {
  uint32_t addr = 0;
  uint32_t size = 0;
  std::string what;  // "segment 2", "lines 2-257", ...
};

struct flashImage {
  std::string format;  // "ELF", "Intel HEX", "S-record", "raw binary"
  uint32_t base = 0;   // flash address of bytes[0]
  // Every byte from base to the end of the last data; gaps between data are 0xFF, as an
  // erased flash reads.
  std::vector<uint8_t> bytes;
  std::vector<imageSegment> segments;  // in address order
};

// What a file is, told by its content (see formatOf), and what the readers made of it.
struct fileLook {
  imageFormat format = imageFormat::raw;
  std::vector<imageChunk> chunks;  // the data of an ELF, HEX or S-record file read whole
  // What keeps the ELF, HEX or S-record reader from taking it ("line 12 is not a valid
  // record (...)", "it is 64-bit"), or "".
  std::string fault;
  // A HEX or S-record file as objcopy takes it: no byte-order mark, no spaces or tabs, no
  // blank line before the first record.
  bool tidy = true;
  // For UTF-16 text: whether it holds records (intelHex, srec) or not (raw).
  imageFormat inside = imageFormat::raw;
  // For a raw file: the compression whose mark it starts with ("gzip", "xz", ...), or "".
  // No LPC8xx program starts so: none of these marks is a stack pointer in RAM.
  std::string packed;
};

// The name's extension breaks a tie: a text file whose lines are mostly not records is
// read as the format its name says (.hex: Intel HEX; .srec, .s19, .s28, .s37, .mot: S-records).
fileLook lookAt(const std::vector<uint8_t>& file, const std::string& name);

// Reads a file's contents: the format is recognised by content, and the name's extension
// only breaks a tie. Data must lie below maxAddr (the size of the flash, which starts at 0).
// False, with err one line saying what is wrong and where (the line number, the segment)
// and what to do, for a file that is none of the formats or is damaged, for overlapping
// data, and for data outside the flash.
bool readImage(const std::vector<uint8_t>& file, const std::string& name, uint32_t maxAddr,
               flashImage& out, std::string& err);

// Whether the file's data (not the 0xFF in its gaps) covers every address in [from, to).
bool covers(const flashImage& img, uint32_t from, uint32_t to);

// Sets the word at 0x1C so that words 0-7 of the vector table sum to 0, saying what it held
// before and holds now. False, and the image unchanged, when its data does not cover
// 0x00-0x1F.
bool setVectorChecksum(flashImage& img, uint32_t& before, uint32_t& after);
// The same for the bytes of a raw binary, from address 0; false when it is shorter than 32.
bool setVectorChecksum(std::vector<uint8_t>& raw, uint32_t& before, uint32_t& after);
