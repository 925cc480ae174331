/*
 * Feeds files built in memory to asText, readImage and setVectorChecksum and compares the outcome
 * with tables of expected values. readImage gets a file's bytes, its name and the flash size; it
 * fills a flashImage (format, base address, bytes from there on, segments) or returns false with
 * one line of error text. That line is compared whole, so a change of wording fails a row here.
 * The checksum rows first go through readImage, because whether the word may be set depends on
 * which addresses the file really filled. Rows share no state: each gets a fresh image and error
 * string.
 */
#include "image/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/fixtures.h"
#include "image/image.h"
#include "image/text.h"

using namespace fixture;
using ::testing::HasSubstr;

namespace {

// The flash size passed to readImage, so data may lie at 0x000-0xFFF. Rows count back from it to
// reach the edge: flash4k - 4 is 0xFFC, where four bytes just fit.
constexpr uint32_t flash4k = 4096;

// Widens each char to one 16-bit unit by adding a zero byte, so 'h' becomes 68 00 in little-endian
// and 00 68 in big-endian order. That is right for ASCII only: the bytes of a longer UTF-8
// sequence would each become a unit of their own.
bytes utf16(const std::string& s, bool littleEndian, bool mark) {
  bytes b;
  if (mark) b = littleEndian ? bytes{0xFF, 0xFE} : bytes{0xFE, 0xFF};
  for (const char c : s) {
    b.push_back(littleEndian ? static_cast<uint8_t>(c) : 0);
    b.push_back(littleEndian ? 0 : static_cast<uint8_t>(c));
  }
  return b;
}

// Takes `a` by value, so the caller's bytes stay as they are and calls can be nested to join three
// pieces.
bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One expected segment: where it starts, how many bytes it has, and the label that error messages
// use for its place in the file.
struct segmentWant {
  uint32_t addr;
  uint32_t size;
  std::string what;
};

// Compares in order, so the segments must come sorted as the row lists them. The size check has to
// be an ASSERT: it leaves this helper before the loop could index past the end of img.segments. It
// does not end the calling test, which goes on with its next row.
void expectSegments(const flashImage& img, const std::vector<segmentWant>& want) {
  ASSERT_EQ(img.segments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(img.segments[i].addr, want[i].addr);
    EXPECT_EQ(img.segments[i].size, want[i].size);
    EXPECT_EQ(img.segments[i].what, want[i].what);
  }
}

}  // namespace

TEST(asText, tellsTextFromBinaryAndDecodesIt) {
  const std::string e = "\xC3\xA9t\xC3\xA9\n";  // "été" in UTF-8
  struct textCase {
    const char* what;
    bytes file;
    textEncoding encoding;
    std::string content;
  };
  // Strings with a NUL inside are built with an explicit length, since a plain literal would end
  // at the first NUL. In the odd-sized UTF-16 row the bytes after the mark are 61 00, E9 00, 1A 00
  // and a lone 00: 'a' stays, U+00E9 turns into '?', and the rest is dropped as padding. The last
  // row appends 41 04, which is U+0441: without a mark, one unit outside ASCII is enough to make
  // the file no text.
  const textCase cases[] = {
      {"ASCII", text("hello\r\n\tworld\f\v"), textEncoding::plain, "hello\r\n\tworld\f\v"},
      {"UTF-8", text(e), textEncoding::plain, e},
      {"UTF-8 with its mark", text("\xEF\xBB\xBFhi\n"), textEncoding::utf8Bom, "hi\n"},
      {"a mark alone", text("\xEF\xBB\xBF"), textEncoding::utf8Bom, ""},
      {"Ctrl-Z and NUL padding", text(std::string("ab\n\x1A\0\0\x1A", 7)), textEncoding::plain,
       "ab\n"},
      {"UTF-16LE with its mark", utf16("hi\r\n", true, true), textEncoding::utf16le, "hi\r\n"},
      {"UTF-16BE with its mark", utf16("hi\r\n", false, true), textEncoding::utf16be, "hi\r\n"},
      {"UTF-16LE without a mark", utf16("hi\r\n", true, false), textEncoding::utf16le, "hi\r\n"},
      {"UTF-16BE without a mark", utf16("hi\r\n", false, false), textEncoding::utf16be, "hi\r\n"},
      {"UTF-16 outside ASCII, padded to an odd size",
       concat(utf16("a", true, true), {0xE9, 0x00, 0x1A, 0x00, 0x00}), textEncoding::utf16le, "a?"},
      {"a raw program", program(64), textEncoding::none, ""},
      {"empty", {}, textEncoding::none, ""},
      {"padding alone", text(std::string("\0\0\x1A", 3)), textEncoding::none, ""},
      {"a NUL inside", text(std::string("ab\0cd", 5)), textEncoding::none, ""},
      {"a control character", text("ab\x10"), textEncoding::none, ""},
      {"DEL", text("ab\x7F"), textEncoding::none, ""},
      {"a broken UTF-8 sequence", text("caf\xC3("), textEncoding::none, ""},
      {"UTF-8 cut at the end", text("caf\xE2\x82"), textEncoding::none, ""},
      {"UTF-16 with a control character", utf16("a\x01", true, true), textEncoding::none, ""},
      {"UTF-16 without a mark holds only ASCII", concat(utf16("ab", true, false), {0x41, 0x04}),
       textEncoding::none, ""},
  };
  for (const textCase& c : cases) {
    SCOPED_TRACE(c.what);
    const textFile t = asText(c.file);
    EXPECT_EQ(t.encoding, c.encoding);
    // Where the encoding is none, the content must be empty as well, so half-decoded text does not
    // get out.
    EXPECT_EQ(t.content, c.content);
  }
}

// One program, the same bytes whichever way the build wrote it.
TEST(readImage, readsTheSameProgramFromEveryFormat) {
  const bytes p = program(200);
  struct formatCase {
    const char* name;
    bytes file;
    std::string format;
    // Label of the single segment expected. Records that follow each other in both file and
    // address are joined into one segment, which is why 13 records give one label with a line
    // range.
    std::string segment;
  };
  const formatCase cases[] = {
      {"app.bin", p, "raw binary", "file"},
      {"app.hex", text(hexFile(p, 0, "\r\n")), "Intel HEX", "lines 1-13"},
      {"app.srec", text(srecFile(p)), "S-record", "lines 2-14"},
      {"app.elf", elfFile({{1, p, 0, 0, 0}}), "ELF", "segment 0"},
      // Content decides; the name does not.
      {"app.bin", text(hexFile(p)), "Intel HEX", "lines 1-13"},
      {"app.hex", elfFile({{1, p, 0, 0, 0}}), "ELF", "segment 0"},
  };
  for (const formatCase& c : cases) {
    SCOPED_TRACE(c.name + (" as " + c.format));
    flashImage img;
    std::string err;
    // An ASSERT in the test body ends the whole test, so the rows after a failing one do not run;
    // the streamed err tells why the file was refused.
    ASSERT_TRUE(readImage(c.file, c.name, flash4k, img, err)) << err;
    EXPECT_EQ(img.format, c.format);
    EXPECT_EQ(img.base, 0u);
    EXPECT_EQ(img.bytes, p);
    expectSegments(img, {{0, 200, c.segment}});
  }
}

// Gaps read 0xFF as erased flash does; data may start past 0 and end at the flash's end.
TEST(readImage, laysOutDataAtItsAddresses) {
  // The two blocks differ in length and content, so swapped or shifted data shows in the
  // comparison.
  const bytes a(16, 0xA5);
  const bytes b = {1, 2, 3, 4};
  struct layoutCase {
    const char* what;
    std::string name;
    bytes file;
    // Lowest address that holds data, and the address of data[0]. It is 0 when the file holds no
    // data.
    uint32_t base;
    bytes data;
    std::vector<segmentWant> segments;
  };
  // In the gap row, 16 bytes at 0x100 and 4 at 0x120 leave 0x110-0x11F open, so the image is 16 +
  // 16 + 4 = 36 bytes long, yet the fill belongs to no segment. In the second row the segments
  // come out by address while the labels keep the file's line numbers; they touch at 16 but stay
  // two, as their lines run the other way. In the ELF row the second segment goes to its load
  // address 16, not to the RAM address 0x10000000 where it is used.
  const layoutCase cases[] = {
      {"two stretches with a gap",
       "app.hex",
       text(hexRecord(0, 0x100, a) + "\n" + hexRecord(0, 0x120, b) + "\n:00000001FF\n"),
       0x100,
       concat(concat(a, bytes(16, 0xFF)), b),
       {{0x100, 16, "line 1"}, {0x120, 4, "line 2"}}},
      {"records out of address order",
       "app.hex",
       text(hexRecord(0, 0x10, b) + "\n" + hexRecord(0, 0x0, a) + "\n:00000001FF\n"),
       0,
       concat(a, b),
       {{0, 16, "line 2"}, {16, 4, "line 1"}}},
      {"code, and .data loaded right after it",
       "app.elf",
       elfFile({{1, a, 0, 0, 0}, {1, b, 0x10000000, 16, 0}}),
       0,
       concat(a, b),
       {{0, 16, "segment 0"}, {16, 4, "segment 1"}}},
      {"up to the last byte of the flash",
       "app.srec",
       text(srecFile(b, flash4k - 4)),
       flash4k - 4,
       b,
       {{flash4k - 4, 4, "line 2"}}},
      {"no data at all", "app.hex", text(":00000001FF\n"), 0, {}, {}},
  };
  for (const layoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    flashImage img;
    std::string err;
    ASSERT_TRUE(readImage(c.file, c.name, flash4k, img, err)) << err;
    EXPECT_EQ(img.base, c.base);
    EXPECT_EQ(img.bytes, c.data);
    expectSegments(img, c.segments);
  }
}

// Every refusal names the file, what is wrong and where, and what to do.
TEST(readImage, refusesWhatCannotGoIntoTheFlash) {
  const bytes a(16, 0xA5);
  const std::string end = ":00000001FF\n";
  // Three note lines against two record lines: here the content alone does not settle the format.
  // The same bytes are used under two names below and must give two different refusals.
  const std::string hexNotes =
      "; built 2024-01-01\n; by make\n; for the LPC810\n" + hexRecord(0, 0, a) + "\n" + end;
  bytes x86 = elfFile({{1, a, 0, 0, 0}});
  // Offset 18 of an ELF header is the low byte of the machine field, and 62 is x86-64. The rest of
  // the file stays well-formed, so the machine is the only ground for refusing it.
  x86[18] = 62;
  struct refusalCase {
    const char* what;
    std::string name;
    bytes file;
    std::string err;
  };
  // Ranges in the messages include their last byte: 16 bytes from 0xFF1 end at 0x1000, one past
  // the flash. The end address needs more than 32 bits: 0xFFFF0000 + 0xFFF8 + 15 is 0x100000007,
  // and cut to 32 bits it would read as 7, inside the flash. An overlap is reported at the first
  // shared address, so records at 0-15 and 8-23 clash at 8. With several overlaps, as in the
  // second row, only the lowest is named.
  const refusalCase cases[] = {
      {"overlapping records", "app.hex",
       text(hexRecord(0, 0, a) + "\n" + hexRecord(0, 8, a) + "\n" + end),
       "app.hex: line 1 and line 2 both put data at 0x00000008: build the file again"},
      {"a record inside another's span", "app.srec",
       text(srecRecord('1', 0, bytes(32, 1)) + "\n" + srecRecord('1', 4, {2}) + "\n" +
            srecRecord('1', 16, {3}) + "\nS9030000FC\n"),
       "app.srec: line 1 and line 2 both put data at 0x00000004: build the file again"},
      {"overlapping segments", "app.elf", elfFile({{1, a, 0, 0, 0}, {1, a, 0, 15, 0}}),
       "app.elf: segment 0 and segment 1 both put data at 0x0000000f: build the file again"},
      {"data for another chip's flash", "app.hex",
       text(hexRecord(4, 0, {0x08, 0x00}) + "\n" + hexRecord(0, 0, a) + "\n" + end),
       "app.hex: line 2 puts data at 0x08000000-0x0800000f, outside the flash "
       "(0x00000000-0x00000fff): link the program for the chip's flash"},
      {"a segment to be loaded in RAM", "app.elf",
       elfFile({{1, a, 0, 0, 0}, {1, {1, 2, 3, 4}, 0x10000000, 0x10000000, 0}}),
       "app.elf: segment 1 puts data at 0x10000000-0x10000003: its code is linked for RAM at "
       "0x10000000: link it for the flash at 0"},
      {"a program linked for RAM", "app.hex",
       text(hexRecord(4, 0, {0x10, 0x00}) + "\n" + hexRecord(0, 0, a) + "\n" + end),
       "app.hex: line 2 puts data at 0x10000000-0x1000000f: its code is linked for RAM at "
       "0x10000000: link it for the flash at 0"},
      {"one byte past the flash", "app.srec", text(srecFile(a, flash4k - 15)),
       "app.srec: line 2 puts data at 0x00000ff1-0x00001000, outside the flash "
       "(0x00000000-0x00000fff): link the program for the chip's flash"},
      {"data past 4 GB", "app.hex",
       text(hexRecord(4, 0, {0xFF, 0xFF}) + "\n" + hexRecord(0, 0xFFF8, a) + "\n" + end),
       "app.hex: line 2 puts data at 0xfffffff8-0x100000007, outside the flash "
       "(0x00000000-0x00000fff): link the program for the chip's flash"},
      {"a raw binary larger than the flash", "app.bin", program(flash4k + 1),
       "app.bin: 4097 bytes, more than the 4096-byte flash holds"},
      {"an ELF file for a PC", "app.elf", x86,
       "app.elf: an ELF file, but it is for x86-64 (machine 62), not ARM: build it for the "
       "chip, a Cortex-M0+ (arm-none-eabi-gcc -mcpu=cortex-m0plus)"},
      {"a damaged HEX file", "app.hex", text(hexRecord(0, 0, a) + "\n"),
       "app.hex: a damaged Intel HEX file: no end record (:00000001FF) after line 1, the last: "
       "the file is cut short: build or copy it again"},
      {"a damaged S-record file", "app.s19", text("S1030000FB\n"),
       "app.s19: a damaged S-record file: line 1 is not a valid record (its checksum is 0xFB, "
       "but its bytes need 0xFC): \"S1030000FB\": build or copy it again"},
      {"text", "notes.txt", text("\n  hello\n"),
       "notes.txt: a text file, but no Intel HEX or S-record file (line 2: \"  hello\"): give "
       "the .elf, .hex or .bin your build makes"},
      {"a HEX file mostly notes: its name breaks the tie", "app.hex", text(hexNotes),
       "app.hex: a damaged Intel HEX file: line 1 is not a valid record (a record starts with "
       "':'): \"; built 2024-01-01\": build or copy it again"},
      {"the same under another name is text", "app.txt", text(hexNotes),
       "app.txt: a text file, but no Intel HEX or S-record file (line 1: \"; built "
       "2024-01-01\"): give the .elf, .hex or .bin your build makes"},
      {"an S-record name breaks the tie too", "APP.S19", text("hello\n"),
       "APP.S19: a damaged S-record file: line 1 is not a valid record (a record starts with S "
       "and a digit): \"hello\": build or copy it again"},
      {"HEX in UTF-16", "app.hex", utf16(hexFile(a), true, true),
       "app.hex: an Intel HEX file in UTF-16: save it as ASCII first"},
      {"S-records in UTF-16", "app.srec", utf16(srecFile(a), false, true),
       "app.srec: an S-record file in UTF-16: save it as ASCII first"},
      {"UTF-16 text", "app.bin", utf16("hello\n", true, false),
       "app.bin: UTF-16 text, no firmware: give the .elf, .hex or .bin your build makes"},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    flashImage img;
    std::string err;
    // EXPECT, unlike the ASSERT used for files that must be read, lets the remaining rows run
    // after a failure. What img holds after a refusal is not checked, so callers can't count on
    // it.
    EXPECT_FALSE(readImage(c.file, c.name, flash4k, img, err));
    EXPECT_EQ(err, c.err);
  }
}

// The word at 0x1C is set where the image holds all of 0x00-0x1F, and nowhere else.
TEST(setVectorChecksum, setsTheWordOnlyWhereTheImageHoldsTheTable) {
  // The vector table of a build for the LPC810 whose word at 0x1C, worked out by hand, is
  // 0xEFFFF96F; here it holds 0x12345678.
  bytes table = {0x00, 0x04, 0x00, 0x10, 0xD5, 0x00, 0x00, 0x00, 0xDD, 0x00, 0x00, 0x00,
                 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x70, 0x47};
  // The hand calculation: 0x10000400 + 0xD5 + 0xDD + 0xDF is 0x10000691, and 0x100000000 minus
  // that is 0xEFFFF96F. The old word at 0x1C must stay out of the sum, or the result would depend
  // on what was there before.
  bytes right = table;
  put32(right, 0x1C, 0xEFFFF96F);
  // The table is split at 16, so the checksum word at 0x1C lies in the second part, together with
  // the two code bytes that follow the table.
  const bytes firstHalf(table.begin(), table.begin() + 16);
  const bytes secondHalf(table.begin() + 16, table.end());
  struct checksumCase {
    const char* what;
    std::string name;
    bytes file;
    bool set;
  };
  // The HEX row gives the upper part first, so coverage has to be judged over both segments
  // together. In the gap row the second record starts at 17: the image is still 34 bytes long and
  // byte 16 reads 0xFF, but no record supplied it, so length alone must not decide. The 31-byte
  // row lacks just the last byte of the word at 0x1C.
  const checksumCase cases[] = {
      {"a raw binary", "app.bin", table, true},
      {"HEX records that together hold the table", "app.hex",
       text(hexRecord(0, 16, secondHalf) + "\n" + hexRecord(0, 0, firstHalf) + "\n:00000001FF\n"),
       true},
      {"an ELF segment", "app.elf", elfFile({{1, table, 0, 0, 0}}), true},
      {"a gap inside the table", "app.hex",
       text(hexRecord(0, 0, firstHalf) + "\n" +
            hexRecord(0, 17, bytes(secondHalf.begin() + 1, secondHalf.end())) + "\n:00000001FF\n"),
       false},
      {"an image that starts past 0", "app.srec", text(srecFile(table, 0x400)), false},
      {"an image that ends before 0x20", "app.bin", bytes(table.begin(), table.begin() + 31),
       false},
  };
  for (const checksumCase& c : cases) {
    SCOPED_TRACE(c.what);
    flashImage img;
    std::string err;
    ASSERT_TRUE(readImage(c.file, c.name, flash4k, img, err)) << err;
    // Copied before the call, because setVectorChecksum changes the image in place.
    const bytes before = img.bytes;
    uint32_t was = 0;
    uint32_t now = 0;
    EXPECT_EQ(setVectorChecksum(img, was, now), c.set);
    // covers must give the same answer as the call above: 0 and 32 name the 32 bytes of the table,
    // 0x00-0x1F.
    EXPECT_EQ(covers(img, 0, 32), c.set);
    if (c.set) {
      EXPECT_EQ(was, 0x12345678u);
      EXPECT_EQ(now, 0xEFFFF96Fu);
      // `right` is 34 bytes long, and the end iterator is taken from the image's size, so a new
      // row with `set` true must not yield a longer image.
      EXPECT_EQ(img.bytes, bytes(right.begin(), right.begin() + img.bytes.size()));
      EXPECT_EQ(vectorSum(img.bytes), 0u);
    } else {
      // A refused image must keep its bytes exactly, the 0xFF fill in a gap included.
      EXPECT_EQ(img.bytes, before);
    }
  }
  // The same function on bare bytes, which have no base or segments: offset 0 is taken as address
  // 0.
  bytes raw = table;
  uint32_t was = 0;
  uint32_t now = 0;
  ASSERT_TRUE(setVectorChecksum(raw, was, now));
  EXPECT_EQ(raw, right);
  EXPECT_EQ(was, 0x12345678u);
  EXPECT_EQ(now, 0xEFFFF96Fu);
  // Setting it again changes nothing.
  ASSERT_TRUE(setVectorChecksum(raw, was, now));
  EXPECT_EQ(raw, right);
  // The second call reports the word the first one wrote, so `was` now holds the right value.
  EXPECT_EQ(was, 0xEFFFF96Fu);
}
