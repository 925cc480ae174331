/*
 * Runs readSrec over S-record texts held in memory and checks what it reads or how it refuses.
 * Good texts are built mostly with the fixtures' record writers, then compared chunk by chunk
 * along with the tidy flag. Broken ones are spliced from a few valid records and hand-written
 * lines, and the whole error message must match, so rewording a message in the reader means
 * changing it here too.
 */
#include "image/srec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/fixtures.h"

using namespace fixture;

namespace {

struct chunkWant {
  // Expected chunks stand in file order, one per data record: the S3 case keeps 0x10000 ahead of
  // 0x20. The end record's address, 0xC1 there, yields no chunk.
  uint64_t addr;
  bytes data;
  // The source line, counted from 1 with blank and header lines included.
  std::string what;
};

// Each value depends on its absolute index, so range(16, 20) equals the last four bytes of
// range(0, 20), and a chunk cut at the wrong place shows up.
bytes range(size_t from, size_t to) {
  bytes b;
  for (size_t i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
  return b;
}

void expectChunks(const std::vector<imageChunk>& got, const std::vector<chunkWant>& want) {
  // A failed ASSERT leaves only this helper: it keeps the loop from indexing past the shorter
  // vector, while the caller goes on to check tidy.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].addr, want[i].addr);
    EXPECT_EQ(got[i].bytes, want[i].data);
    EXPECT_EQ(got[i].what, want[i].what);
  }
}

std::string line(char type, uint32_t addr, const bytes& data) {
  return srecRecord(type, addr, data) + "\n";
}

}  // namespace

TEST(readSrec, takesEveryRecordTypeAndLineEnd) {
  const bytes p = range(0, 20);
  struct goodCase {
    const char* what;
    std::string text;
    std::vector<chunkWant> chunks;
    // Stays true for CR line ends, lower-case digits, a missing header or no final line end; only
    // the blank lines and blanks around records clear it.
    bool tidy;
  };
  const std::vector<chunkWant> asWritten = {{0, range(0, 16), "line 2"},
                                            {16, range(16, 20), "line 3"}};
  const goodCase cases[] = {
      {"as objcopy writes it: S0, S1, S9", srecFile(p), asWritten, true},
      {"CR LF", srecFile(p, 0, "\r\n"), asWritten, true},
      {"CR alone", srecFile(p, 0, "\r"), asWritten, true},
      {"24-bit addresses, a count, S8",
       line('2', 0x012345, {1, 2}) + line('5', 1, {}) + line('8', 0, {}),
       {{0x012345, {1, 2}, "line 1"}},
       true},
      {"32-bit addresses, a 24-bit count, S7, no header",
       line('3', 0x00010000, {9}) + line('3', 0x20, {8}) + line('6', 2, {}) + line('7', 0xC1, {}),
       {{0x10000, {9}, "line 1"}, {0x20, {8}, "line 2"}},
       true},
      {"lower-case digits, no line end at the end",
       "S1040010aa41\nS9030000fc",
       {{0x10, {0xAA}, "line 1"}},
       true},
      {"blank lines and blanks around records: read, but not tidy",
       "\n" + srecRecord('1', 0, {5}) + "  \n\n\t" + srecRecord('9', 0, {}) + "\n",
       {{0, {5}, "line 2"}},
       false},
  };
  for (const goodCase& c : cases) {
    SCOPED_TRACE(c.what);
    srecReading r;
    std::string err;
    ASSERT_TRUE(readSrec(c.text, r, err)) << err;
    expectChunks(r.chunks, c.chunks);
    EXPECT_EQ(r.tidy, c.tidy);
  }
}

TEST(readSrec, refusesABrokenFileNamingTheLine) {
  const std::string head = line('0', 0, text("app"));
  const std::string one = line('1', 0, range(0, 4));  // S1070000030A1118C2
  const std::string end = line('9', 0, {});           // S9030000FC
  struct badCase {
    const char* what;
    std::string text;
    std::string err;
  };
  // Worked example for the first case: count 0x07 covers two address bytes, four data bytes and
  // the checksum, so 14 digits plus the count's own two make 16; the eight characters kept leave 6
  // after S1. Columns count from 1 at the S.
  const badCase cases[] = {
      {"cut short inside a record", head + one.substr(0, 8),
       "line 2 is not a valid record (its byte count 0x07 needs 16 hex digits after S1, it has "
       "6): \"S1070000\""},
      {"cut short after a record", head + one,
       "no end record (S7, S8 or S9) after line 2, the last: the file is cut short"},
      {"a bad checksum", head + "S1070000030A1118C3\n" + end,
       "line 2 is not a valid record (its checksum is 0xC3, but its bytes need 0xC2): "
       "\"S1070000030A1118C3\""},
      {"a comment line", "; app\n" + one + end,
       "line 1 is not a valid record (a record starts with S and a digit): \"; app\""},
      {"an odd count of digits", head + "S107000\n" + end,
       "line 2 is not a valid record (it has an odd number of hex digits (5)): \"S107000\""},
      {"a character that is no hex digit", "S1070000030A11X8C2\n" + end,
       "line 1 is not a valid record ('X' in column 15 is not a hex digit): "
       "\"S1070000030A11X8C2\""},
      {"the reserved S4", "S4030000FC\n" + end,
       "line 1 is not a valid record (S4 is a reserved record type): \"S4030000FC\""},
      {"no byte count", "S1\n" + end,
       "line 1 is not a valid record (it has no byte count): \"S1\""},
      {"a count too small for the address", "S3030000FC\n" + end,
       "line 1 is not a valid record (an S3 record needs a 4-byte address and a checksum, its "
       "count is 0x03): \"S3030000FC\""},
      {"a count record that misses a data record", one + one + line('5', 1, {}) + end,
       "line 3 is not a valid record (S5 counts 1 data records, but 2 came before it: some are "
       "missing): \"S5030001FB\""},
      {"an end record with data", one + line('9', 0, {7}),
       "line 2 is not a valid record (an S9 record has no data, this one has 1 bytes): "
       "\"S904000007F4\""},
      {"a record after the end", one + end + one,
       "line 3 comes after the end record on line 2: \"S1070000030A1118C2\""},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.what);
    srecReading r;
    std::string err;
    EXPECT_FALSE(readSrec(c.text, r, err));
    EXPECT_EQ(err, c.err);
  }
}
