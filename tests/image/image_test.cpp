/*
 * Checks what is said about an image before it is flashed, working on raw bytes in memory.
 * imageFindings returns warnings about the vector table checksum, read protection and an empty
 * image; formatOf and notRawBinary tell a raw binary from files that must be converted first. The
 * two work together: for data that looks like another format, imageFindings leaves the checksum
 * warning out, as notRawBinary already turns such a file down. The last tests check the small
 * readers, such as vectorSum and crpOf, against words worked out by hand. The fixture helpers are
 * called with their namespace, since srecFile is also a string here.
 */
#include "image/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "image/fixtures.h"

using ::testing::HasSubstr;

namespace {

using bytes = std::vector<uint8_t>;

// Writes the word low byte first, so 0x10000400 becomes 00 04 00 10. A buffer that is too short
// grows with zeros; one that is long enough keeps its size. program() relies on this for the
// reserved words it does not write.
void put32(bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A vector table as a linker lays it out: stack top, reset and two handlers, then the
// checksum word at 0x1C made right, padded to `size` with a code-like filler.
bytes program(size_t size, uint32_t checksumDelta = 0) {
  bytes b;
  put32(b, 0x00, 0x10000400);
  put32(b, 0x04, 0x000000C1);
  put32(b, 0x08, 0x000000DB);
  put32(b, 0x0C, 0x000000DB);
  // Unsigned arithmetic wraps at 32 bits, so this is the word that brings the eight words to 0.
  // The other words add up to 0x10000677, which gives 0xEFFFF989. A checksumDelta of n leaves the
  // whole sum at n.
  put32(b, 0x1C, 0u - (0x10000400u + 0xC1u + 0xDBu + 0xDBu) + checksumDelta);
  // The filler runs through 0xE3-0xE7: no zeros, no ASCII, and lead bytes that no UTF-8
  // continuation byte follows, so the image can't pass for text or padding.
  for (size_t i = b.size(); i < size; ++i) b.push_back(static_cast<uint8_t>(0xE7 - i % 5));
  // Needed for sizes below 32, where the table written above is cut: program(8) keeps only the
  // stack top and the reset word.
  b.resize(size);
  return b;
}

// Puts the word at crpAddr in a copy of the image. Start from at least 0x300 bytes, or put32 would
// lengthen the image and leave a zero-filled gap before the pattern.
bytes withCrp(bytes b, uint32_t pattern) {
  put32(b, crpAddr, pattern);
  return b;
}

// Shortens a copy. At 0x2FF three of the four pattern bytes are left, which must not count as
// protection.
bytes cut(bytes b, size_t size) {
  b.resize(size);
  return b;
}

// Goes by the string's length, so NULs inside the text are kept.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Holds the first four words that program() writes. The record's bytes, without the checksum, sum
// to 0x29B; its low byte 0x9B needs 0x65 to reach 0x100. The row with a bad checksum below uses
// 66.
const std::string hexRecord = ":1000000000040010C1000000DB000000DB00000065\r\n";
const std::string hexEnd = ":00000001FF\r\n";
const std::string srecFile =
    "S00600004844521B\nS113000000040010C1000000DB000000DB00000061\nS9030000FC\n";

// The number of findings must match exactly, but the texts are only searched for the given parts,
// so wording around them may change. An empty list means that nothing may be reported.
struct findingCase {
  const char* what;
  bytes data;
  // One entry per finding, in order: texts each finding must contain.
  std::vector<std::vector<std::string>> findings;
};

}  // namespace

TEST(imageFindings, table) {
  bytes elf = program(64);
  // Overwriting the stack top also upsets the checksum, so this image would bring a warning if it
  // were not recognised as ELF.
  elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
  const std::string checksum = "the boot ROM will not start this image at reset";
  // With program(8) the words past the end count as zero: 0x10000400 + 0xC1 is 0x100004C1, so the
  // right word is 0xEFFFFB3F. The CRP patterns lie outside the first 32 bytes and leave the
  // checksum valid, so they bring one finding each. Only the row with a delta of 7 brings two, the
  // checksum first.
  const findingCase cases[] = {
      {"valid program", program(1836), {}},
      {"valid program, exactly the vector table", program(32), {}},
      {"all zeros is a valid sum", bytes(5, 0), {}},
      {"checksum off by one",
       program(100, 1),
       {{"vector table checksum", "the word at 0x1C is 0xeffff98a but must be 0xeffff989",
         "sum to 0x00000001", checksum}}},
      {"shorter than 32 bytes: the zero fill counts",
       program(8),
       {{"the word at 0x1C is 0x00000000 (zero fill after the image's end) but must be "
         "0xeffffb3f",
         checksum}}},
      {"ELF: refused before, no checksum noise", elf, {}},
      {"Intel HEX with a bad record checksum: refused before, no checksum noise",
       text(":1000000000040010C1000000DB000000DB00000066\r\n" + hexEnd),
       {}},
      {"S-records with a bad checksum: refused before, no checksum noise",
       text("S00600004844521C\n"),
       {}},
      {"CRP1", withCrp(program(0x300), 0x12345678), {{"0x2FC holds 0x12345678 (CRP1)", "SWD"}}},
      {"CRP2", withCrp(program(0x300), 0x87654321), {{"(CRP2)", "erase all of it"}}},
      {"CRP3",
       withCrp(program(4096), 0x43218765),
       {{"(CRP3)", "PERMANENT", "NEVER AGAIN be read or reprogrammed through ISP or SWD"}}},
      {"NO_ISP", withCrp(program(0x300), 0x4E697370), {{"(NO_ISP)", "ignores the ISP pin"}}},
      {"a CRP pattern cut off by the image's end counts for nothing",
       cut(withCrp(program(0x300), 0x43218765), 0x2FF),
       {}},
      {"CRP and a bad checksum: both",
       withCrp(program(0x300, 7), 0x12345678),
       {{"vector table checksum"}, {"(CRP1)"}}},
      {"empty", {}, {{"the image is empty: nothing will be written"}}},
      {"larger than any part: measured against the chip's own flash in the run",
       program(32 * 1024 + 1),
       {}},
  };
  for (const findingCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> got = imageFindings(c.data);
    // Must stop the test on a mismatch, as c.findings[i] below would be out of range; the message
    // prints what was found instead.
    ASSERT_EQ(got.size(), c.findings.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      for (const std::string& part : c.findings[i]) EXPECT_THAT(got[i], HasSubstr(part));
    }
  }
}

// What flash810 says of a file that is no raw binary, before the port is opened: well-formed
// ELF, HEX and S-record files get the command that converts them (one that works on that
// very file); a damaged one, UTF-16 text or other text is called what it is, with the first
// line that is wrong. A raw program is never taken for text.
TEST(notRawBinary, namesWhatTheFileLooksLikeAndWhatToDo) {
  const bytes app = program(2048);
  // As objcopy writes it: CR LF, 45 bytes a line, 128 data records, then the end record.
  const std::string full = fixture::hexFile(app, 0, "\r\n");
  // A line is a colon, 8 digits of header, 32 of data, 2 of checksum and CR LF: 45 bytes. The end
  // record is 11 + 2. The offsets below (85 * 45, 45 + 41, 3848) rest on this layout, so the test
  // stops here if the fixture changes it.
  ASSERT_EQ(full.size(), 128 * 45 + 13u);
  const std::string bom = "\xEF\xBB\xBF";
  const std::string srec = fixture::srecFile(app);
  bytes elf = fixture::elfFile({{1, app, 0, 0, 0}});
  bytes x86 = elf;
  // Set in a copy, so `elf` keeps its ARM machine number for the row that asks for a conversion.
  x86[18] = 62;
  const auto utf16le = [](const std::string& s) {
    bytes b = {0xFF, 0xFE};
    for (const char c : s) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
    return b;
  };
  // Line 2 with another checksum.
  const std::string rightSum = full.substr(45 + 41, 2);
  const std::string wrongSum = rightSum == "00" ? "01" : "00";
  const std::string badSum = full.substr(0, 45 + 41) + wrongSum + full.substr(45 + 43);
  bytes padded = app;
  padded.resize(app.size() + 100, 0);
  const std::string hexTidy =
      "the image is an Intel HEX file, not a raw binary, so nothing was sent to the chip (its "
      "text in flash would never run): convert it first (objcopy -I ihex -O binary app.hex "
      "app.bin) and flash the .bin";
  // Differs from hexTidy only by the hint on what objcopy does not accept. A byte-order mark or
  // stray blanks lead here; CR-only line ends and NUL padding do not.
  const std::string hexUntidy =
      "the image is an Intel HEX file, not a raw binary, so nothing was sent to the chip (its "
      "text in flash would never run): convert it first (objcopy -I ihex -O binary app.hex "
      "app.bin; objcopy takes the file only without its byte-order mark, spaces, tabs and blank "
      "lines before the first record) and flash the .bin";
  // Wraps the reader's fault in the sentence for a damaged file, so a row spells out only the
  // fault itself.
  const auto damagedHex = [](const std::string& fault) {
    return "the image looks like an Intel HEX file, but a damaged one, so nothing was sent to "
           "the chip: " +
           fault +
           "; build or copy it again, convert it (objcopy -I ihex -O binary app.hex app.bin) and "
           "flash the .bin";
  };
  struct lookCase {
    const char* what;
    bytes data;
    imageFormat format;
    std::string line;  // "" for a raw binary
  };
  const lookCase cases[] = {
      {"a HEX file cut short inside a line, as an interrupted copy leaves it",
       text(full.substr(0, 3848)), imageFormat::intelHex,
       damagedHex("line 86 is not a valid record (its byte count 0x10 needs 42 hex digits after "
                  "the colon, it has 22): \"" +
                  full.substr(85 * 45, 23) + "\"")},
      {"a HEX file cut short after a line", text(full.substr(0, 85 * 45)), imageFormat::intelHex,
       damagedHex("no end record (:00000001FF) after line 85, the last: the file is cut short")},
      {"a bad record checksum", text(badSum), imageFormat::intelHex,
       damagedHex("line 2 is not a valid record (its checksum is 0x" + wrongSum +
                  ", but its bytes need 0x" + rightSum + "): \"" + badSum.substr(45, 40) +
                  "...\"")},
      {"a comment line", text("; blinky 1.0\r\n" + full), imageFormat::intelHex,
       damagedHex("line 1 is not a valid record (a record starts with ':'): \"; blinky 1.0\"")},
      {"blanks inside a record", text(":00000001 FF\n"), imageFormat::intelHex,
       damagedHex("line 1 is not a valid record (' ' in column 10 is not a hex digit): "
                  "\":00000001 FF\"")},
      {"a UTF-8 byte-order mark", text(bom + full), imageFormat::intelHex, hexUntidy},
      {"trailing blanks and a DOS end-of-file byte",
       text(":1000000000040010C1000000DB000000DB00000065 \t\r\n\r\n:00000001FF  \r\n\x1A"),
       imageFormat::intelHex, hexUntidy},
      {"CR-only line ends", text(fixture::hexFile(app, 0, "\r")), imageFormat::intelHex, hexTidy},
      {"NUL padding after the end record", text(full + std::string(512, '\0')),
       imageFormat::intelHex, hexTidy},
      {"CR LF", text(hexRecord + hexEnd), imageFormat::intelHex, hexTidy},
      {"LF, no line end at the end", text(":00000001FF"), imageFormat::intelHex, hexTidy},
      {"UTF-16 text holding a HEX file", utf16le(full), imageFormat::utf16Text,
       "the image is UTF-16 text (an Intel HEX file), not a raw binary, so nothing was sent to "
       "the chip: save it as ASCII, convert it (objcopy -I ihex -O binary app.hex app.bin) and "
       "flash the .bin"},
      {"UTF-16 text", utf16le("Hello\r\n"), imageFormat::utf16Text,
       "the image is UTF-16 text, not a raw binary, so nothing was sent to the chip: flash the "
       ".bin your build makes"},
      {"an S-record file with a BOM", text(bom + srec), imageFormat::srec,
       "the image is a Motorola S-record file, not a raw binary, so nothing was sent to the chip "
       "(its text in flash would never run): convert it first (objcopy -I srec -O binary "
       "app.srec app.bin; objcopy takes the file only without its byte-order mark, spaces, tabs "
       "and blank lines before the first record) and flash the .bin"},
      {"an S-record file", text(srecFile), imageFormat::srec,
       "the image is a Motorola S-record file, not a raw binary, so nothing was sent to the chip "
       "(its text in flash would never run): convert it first (objcopy -I srec -O binary "
       "app.srec app.bin) and flash the .bin"},
      {"an S-record file cut short", text(srec.substr(0, srec.size() - 11)), imageFormat::srec,
       "the image looks like a Motorola S-record file, but a damaged one, so nothing was sent to "
       "the chip: no end record (S7, S8 or S9) after line 129, the last: the file is cut short; "
       "build or copy it again, convert it (objcopy -I srec -O binary app.srec app.bin) and "
       "flash the .bin"},
      {"text", text("\r\nREADME\r\n"), imageFormat::text,
       "the image is a text file (line 2: \"README\"), not a raw binary, so nothing was sent to "
       "the chip: flash the .bin your build makes (arm-none-eabi-objcopy -O binary app.elf "
       "app.bin makes one from its ELF file)"},
      {"an ELF file for the chip", elf, imageFormat::elf,
       "the image is an ELF file, not a raw binary, so nothing was sent to the chip (its text in "
       "flash would never run): convert it first (arm-none-eabi-objcopy -O binary app.elf "
       "app.bin, from the package binutils-arm-none-eabi) and flash the .bin"},
      {"an ELF file for a PC", x86, imageFormat::elf,
       "the image is an ELF file, and not one for an LPC8xx, so nothing was sent to the chip: it "
       "is for x86-64 (machine 62), not ARM; build the program for the chip (a Cortex-M0+), "
       "convert it (arm-none-eabi-objcopy -O binary app.elf app.bin) and flash the .bin"},
      {"a raw program", app, imageFormat::raw, ""},
      {"a raw program padded with zeros", padded, imageFormat::raw, ""},
      {"an erased flash", bytes(4096, 0xFF), imageFormat::raw, ""},
      {"zeros", bytes(5, 0), imageFormat::raw, ""},
      {"an end-of-file byte alone", text("\x1A"), imageFormat::raw, ""},
      {"empty", {}, imageFormat::raw, ""},
  };
  for (const lookCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(formatOf(c.data), c.format);
    // An empty line is the go-ahead for flashing, so it must come exactly with imageFormat::raw.
    const std::string line = notRawBinary(c.data);
    EXPECT_EQ(line, c.line);
  }
}

// A vector table from a build for the LPC810: stack top 0x10000400, reset handler 0xD5,
// NMI 0xDD, HardFault 0xDF, three reserved zero words, and at 0x1C the word that makes
// the eight sum to 0: 0xEFFFF96F, worked out by hand.
TEST(imageFacts, checksumWordOfAKnownImage) {
  // The four bytes after offset 0x1F are not part of the table. If vectorSum took them in, the sum
  // would no longer be 0.
  const bytes valid = {
      0x00, 0x04, 0x00, 0x10, 0xD5, 0x00, 0x00, 0x00, 0xDD, 0x00, 0x00, 0x00,
      0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x6F, 0xF9, 0xFF, 0xEF, 0x70, 0x47, 0xFE, 0xE7,
  };
  EXPECT_EQ(vectorSum(valid), 0u);
  EXPECT_EQ(checksumWord(valid), 0xEFFFF96Fu);
  EXPECT_EQ(validChecksumWord(valid), 0xEFFFF96Fu);
  // The same table with 0x100 too much in its checksum word.
  bytes off = valid;
  // Byte 0x1D is the second of the little-endian word, so one more there (0xF9 to 0xFA) adds
  // 0x100. checksumWord reports the word as it stands; validChecksumWord works from the other
  // seven and so gives the same answer for both images.
  off[0x1D] = 0xFA;
  EXPECT_EQ(vectorSum(off), 0x100u);
  EXPECT_EQ(checksumWord(off), 0xEFFFFA6Fu);
  EXPECT_EQ(validChecksumWord(off), 0xEFFFF96Fu);
  // A short image: word 1 is cut after two bytes, the rest is zero fill, so the sum is
  // 1 + 0x0302 and the word that would make it 0 is 0x100000000 - 0x0303.
  const bytes shortImage = {0x01, 0x00, 0x00, 0x00, 0x02, 0x03};
  EXPECT_EQ(vectorSum(shortImage), 0x0303u);
  EXPECT_EQ(checksumWord(shortImage), 0u);
  EXPECT_EQ(validChecksumWord(shortImage), 0xFFFFFCFDu);
}

// The four protection patterns as the LPC81x manual gives them, read at 0x2FC as a
// little-endian word; one bit off, or no pattern, is no protection.
TEST(imageFacts, protectionLevelsFromTheirDocumentedPatterns) {
  // The bytes are listed in memory order next to the pattern as a number, so a reader that takes
  // the word in the wrong byte order fails.
  struct crpCase {
    uint8_t word[4];  // bytes 0x2FC-0x2FF
    crpLevel level;
    uint32_t pattern;
    const char* name;
  };
  const crpCase cases[] = {
      {{0x78, 0x56, 0x34, 0x12}, crpLevel::crp1, 0x12345678, "CRP1"},
      {{0x21, 0x43, 0x65, 0x87}, crpLevel::crp2, 0x87654321, "CRP2"},
      {{0x65, 0x87, 0x21, 0x43}, crpLevel::crp3, 0x43218765, "CRP3"},
      {{0x70, 0x73, 0x69, 0x4E}, crpLevel::noIsp, 0x4E697370, "NO_ISP"},
  };
  for (const crpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x300 bytes end right after the word at 0x2FC, so the copy below just fits.
    bytes data = program(0x300);
    std::copy(std::begin(c.word), std::end(c.word), data.begin() + 0x2FC);
    EXPECT_EQ(crpOf(data), c.level);
    EXPECT_EQ(crpPattern(c.level), c.pattern);
    EXPECT_STREQ(crpName(c.level), c.name);
    // Flips the lowest bit, turning 0x12345678 into 0x12345679. The match has to be exact, since a
    // near miss must not be reported as protection.
    data[0x2FC] ^= 1;
    EXPECT_EQ(crpOf(data), crpLevel::none);
  }
  // Here the filler bytes stand at 0x2FC and match no pattern. For crpLevel::none the pattern is 0
  // and the name is a real string, so it can be printed without a check.
  EXPECT_EQ(crpOf(program(0x300)), crpLevel::none);
  EXPECT_EQ(crpPattern(crpLevel::none), 0u);
  EXPECT_STREQ(crpName(crpLevel::none), "none");
}
