/*
 * Runs readIntelHex on HEX text and checks either the chunks it returns or the exact error line. A
 * chunk stands for the data of one record, with its full address and the number of its line;
 * chunks come in file order and are not joined or sorted at this level. A second result, tidy,
 * tells whether the text was free of extra blanks and blank lines. In the refusal rows the text is
 * wrong in one place, and the error must name that place.
 */
#include "image/ihex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/fixtures.h"

using namespace fixture;

namespace {

// What a reading holds: each chunk's address, bytes and name.
struct chunkWant {
  uint64_t addr;
  bytes data;
  std::string what;
};

// The value depends on the index alone, so range(16, 32) equals bytes 16-31 of range(0, 40) and a
// row can name its slice directly. The first values are 03 0A 11, which is what the quoted lines
// in the error texts show; at i = 37 the sum is 262 and wraps to 6.
bytes range(size_t from, size_t to) {
  bytes b;
  for (size_t i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
  return b;
}

// Order counts: chunks are expected as the records stand in the file, even when a later one has a
// lower address. The size check leaves the helper first, so want[i] stays in range.
void expectChunks(const std::vector<imageChunk>& got, const std::vector<chunkWant>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].addr, want[i].addr);
    EXPECT_EQ(got[i].bytes, want[i].data);
    EXPECT_EQ(got[i].what, want[i].what);
  }
}

}  // namespace

TEST(readIntelHex, takesEveryRecordTypeAndLineEnd) {
  // 40 bytes make two full records of 16 and a last one of 8, hence three chunks in the line-end
  // rows.
  const bytes p = range(0, 40);
  const auto rec = [](unsigned type, unsigned addr, const bytes& data) {
    return hexRecord(type, addr, data) + "\n";
  };
  const std::string end = ":00000001FF\n";
  struct goodCase {
    const char* what;
    std::string text;
    std::vector<chunkWant> chunks;
    // False when the text is readable but has blanks or blank lines that a strict converter may
    // not take. The kind of line end has no effect on it.
    bool tidy;
  };
  const goodCase cases[] = {
      {"as objcopy writes it",
       hexFile(p),
       {{0, range(0, 16), "line 1"}, {16, range(16, 32), "line 2"}, {32, range(32, 40), "line 3"}},
       true},
      {"CR LF",
       hexFile(p, 0, "\r\n"),
       {{0, range(0, 16), "line 1"}, {16, range(16, 32), "line 2"}, {32, range(32, 40), "line 3"}},
       true},
      {"CR alone",
       hexFile(p, 0, "\r"),
       {{0, range(0, 16), "line 1"}, {16, range(16, 32), "line 2"}, {32, range(32, 40), "line 3"}},
       true},
      {"no line end after the end record, lower-case digits",
       ":020010000a0bd9\n:00000001ff",
       {{0x10, {0x0A, 0x0B}, "line 1"}},
       true},
      {"extended linear address: data at 64 KB and up",
       rec(4, 0, {0x00, 0x01}) + rec(0, 0x20, {1, 2, 3}) + rec(4, 0, {0, 0}) + rec(0, 0, {4}) + end,
       {{0x10020, {1, 2, 3}, "line 2"}, {0, {4}, "line 4"}},
       true},
      {"extended segment address: base times 16, wrapping within 64 KB",
       rec(2, 0, {0x10, 0x00}) + rec(0, 0xFFFE, {1, 2, 3, 4}) + end,
       {{0x1FFFE, {1, 2}, "line 2"}, {0x10000, {3, 4}, "line 2"}},
       true},
      {"start addresses are taken and ignored, as is a data record with no data",
       rec(5, 0, {0, 0, 0, 0xC1}) + rec(3, 0, {0, 0, 0, 0xC1}) + rec(0, 8, {}) + rec(0, 8, {9}) +
           end,
       {{8, {9}, "line 4"}},
       true},
      {"blank lines and blanks around records: read, but not tidy",
       "\n  " + hexRecord(0, 0, {7}) + " \t\n\n" + end + "\n",
       {{0, {7}, "line 2"}},
       false},
  };
  for (const goodCase& c : cases) {
    SCOPED_TRACE(c.what);
    hexReading r;
    std::string err;
    ASSERT_TRUE(readIntelHex(c.text, r, err)) << err;
    expectChunks(r.chunks, c.chunks);
    EXPECT_EQ(r.tidy, c.tidy);
  }
}

// Each fault is named with its line, and the line is quoted.
TEST(readIntelHex, refusesABrokenFileNamingTheLine) {
  const std::string one = hexRecord(0, 0, range(0, 16)) + "\n";
  const std::string end = ":00000001FF\n";
  struct badCase {
    const char* what;
    std::string text;
    std::string err;
  };
  // The digits needed follow from the count byte: 0x10 data bytes plus count, two address bytes,
  // type and checksum are 21 bytes, or 42 digits. With no data that leaves 5 bytes, hence the
  // minimum of 10. The checksum makes the bytes sum to 0 modulo 256: 01 + 07 is 08, so F8 is
  // needed. Columns count from 1 with the colon as the first, and a quoted line is cut after 40
  // characters.
  const badCase cases[] = {
      {"cut short inside a record", one + one.substr(0, 15),
       "line 2 is not a valid record (its byte count 0x10 needs 42 hex digits after the colon, it "
       "has 14): \":10000000030A11\""},
      {"cut short after a record", one + one,
       "no end record (:00000001FF) after line 2, the last: the file is cut short"},
      {"cut to an odd count", one.substr(0, 8) + "\n" + end,
       "line 1 is not a valid record (it has an odd number of hex digits (7)): \":1000000\""},
      {"a bad record checksum", ":0100000007F9\n" + end,
       "line 1 is not a valid record (its checksum is 0xF9, but its bytes need 0xF8): "
       "\":0100000007F9\""},
      {"a comment line", "# app 1.2\n" + one + end,
       "line 1 is not a valid record (a record starts with ':'): \"# app 1.2\""},
      {"a character that is no hex digit", one + ":01000000G7F8\n" + end,
       "line 2 is not a valid record ('G' in column 10 is not a hex digit): \":01000000G7F8\""},
      {"a NUL inside", one + std::string(":0100\0", 6) + "\n" + end,
       "line 2 is not a valid record (byte 0x00 in column 6 is not a hex digit): "
       "\":0100\\x00\""},
      {"too short for a record", ":0000\n" + end,
       "line 1 is not a valid record (4 hex digits are too few for a record (the shortest has "
       "10)): \":0000\""},
      {"an unknown record type", ":00000006FA\n" + end,
       "line 1 is not a valid record (record type 0x06 is no Intel HEX record): \":00000006FA\""},
      {"an end record with data", hexRecord(1, 0, {0}) + "\n",
       "line 1 is not a valid record (an end record (01) has 1 data bytes, not 0): "
       "\":0100000100FE\""},
      {"a linear address of three bytes", hexRecord(4, 0, {0, 0, 1}) + "\n" + end,
       "line 1 is not a valid record (an extended linear address record (04) has 3 data bytes, "
       "not 2): \":03000004000001F8\""},
      {"a start address of two bytes", hexRecord(5, 0, {0, 1}) + "\n" + end,
       "line 1 is not a valid record (a start linear address record (05) has 2 data bytes, not "
       "4): \":0200000500"
       "01F8\""},
      {"a record after the end", one + end + one,
       "line 3 comes after the end record on line 2: \":10000000030A11181F262D343B424950575E656"
       "...\""},
      {"nothing but blank lines", "\n \n", "no record in it"},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.what);
    hexReading r;
    std::string err;
    EXPECT_FALSE(readIntelHex(c.text, r, err));
    // The whole text is compared, so which fault is reported first matters: a cut line, for
    // example, must be refused for its length and not for its checksum.
    EXPECT_EQ(err, c.err);
  }
}
