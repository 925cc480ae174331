// The board test's verdicts: from flash810's log, the flash read back and the boot check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "probe/board.h"

namespace {

using ::testing::HasSubstr;
using result = verdict::result;

// A log as flash810 writes it: each turn a send: line and its recv: lines.
struct said {
  // Held without its line end; logOf adds the <CR><LF>.
  std::string sent;
  // Empty when the chip gave no answer: the log then has a send: line with no recv: after it.
  std::vector<std::string> heard;
};

// Builds the log text from the turns. "?" is the one command logged without <CR><LF>, and
// `between` goes in after each turn, so it must be empty or end in a newline to keep the log line
// by line.
std::string logOf(const std::vector<said>& turns, const std::string& between = "") {
  std::string log = "2026/12/16 20:36:32 binfile: image.bin, size: 256 bytes\n";
  for (const said& t : turns) {
    log += "2026/12/16 20:36:32 send: " + t.sent + (t.sent == "?" ? "" : "<CR><LF>") + "\n";
    for (const std::string& h : t.heard) {
      log += "2026/12/16 20:36:32 recv: " + h + "<CR><LF>[" + h + "]\n";
    }
    log += between;
  }
  return log + "2026/12/16 20:36:33 done!\n";
}

// The chip still echoes here, so each line sent after "?" is heard again before its answer. "A 0"
// ends that, which is why the turns from writes() hold status lines only.
const std::vector<said> freshStart = {
    {"?", {"Synchronized"}},
    {"Synchronized", {"Synchronized", "OK"}},
    {"12000", {"12000", "OK"}},
    {"A 0", {"A 0", "0"}},
};
// No answer to "?", then two "J" turns answered by a status alone and by a status with the part
// id: the dialogue with a chip that was already synchronized.
const std::vector<said> resyncStart = {{"?", {}}, {"J", {"1"}}, {"J", {"0", "33024"}}};

// The turns that write and verify blocks first..last (64 bytes each) in sector 0 or up.
std::vector<said> writes(uint32_t size, const std::string& skip = "", const std::string& code = "0") {
  // The first unlock code is answered 16 and the second 0; a correct run contains this one
  // non-zero status.
  std::vector<said> t = {{"U 31705", {"16"}}, {"U 23130", {"0"}}};
  // One prepare and erase pair per 1024-byte sector begun: 256 bytes give sector 0 only, 4096
  // bytes give sectors 0 to 3.
  for (uint32_t s = 0; s * 1024 < size; ++s) {
    t.push_back({"P " + std::to_string(s) + " " + std::to_string(s), {"0"}});
    t.push_back({"E " + std::to_string(s) + " " + std::to_string(s), {"0"}});
  }
  for (uint32_t a = 0; a < size; a += 64) {
    const std::string c = "C " + std::to_string(a) + " 268436224 64";
    t.push_back({"W 268436224 64", {"0"}});
    t.push_back({"P 0 0", {"0"}});
    // `skip` must match a whole command to leave it out, and the default "" matches none. `code`
    // replaces the status of the copy to address 64 alone.
    if (c != skip) t.push_back({c, {c == "C 64 268436224 64" ? code : "0"}});
  }
  // Read-backs follow after all the copies, one per block: 256 bytes give addresses 0, 64, 128 and
  // 192.
  for (uint32_t a = 0; a < size; a += 64) {
    const std::string r = "R " + std::to_string(a) + " 64";
    if (r != skip) t.push_back({r, {"0"}});
  }
  return t;
}

// Takes `a` by value, so the shared freshStart and resyncStart stay unchanged.
std::vector<said> joined(std::vector<said> a, const std::vector<said>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Goes through the log text rather than filling runFacts by hand, so the verdict tests depend on
// the parsing as well.
runFacts factsOfTurns(const std::vector<said>& turns) { return factsOf(readLog(logOf(turns))); }

TEST(boardImage, bootsLoopsAndDiffersOnlyInItsPattern) {
  for (const size_t size : {256u, 4096u}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> a = testImage(size, 1);
    const std::vector<uint8_t> b = testImage(size, 2);
    // Fatal, because the fixed offsets read below would lie outside a shorter image.
    ASSERT_EQ(a.size(), size);
    EXPECT_EQ(vectorSum(a), 0u) << "the boot ROM accepts it";
    EXPECT_EQ(crpOf(a), crpLevel::none);
    EXPECT_EQ(a[4], 0x21) << "the reset handler at 0x20, Thumb";
    EXPECT_EQ(a[0x20], 0xFE);
    // The bytes FE E7 are the little-endian halfword 0xE7FE, a Thumb branch to itself.
    EXPECT_EQ(a[0x21], 0xE7) << "b . at the reset handler";
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 0xC0, b.begin())) << "one vector table";
    EXPECT_FALSE(std::equal(a.begin() + 0xC0, a.end(), b.begin() + 0xC0)) << "the seed shows";
    // The 256-byte image ends before 0x2FC, so only the 4096-byte one has this word to check. The
    // AND is 0xFF only if all four bytes are.
    if (size > 0x2FC) {
      EXPECT_EQ(a[0x2FC] & a[0x2FD] & a[0x2FE] & a[0x2FF], 0xFF) << "no code read protection";
    }
  }
}

TEST(boardLog, readsTheDialogueNotTheExplanations) {
  // An explanatory line between the turns changes nothing: only send: and recv: count.
  const std::string note = "2026/12/16 20:36:32 verify: flash 0x00-0x3F cannot be read back\n";
  const std::vector<said> turns = joined(freshStart, writes(256));
  const runFacts withNotes = factsOf(readLog(logOf(turns, note)));
  const runFacts plain = factsOfTurns(turns);
  EXPECT_EQ(withNotes.turns, plain.turns);
  EXPECT_EQ(plain.start, runFacts::handshake::fresh);
  // Erased sectors are listed by number, copied and read-back blocks by byte address.
  EXPECT_EQ(plain.erased, std::vector<uint32_t>{0});
  EXPECT_EQ(plain.copied, (std::vector<uint32_t>{0, 64, 128, 192}));
  EXPECT_EQ(plain.readBack, (std::vector<uint32_t>{0, 64, 128, 192}));
  EXPECT_TRUE(plain.refused.empty()) << plain.refused << ": U 31705's 16 is asked for";
  EXPECT_EQ(plain.turns, turns.size());
  EXPECT_EQ(factsOfTurns(joined(resyncStart, writes(256))).start, runFacts::handshake::resync);
  // "?" unanswered and nothing proving a synchronized chip: no handshake.
  EXPECT_EQ(factsOfTurns({{"?", {}}, {"J", {}}}).start, runFacts::handshake::none);
  // The bytes: 1 for "?", each line with CR LF, W's data out and R's data in.
  const runFacts small = factsOfTurns({{"?", {"Synchronized"}}, {"W 268436224 64", {"0"}}, {"R 0 64", {"0"}}});
  // "W 268436224 64" is 14 characters plus CR LF, so 16, and "R 0 64" is 8. Heard are
  // "Synchronized" with CR LF, 14, and two "0" lines of 3 each.
  EXPECT_EQ(small.sentBytes, 1u + 16 + 64 + 8);
  EXPECT_EQ(small.heardBytes, 14u + 3 + 3 + 64);
}

TEST(boardVerdicts, aRunPassesOnlyWhenTheDialogueDidEverything) {
  struct runCase {
    std::string name;
    int status;
    std::vector<said> turns;
    runFacts::handshake expected;
    result want;
    std::string why;
  };
  // The faulty runs come from writes() with one command skipped or one copy answered 9; the
  // skipped addresses 128 and 192 appear in the reasons as 0x80 and 0xC0.
  const runCase cases[] = {
      {"fresh, all done", 0, joined(freshStart, writes(256)), runFacts::handshake::fresh,
       result::pass, "every one of the 4 blocks"},
      {"whole flash after a resync", 0, joined(resyncStart, writes(4096)),
       runFacts::handshake::resync, result::pass, "4 sector(s) erased"},
      {"exit status 1", 1, joined(freshStart, writes(256)), runFacts::handshake::fresh,
       result::fail, "status 1"},
      {"resynchronized where a fresh chip was due", 0, joined(resyncStart, writes(256)),
       runFacts::handshake::fresh, result::fail, "expected a fresh chip"},
      {"a copy refused, status 0 all the same", 0,
       joined(freshStart, writes(256, "", "9")), runFacts::handshake::fresh, result::fail,
       "\"C 64 268436224 64\" answered \"9\""},
      {"a block never read back", 0, joined(freshStart, writes(256, "R 128 64")),
       runFacts::handshake::fresh, result::fail, "0x80 was never read back"},
      {"a block never copied", 0, joined(freshStart, writes(256, "C 192 268436224 64")),
       runFacts::handshake::fresh, result::fail, "0xC0 was never copied"},
      {"no sector erased", 0, joined(freshStart, {{"C 0 268436224 64", {"0"}}}),
       runFacts::handshake::fresh, result::fail, "never erased"},
  };
  for (const runCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The image size is taken from the case's name: a case whose turns cover 4096 bytes must have
    // "whole" in its name, or it is judged as a 256-byte run.
    const size_t size = c.name.find("whole") != std::string::npos ? 4096 : 256;
    const verdict v = judgeRun(c.status, factsOfTurns(c.turns), c.expected, size);
    EXPECT_EQ(v.is, c.want) << v.why;
    EXPECT_THAT(v.why, HasSubstr(c.why));
  }
}

TEST(boardVerdicts, theFlashIsComparedByteForByteExceptWhereTheBootRomShows) {
  const std::vector<uint8_t> image = testImage(4096, 3);
  // What a chip that re-maps 0-63 shows there: its stack pointer, then boot ROM handlers.
  std::vector<uint8_t> bootRom(64, 0);
  const uint8_t rom[] = {0x00, 0x04, 0x00, 0x10, 0xC1, 0x00, 0xFF, 0x1F};
  // Little-endian, these are the words 0x10000400 and 0x1FFF00C1; the image's own reset vector is
  // 0x21. The other 56 bytes stay zero.
  std::copy(std::begin(rom), std::end(rom), bootRom.begin());
  struct flashCase {
    std::string name;
    std::vector<uint8_t> read;
    result want;
    bool hidden;
    std::string why;
  };
  // Changes one byte in a copy of the image. The value must differ from the byte already there to
  // make a fault, which image[at] ^ 1 guarantees.
  auto with = [&image](size_t at, uint8_t v) {
    std::vector<uint8_t> r = image;
    r[at] = v;
    return r;
  };
  // Overwrites the first 64 bytes of its own copy, so it can be applied on top of with() and
  // leaves a fault at byte 2000 in place.
  auto remapped = [&bootRom](std::vector<uint8_t> r) {
    std::copy(bootRom.begin(), bootRom.end(), r.begin());
    return r;
  };
  std::vector<uint8_t> longer = image;
  // The 4096 bytes added after the image are 0xFF and must not count as differences.
  longer.resize(8192, 0xFF);
  const flashCase cases[] = {
      {"equal", image, result::pass, false, "bytes 0x0-0xFFF read back equal"},
      {"a longer read (the whole flash)", longer, result::pass, false, "equal"},
      {"byte 2000 off", with(2000, image[2000] ^ 1), result::fail, false,
       "flash byte 0x7D0 reads"},
      {"byte 16 off, 0-63 readable", with(16, image[16] ^ 1), result::fail, false,
       "flash byte 0x10 reads"},
      {"0-63 show the boot ROM", remapped(image), result::pass, true,
       "only the boot check proves them"},
      {"0-63 show the boot ROM, byte 2000 off", remapped(with(2000, 0)), result::fail, true,
       "0x7D0"},
      {"cut short", std::vector<uint8_t>(image.begin(), image.begin() + 1024), result::fail,
       false, "only 1024 bytes"},
  };
  for (const flashCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by judgeFlash and started afresh for each case, so one case's result cannot carry over
    // to the next.
    bool hidden = false;
    const verdict v = judgeFlash(image, c.read, hidden);
    EXPECT_EQ(v.is, c.want) << v.why;
    EXPECT_EQ(hidden, c.hidden);
    EXPECT_THAT(v.why, HasSubstr(c.why));
  }
  EXPECT_FALSE(showsBootRom(image)) << "the test image's reset vector is in flash";
}

TEST(boardVerdicts, theBootCheckPassesOnSilenceOnly) {
  struct bootCase {
    std::string answer;
    result want;
    std::string why;
  };
  // The test image only loops at its reset handler and sends nothing, so silence means it runs.
  // "Synchronized" is the boot ROM's own answer, and other bytes fit neither.
  const bootCase cases[] = {
      {"", result::pass, "started the image"},
      {"Synchronized\r\n", result::fail, "did not accept the image"},
      {"\x01\xF8", result::fail, "neither silence"},
  };
  for (const bootCase& c : cases) {
    SCOPED_TRACE(c.answer);
    const verdict v = judgeBoot(c.answer);
    EXPECT_EQ(v.is, c.want) << v.why;
    EXPECT_THAT(v.why, HasSubstr(c.why));
  }
}

}  // namespace
