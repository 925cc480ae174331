/*
 * Checks the ELF reader against small files built in memory by elfFile, both ones it must accept
 * and ones it must refuse. Each test walks a table: a row's bytes go through readElf, and the
 * chunks or the error text are compared exactly. Every row also goes through elfNotForArm, which
 * must give an empty string unless the file itself is of the wrong kind for ARM.
 */
#include "image/elf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/fixtures.h"

using namespace fixture;

namespace {

struct chunkWant {
  uint64_t addr;
  bytes data;
  std::string what;
};

// Works on its own copy, so one good file can serve many rows; at() throws if the offset lies
// outside the file.
bytes with(bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}

bytes cut(bytes b, size_t size) {
  b.resize(size);
  return b;
}

}  // namespace

// What goes into flash is each loaded segment's file bytes at its load address: .data
// runs in RAM but is loaded after the code; .bss has no bytes; other segments load nothing.
TEST(readElf, takesTheLoadedBytesAtTheirLoadAddresses) {
  const bytes code = program(0xC4);
  const bytes data = {1, 2, 3, 4};
  struct goodCase {
    const char* what;
    bytes file;
    std::vector<chunkWant> chunks;
  };
  // The code is 0xC4 bytes loaded at 0, so .data loads at 0xC4, right behind it. Segment names
  // count every program header, loaded or not: with a note first, the code is "segment 1".
  const goodCase cases[] = {
      {"code alone", elfFile({{1, code, 0, 0, 0}}), {{0, code, "segment 0"}}},
      {"code, .data run in RAM but loaded after the code, .bss",
       elfFile({{1, code, 0, 0, 0},
                {1, data, 0x10000000, 0xC4, 0},
                {1, {}, 0x10000004, 0x10000004, 0x40}}),
       {{0, code, "segment 0"}, {0xC4, data, "segment 1"}}},
      {"a note and the stack load nothing",
       elfFile({{4, {9, 9, 9, 9}, 0, 0, 0}, {1, code, 0, 0, 0}, {0x6474E551, {}, 0, 0, 0}}),
       {{0, code, "segment 1"}}},
  };
  for (const goodCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<imageChunk> got;
    std::string err;
    ASSERT_TRUE(readElf(c.file, got, err)) << err;
    // Stops here on a mismatch, since the loop below indexes c.chunks by got's size.
    ASSERT_EQ(got.size(), c.chunks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].addr, c.chunks[i].addr);
      EXPECT_EQ(got[i].bytes, c.chunks[i].data);
      EXPECT_EQ(got[i].what, c.chunks[i].what);
    }
    EXPECT_EQ(elfNotForArm(c.file), "");
  }
}

TEST(readElf, refusesAFileThatIsNoArmProgram) {
  // 148 bytes in all: a 52-byte header, one 32-byte program header and 64 bytes of program.
  // Cutting at 70 therefore lands inside the program header, which ends at 84, and dropping one
  // byte leaves 147.
  const bytes good = elfFile({{1, program(64), 0, 0, 0}});
  bytes object = good;
  put16(object, 16, 1);  // ET_REL
  bytes noHeaders = good;
  put16(noHeaders, 44, 0);
  bytes smallHeaders = good;
  put16(smallHeaders, 42, 16);
  struct badCase {
    const char* what;
    bytes file;
    std::string err;
    bool foreign;  // elfNotForArm says so too
  };
  const badCase cases[] = {
      {"64-bit", with(good, 4, 2), "it is 64-bit", true},
      {"big-endian", with(good, 5, 2), "it is big-endian", true},
      {"for x86-64", with(good, 18, 62), "it is for x86-64 (machine 62), not ARM", true},
      {"for a machine without a name here", with(good, 18, 99),
       "it is for machine 99, not ARM (40)", true},
      {"shorter than its header", cut(good, 40),
       "it is cut short: 40 bytes, where its header alone takes 52", true},
      {"an object file", object, "it is an object file (.o), not a linked program", false},
      {"no program headers", noHeaders,
       "it has no program headers, so nothing in it says what goes where", false},
      {"program headers too small", smallHeaders,
       "its program headers are 16 bytes each, where an ELF32 one takes 32", false},
      {"cut inside the program headers", cut(good, 70),
       "it is cut short: its 1 program headers end past its 70 bytes", false},
      {"cut inside a segment", cut(good, good.size() - 1),
       "it is cut short: segment 0's 64 bytes end past its 147 bytes", false},
      {"nothing loaded", elfFile({{1, {}, 0, 0, 16}}),
       "it has no loadable segment with bytes in the file", false},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<imageChunk> got;
    std::string err;
    EXPECT_TRUE(isElf(c.file));
    EXPECT_FALSE(readElf(c.file, got, err));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(elfNotForArm(c.file), c.foreign ? c.err : "");
  }
  EXPECT_FALSE(isElf(program(64)));
  // The literal is split because a hex escape takes every hex digit after it, and E is one. These
  // three bytes stop short of the four-byte ELF magic.
  EXPECT_FALSE(
      isElf(text("\x7F"
                 "EL")));
}
