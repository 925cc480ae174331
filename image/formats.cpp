/*
 * Works out what kind of firmware file it has been given and turns it into one block of flash
 * bytes. lookAt classifies the contents, ELF first, then text, then binary, and lets the matching
 * reader produce chunks or a fault. readImage turns a fault into a one-line refusal or passes the
 * chunks to layOut, which sorts them, checks where they lie and fills the gaps. A raw binary skips
 * layOut and is taken whole from address 0. covers and setVectorChecksum work on the finished
 * image, relying on its segments being in address order.
 */
#include "image/formats.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/strfmt.h"
#include "image/elf.h"
#include "image/ihex.h"
#include "image/image.h"
#include "image/srec.h"
#include "image/text.h"

namespace {

bool endsWith(const std::string& s, const char* suffix) {
  const std::string x(suffix);
  if (s.size() < x.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    const char c = s[s.size() - x.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != x[i]) return false;
  }
  return true;
}

recordKind kindByName(const std::string& name) {
  for (const char* ext : {".hex", ".ihex", ".ihx"}) {
    if (endsWith(name, ext)) return recordKind::intelHex;
  }
  for (const char* ext : {".srec", ".s19", ".s28", ".s37", ".mot"}) {
    if (endsWith(name, ext)) return recordKind::srec;
  }
  return recordKind::none;
}

imageFormat formatOfKind(recordKind k) {
  return k == recordKind::intelHex ? imageFormat::intelHex
         : k == recordKind::srec   ? imageFormat::srec
                                   : imageFormat::raw;
}

// The first line that is not blank, for a message about a text file.
std::string firstLine(const std::string& text) {
  for (const textLine& l : linesOf(text)) {
    if (!trimmed(l.text).empty()) return strfmt("line %zu: %s", l.number, quoted(l.text).c_str());
  }
  return "nothing but white space";
}

// Both ends are inclusive: 16 bytes at 0x100 print as 0x00000100-0x0000010f. size must not be 0,
// or the end would fall before the start; layOut drops empty chunks before this is reached.
std::string span(uint64_t addr, size_t size) {
  return strfmt("0x%08llx-0x%08llx", static_cast<unsigned long long>(addr),
                static_cast<unsigned long long>(addr + size - 1));
}

// Where the family's RAM lies, and the most of it a part has (the LPC824's 8 KB).
constexpr uint32_t ramBase = 0x10000000;
constexpr uint32_t largestRam = 8 * 1024;

// Why chunks in address order cannot go into a flash of maxAddr bytes together, or "".
std::string placementFault(const std::vector<imageChunk>& sorted, uint32_t maxAddr) {
  const imageChunk* furthest = nullptr;  // the chunk reaching highest so far
  for (const imageChunk& c : sorted) {
    // A program linked to run from RAM: no flash range explains that to its builder.
    if (c.addr >= ramBase && c.addr < ramBase + largestRam) {
      return strfmt(
          "%s puts data at %s: its code is linked for RAM at 0x%08x: link it for the flash at 0",
          c.what.c_str(), span(c.addr, c.bytes.size()).c_str(), static_cast<unsigned>(ramBase));
    }
    // Comes after the RAM test, which has the more useful message for addresses that also lie
    // outside a small flash. The sum is 64-bit, so data near 4 GB cannot wrap into range.
    if (c.addr + c.bytes.size() > maxAddr) {
      return strfmt(
          "%s puts data at %s, outside the flash (0x00000000-0x%08x): link the program for the "
          "chip's flash",
          c.what.c_str(), span(c.addr, c.bytes.size()).c_str(), static_cast<unsigned>(maxAddr - 1));
    }
    // Touching is allowed, overlapping is not: after 16 bytes at 0x00 a chunk may start at 0x10,
    // but one at 0x08 is refused, even if its bytes are the same.
    if (furthest != nullptr && c.addr < furthest->addr + furthest->bytes.size()) {
      return strfmt("%s and %s both put data at 0x%08llx: build the file again",
                    furthest->what.c_str(), c.what.c_str(),
                    static_cast<unsigned long long>(c.addr));
    }
    if (furthest == nullptr || c.addr + c.bytes.size() > furthest->addr + furthest->bytes.size()) {
      furthest = &c;
    }
  }
  return "";
}

// The chunks laid out at their addresses, gaps 0xFF; neighbouring lines of a record file
// become one segment.
bool layOut(std::vector<imageChunk> chunks, uint32_t maxAddr, flashImage& out, std::string& err) {
  chunks.erase(std::remove_if(chunks.begin(), chunks.end(),
                              [](const imageChunk& c) { return c.bytes.empty(); }),
               chunks.end());
  // Stable, so chunks with the same address keep their order in the file and an overlap message
  // names the earlier one first.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const imageChunk& a, const imageChunk& b) { return a.addr < b.addr; });
  if (err = placementFault(chunks, maxAddr); !err.empty()) return false;
  // placementFault has shown that the chunks end within maxAddr, so their addresses fit in 32 bits
  // from here on.
  out.base = chunks.empty() ? 0 : static_cast<uint32_t>(chunks.front().addr);
  out.bytes.clear();
  out.segments.clear();
  size_t firstLine = 0;  // of the last segment
  size_t prevLine = 0;   // of the chunk before
  for (const imageChunk& c : chunks) {
    const auto addr = static_cast<uint32_t>(c.addr);
    const auto size = static_cast<uint32_t>(c.bytes.size());
    // With base 0 and 16 bytes so far, 4 bytes at 0x20 grow the image to 36 bytes; bytes 16 to 31
    // stay 0xFF as the gap.
    if (addr + size - out.base > out.bytes.size()) out.bytes.resize(addr + size - out.base, 0xFF);
    std::copy(c.bytes.begin(), c.bytes.end(), out.bytes.begin() + (addr - out.base));
    imageSegment* last = out.segments.empty() ? nullptr : &out.segments.back();
    if (last != nullptr && prevLine > 0 && c.line > prevLine && last->addr + last->size == addr) {
      last->size += size;
      last->what = strfmt("lines %zu-%zu", firstLine, c.line);
    } else {
      out.segments.push_back({addr, size, c.what});
      firstLine = c.line;
    }
    prevLine = c.line;
  }
  return true;
}

// Reads the records of text into look; the reader's complaint becomes look.fault.
void readRecords(recordKind kind, const std::string& text, fileLook& look) {
  look.format = formatOfKind(kind);
  if (kind == recordKind::intelHex) {
    hexReading r;
    // A reader that fails may have filled r.chunks in part, so they are taken over only on
    // success. tidy is combined rather than set, to keep a false the caller put there.
    if (readIntelHex(text, r, look.fault)) look.chunks = std::move(r.chunks);
    look.tidy = look.tidy && r.tidy;
  } else {
    srecReading r;
    if (readSrec(text, r, look.fault)) look.chunks = std::move(r.chunks);
    look.tidy = look.tidy && r.tidy;
  }
}

// The compression a file's first bytes mark, or "".
std::string compressionOf(const std::vector<uint8_t>& file) {
  struct mark {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  static const mark marks[] = {
      {"gzip", {0x1F, 0x8B}},          {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}},
      {"bzip2", {'B', 'Z', 'h'}},      {"zstd", {0x28, 0xB5, 0x2F, 0xFD}},
      {"zip", {'P', 'K', 0x03, 0x04}}, {"7-Zip", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}},
  };
  for (const mark& m : marks) {
    if (file.size() >= m.bytes.size() && std::equal(m.bytes.begin(), m.bytes.end(), file.begin())) {
      return m.name;
    }
  }
  return "";
}

// A file that is not all text: a record file with damaged lines when most of its lines
// are records, else raw bytes.
fileLook lookAtBinary(const std::vector<uint8_t>& file) {
  fileLook look;
  const recordKind kind = recordKindOfBytes(file);
  if (kind == recordKind::none) {
    look.packed = compressionOf(file);
    return look;
  }
  // Padding after the last record is cut off, as the HEX reader refuses anything but blank lines
  // after the end record.
  size_t end = file.size();
  while (end > 0 && (file[end - 1] == 0x00 || file[end - 1] == 0x1A)) --end;
  look.tidy = false;
  readRecords(kind, std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end)),
              look);
  return look;
}

}  // namespace

fileLook lookAt(const std::vector<uint8_t>& file, const std::string& name) {
  fileLook look;
  if (isElf(file)) {
    look.format = imageFormat::elf;
    // readElf may have stored some segments before it met the fault.
    if (!readElf(file, look.chunks, look.fault)) look.chunks.clear();
    return look;
  }
  const textFile t = asText(file);
  switch (t.encoding) {
  case textEncoding::none: return lookAtBinary(file);
  case textEncoding::utf16le:
  case textEncoding::utf16be:
    look.format = imageFormat::utf16Text;
    look.inside = formatOfKind(recordKindOf(t.content));
    return look;
  case textEncoding::plain:
  case textEncoding::utf8Bom: break;
  }
  recordKind kind = recordKindOf(t.content);
  // Content wins; the name is asked only when the lines do not look like records. A text file
  // named .hex with no record in it thus still goes to the HEX reader and gets that reader's
  // complaint.
  if (kind == recordKind::none) kind = kindByName(name);
  if (kind != recordKind::none) {
    readRecords(kind, t.content, look);
  } else {
    look.format = imageFormat::text;
    look.fault = firstLine(t.content);
  }
  if (t.encoding == textEncoding::utf8Bom) look.tidy = false;
  return look;
}

bool readImage(const std::vector<uint8_t>& file, const std::string& name, uint32_t maxAddr,
               flashImage& out, std::string& err) {
  fileLook look = lookAt(file, name);
  const auto fail = [&](const std::string& why) {
    err = name + ": " + why;
    return false;
  };
  switch (look.format) {
  case imageFormat::raw:
    if (file.size() > maxAddr) {
      return fail(strfmt("%zu bytes, more than the %u-byte flash holds", file.size(),
                         static_cast<unsigned>(maxAddr)));
    }
    out = flashImage{"raw binary", 0, file, {{0, static_cast<uint32_t>(file.size()), "file"}}};
    return true;
  case imageFormat::elf:
    if (!look.fault.empty()) {
      return fail("an ELF file, but " + look.fault + ": " + elfAdvice(elfFixFor(file)));
    }
    out.format = "ELF";
    break;
  case imageFormat::intelHex:
  case imageFormat::srec: {
    const bool hex = look.format == imageFormat::intelHex;
    if (!look.fault.empty()) {
      return fail(strfmt("a damaged %s file: %s: build or copy it again",
                         hex ? "Intel HEX" : "S-record", look.fault.c_str()));
    }
    out.format = hex ? "Intel HEX" : "S-record";
    break;
  }
  case imageFormat::utf16Text:
    return fail(look.inside == imageFormat::intelHex ? "an Intel HEX file in UTF-16: save it as "
                                                       "ASCII first"
                : look.inside == imageFormat::srec
                    ? "an S-record file in UTF-16: save it as ASCII first"
                    : "UTF-16 text, no firmware: give the .elf, .hex or .bin your build makes");
  case imageFormat::text:
    return fail("a text file, but no Intel HEX or S-record file (" + look.fault +
                "): give the .elf, .hex or .bin your build makes");
  }
  std::string why;
  if (!layOut(std::move(look.chunks), maxAddr, out, why)) return fail(why);
  return true;
}

bool covers(const flashImage& img, uint32_t from, uint32_t to) {
  // reached is the first address not yet known to be covered. Segments 0x00-0x0F and 0x10-0x2F
  // take it from 0 to 0x10 to 0x30, enough when to is 0x20. A segment starting beyond it shows a
  // gap, and address order means that no later one can fill it.
  uint64_t reached = from;
  for (const imageSegment& s : img.segments) {
    if (s.addr > reached) break;
    reached = std::max<uint64_t>(reached, uint64_t{s.addr} + s.size);
  }
  return reached >= to;
}

bool setVectorChecksum(std::vector<uint8_t>& raw, uint32_t& before, uint32_t& after) {
  if (raw.size() < checksumAddr + 4) return false;
  before = checksumWord(raw);
  after = validChecksumWord(raw);
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (size_t i = 0; i < 4; ++i) raw[checksumAddr + i] = static_cast<uint8_t>(after >> (8 * i));
  return true;
}

bool setVectorChecksum(flashImage& img, uint32_t& before, uint32_t& after) {
  // The raw overload treats offsets as flash addresses, which holds only with base 0. Gap filler
  // must not count as vectors, hence the covers test and not just a length.
  if (img.base != 0 || !covers(img, 0, checksumAddr + 4)) return false;
  return setVectorChecksum(img.bytes, before, after);
}
