#include "isp/fast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strfmt.h"
#include "fakes/fake_port.h"
#include "image/hexwrite.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Bytes that are never 0xFF, different at every address.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed) % 255);
  return v;
}

flashImage imageAt(uint32_t base, std::vector<uint8_t> bytes) {
  flashImage img;
  img.format = "raw binary";
  img.base = base;
  img.bytes = std::move(bytes);
  img.segments = {{base, static_cast<uint32_t>(img.bytes.size()), "file"}};
  return img;
}

std::string planText(const std::vector<flashBlock>& plan) {
  std::string out;
  for (const flashBlock& b : plan) out += strfmt("%u+%u ", b.addr, b.size);
  return out;
}

// Just enough boot ROM for the write path: status 0 for every line (with the line's echo
// while echo is on), W's data taken in (and echoed), M answered from `compareAnswer`.
struct scriptedChip {
  bool echo = true;
  size_t dataLeft = 0;
  std::vector<std::string> lines;
  std::vector<std::string> data;
  std::map<std::string, std::string> answers;  // a line's whole answer instead of "0"
  std::string operator()(const std::string& w) {
    if (dataLeft > 0) {
      dataLeft -= w.size();
      data.push_back(w);
      return echo ? w : "";
    }
    const std::string line = w.substr(0, w.size() - 2);
    lines.push_back(line);
    std::string answer = echo ? w : "";
    if (line == "A 1") echo = true;
    if (line == "A 0") echo = false;
    if (line.rfind("W ", 0) == 0) dataLeft = std::stoul(line.substr(line.rfind(' ') + 1));
    const auto it = answers.find(line);
    return answer + (it != answers.end() ? it->second : "0\r\n");
  }
};

}  // namespace

TEST(stagingBlock, theLargestCopyTheRamHoldsAbove0x10000300) {
  EXPECT_EQ(stagingBlock(1024), 256u);   // LPC810: 0x10000300-0x100003FF
  EXPECT_EQ(stagingBlock(2048), 1024u);  // LPC811
  EXPECT_EQ(stagingBlock(4096), 1024u);
  EXPECT_EQ(stagingBlock(8192), 1024u);
  EXPECT_EQ(stagingBlock(512), 0u);  // no room at all
}

TEST(planBlocks, table) {
  std::vector<uint8_t> sparse(3000, 0xFF);  // data in sectors 0 and 2 only, sector 1 all 0xFF
  sparse[5] = 0;
  sparse[2100] = 0;
  std::vector<uint8_t> holes = pattern(1024);
  std::fill(holes.begin() + 256, holes.begin() + 768, 0xFF);  // two 256-byte blocks of 0xFF
  struct planCase {
    const char* what;
    flashImage image;
    uint32_t maxBlock;
    std::string plan;
  };
  const planCase cases[] = {
      {"4 KB at 0, 256-byte staging", imageAt(0, pattern(4096)), 256,
       "0+256 256+256 512+256 768+256 1024+256 1280+256 1536+256 1792+256 2048+256 2304+256 "
       "2560+256 2816+256 3072+256 3328+256 3584+256 3840+256 "},
      {"4 KB at 0, 1 KB staging", imageAt(0, pattern(4096)), 1024,
       "0+1024 1024+1024 2048+1024 3072+1024 "},
      {"100 bytes: one copy of 128, its tail the 0xFF of the erase", imageAt(0, pattern(100)), 1024,
       "0+128 "},
      {"1100 bytes: a sector, then what is left of the next", imageAt(0, pattern(1100)), 1024,
       "0+1024 1024+128 "},
      {"at 0x500, 200 bytes: from its page, no sector crossed", imageAt(0x500, pattern(200)), 1024,
       "1280+256 "},
      {"at 0x3C0, 128 bytes: split at the sector end", imageAt(0x3C0, pattern(128)), 1024,
       "960+64 1024+64 "},
      {"at 0x380 to 0x7FF with 256-byte staging", imageAt(0x380, pattern(0x480)), 256,
       "896+128 1024+256 1280+256 1536+256 1792+256 "},
      {"pages of 0xFF at both ends of a sector left out", imageAt(0, sparse), 1024,
       "0+64 2048+64 "},
      {"blocks of 0xFF inside a sector left out", imageAt(0, holes), 256, "0+256 768+256 "},
      {"all 0xFF: nothing to copy", imageAt(0, std::vector<uint8_t>(2048, 0xFF)), 1024, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(planText(planBlocks(c.image, c.maxBlock)), c.plan);
  }
}

// The whole write of an image at a non-zero base, on parts with 1 KB and 4 KB of RAM: one
// P/E pair for its sectors, then per block W, P, C and M (the echo on from the handshake).
TEST(fastLoad, commandsForAnImageAtANonZeroBase) {
  struct loadCase {
    uint32_t partId;
    std::vector<std::string> lines;
  };
  const loadCase cases[] = {
      {0x8100,  // LPC810: 1 KB RAM, 256-byte blocks
       {"P 1 2",
        "E 1 2",
        "W 268436224 256",
        "P 1 1",
        "C 1152 268436224 256",
        "M 1152 268436224 256",
        "W 268436224 256",
        "P 1 1",
        "C 1408 268436224 256",
        "M 1408 268436224 256",
        "W 268436224 256",
        "P 1 1",
        "C 1664 268436224 256",
        "M 1664 268436224 256",
        "W 268436224 128",
        "P 1 1",
        "C 1920 268436224 128",
        "M 1920 268436224 128",
        "W 268436224 64",
        "P 2 2",
        "C 2048 268436224 64",
        "M 2048 268436224 64"}},
      {0x8122,  // LPC812: 4 KB RAM, up to 1 KB blocks
       {"P 1 2", "E 1 2", "W 268436224 512", "P 1 1", "C 1152 268436224 512",
        "M 1152 268436224 512", "W 268436224 256", "P 1 1", "C 1664 268436224 256",
        "M 1664 268436224 256", "W 268436224 128", "P 1 1", "C 1920 268436224 128",
        "M 1920 268436224 128", "W 268436224 64", "P 2 2", "C 2048 268436224 64",
        "M 2048 268436224 64"}},
  };
  // 0x480 to 0x880 (1024 bytes), its last 64 bytes 0xFF: left out.
  std::vector<uint8_t> bytes = pattern(1024);
  std::fill(bytes.end() - 64, bytes.end(), 0xFF);
  const flashImage img = imageAt(0x480, bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(strfmt("part id 0x%x", c.partId));
    fakeTarget f;
    scriptedChip chip;
    f.fake->onWrite = [&chip](const std::string& w) { return chip(w); };
    chipLink link{f.t, true};
    progressLine progress(false);
    const loaded r = fastLoad(link, img, factsFor(c.partId), loadCheck::echoAndCompare, progress);
    EXPECT_THAT(chip.lines, ElementsAreArray(c.lines));
    ASSERT_EQ(r.erased.size(), 1u);
    EXPECT_EQ(r.erased[0].first, 1u);
    EXPECT_EQ(r.erased[0].last, 2u);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.notCompared, "");
    // What was staged is the image, 0xFF where it has no bytes.
    std::string staged;
    for (const std::string& d : chip.data) staged += d;
    std::vector<uint8_t> want = imageBytes(img, 0x480, 1024 - 64);
    EXPECT_EQ(staged, std::string(want.begin(), want.end()));
  }
}

TEST(fastLoad, echoTurnedOnForItsCheckAndOffWithoutOne) {
  for (const loadCheck check : {loadCheck::echoAndCompare, loadCheck::none}) {
    SCOPED_TRACE(check == loadCheck::none ? "no check" : "echo and compare");
    fakeTarget f;
    scriptedChip chip;
    chip.echo = check == loadCheck::none;  // as a chip left synchronised may be
    f.fake->onWrite = [&chip](const std::string& w) { return chip(w); };
    chipLink link{f.t, chip.echo};
    progressLine progress(false);
    fastLoad(link, imageAt(0, pattern(64)), factsFor(0x8100), check, progress);
    const std::vector<std::string> on = {
        "A 1", "P 0 0", "E 0 0", "W 268436224 64", "P 0 0", "C 0 268436224 64", "M 0 268436224 64"};
    const std::vector<std::string> off = {"A 0",   "P 0 0",           "E 0 0", "W 268436224 64",
                                          "P 0 0", "C 0 268436224 64"};
    EXPECT_THAT(chip.lines, ElementsAreArray(check == loadCheck::none ? off : on));
  }
}

// The block at 0 (the vector table) goes in after every other block is written and
// checked, by the chip's compare or by reading back; with no check, after the others.
TEST(fastLoad, theVectorTableBlockGoesInLast) {
  struct orderCase {
    loadCheck check;
    std::vector<std::string> lines;
  };
  const orderCase cases[] = {
      {loadCheck::echoAndCompare,
       {"P 0 1", "E 0 1", "W 268436224 256", "P 0 0", "C 256 268436224 256", "M 256 268436224 256",
        "W 268436224 64", "P 1 1", "C 1024 268436224 64", "M 1024 268436224 64", "W 268436224 256",
        "P 0 0", "C 0 268436224 256", "M 0 268436224 256"}},
      {loadCheck::readBack,
       {"A 0", "P 0 1", "E 0 1", "W 268436224 256", "P 0 0", "C 256 268436224 256",
        "W 268436224 64", "P 1 1", "C 1024 268436224 64", "R 256 832", "W 268436224 256", "P 0 0",
        "C 0 268436224 256", "R 0 256"}},
      {loadCheck::none,
       {"A 0", "P 0 1", "E 0 1", "W 268436224 256", "P 0 0", "C 256 268436224 256",
        "W 268436224 64", "P 1 1", "C 1024 268436224 64", "W 268436224 256", "P 0 0",
        "C 0 268436224 256"}},
  };
  std::vector<uint8_t> bytes = pattern(1088);
  std::fill(bytes.begin() + 512, bytes.begin() + 1024, 0xFF);  // no copy for 512-1023
  const flashImage img = imageAt(0, bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.check));
    fakeTarget f;
    scriptedChip chip;
    // A read back gives the image's bytes.
    for (const auto& [addr, n] : {std::pair<uint32_t, uint32_t>{256, 832}, {0, 256}}) {
      const std::vector<uint8_t> b = imageBytes(img, addr, n);
      chip.answers[strfmt("R %u %u", addr, n)] = "0\r\n" + std::string(b.begin(), b.end());
    }
    f.fake->onWrite = [&chip](const std::string& w) { return chip(w); };
    chipLink link{f.t, true};
    progressLine progress(false);
    loadMark mark;
    const loaded r = fastLoad(link, img, factsFor(0x8100), c.check, progress, &mark);
    EXPECT_THAT(chip.lines, ElementsAreArray(c.lines));
    EXPECT_EQ(r.blocks, 3u);
    EXPECT_TRUE(mark.vectorsLast);
    EXPECT_TRUE(mark.vectorsSent);
  }
}

// What a cut leaves, as the interrupted line says it.
TEST(cutState, saysWhatTheFlashHoldsAndWhatToDo) {
  struct stateCase {
    loadMark mark;
    std::string text;
  };
  const std::string held =
      "the flash holds part of the image, and the chip will stay in ISP mode at reset because "
      "its vector table is written last: ";
  const stateCase cases[] = {
      {{false, true, false, false}, "nothing was erased or written: load again"},
      {{true, true, false, false}, held + "load again"},
      {{true, true, false, true},
       held + "the chip may still be waiting for the rest of a data block, so reset it into ISP "
              "mode (the ISP pin held low: PIO0_1 on the LPC810, PIO0_12 on the LPC811/812/82x) "
              "and load again"},
      {{true, true, true, false},
       "the image may be complete, its vector table written last was on its way; the chip may "
       "start it at reset: load again to be sure"},
      {{true, false, false, false},
       "the flash holds part of the image, which does not hold the vector table, so what the "
       "chip does at reset depends on the rest of its flash: load again"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutState(c.mark), c.text);
}

// What the chip's compare and echo say when a block is not as sent.
TEST(fastLoad, aDifferenceEndsTheRunWithTheAddress) {
  struct failCase {
    const char* what;
    std::map<std::string, std::string> answers;
    bool garbleEcho;
    std::string line;
  };
  const failCase cases[] = {
      // M names the word (0x110); R of that word names the byte (pattern: 0x78 0x7F 0x86 0x8D).
      {"M finds a difference",
       {{"M 256 268436224 256", "10\r\n17\r\n"},
        {"R 272 4", std::string("0\r\n\x78\x7F\x87\x8D", 7)}},
       false,
       "verify: flash 0x00000112 does not hold the image's byte (the chip's compare found the "
       "word at 0x00000110 different; it reads 0x87, the image has 0x86): load again; if it "
       "fails again the flash there may be worn out"},
      {"the echo differs",
       {},
       true,
       "the chip received other bytes than were sent for \"W 268436224 256\": byte 3 went out "
       "as 0x1d and came back as 0x1e; the block was not copied to flash: check the "
       "wiring and try a lower rate (-b 9600)"},
      {"C refused under code read protection",
       {{"C 0 268436224 256", "19\r\n"}},
       false,
       "\"C 0 268436224 256\" refused by the chip: 19 CODE_READ_PROTECTION_ENABLED: the flash "
       "is code-read protected (CRP1 or CRP2 at 0x2FC), which forbids it; erasing all sectors "
       "(lpc8xx erase) removes the protection together with the program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeTarget f;
    scriptedChip chip;
    chip.answers = c.answers;
    f.fake->onWrite = [&chip, &c](const std::string& w) {
      std::string a = chip(w);
      if (c.garbleEcho && w.size() == 256) a[3] = static_cast<char>(a[3] + 1);
      return a;
    };
    chipLink link{f.t, true};
    progressLine progress(false);
    EXPECT_THROW(fastLoad(link, imageAt(0, pattern(512)), factsFor(0x8100),
                          loadCheck::echoAndCompare, progress),
                 fatalExit);
    const std::string log = f.log();
    EXPECT_THAT(log, ::testing::EndsWith(c.line + "\n"));
  }
}

// A part that shows its boot ROM at 0-63: M of the first block differs there; the rest of
// the block is compared, and 0-63 is reported as not compared.
TEST(fastLoad, theBootRomShownAt0IsNotComparedAndSaidSo) {
  fakeTarget f;
  scriptedChip chip;
  // R 0 8: the boot ROM's stack pointer and reset vector.
  const std::string bootTable("\x00\x04\x00\x10\xC1\x00\xFF\x1F", 8);
  chip.answers = {{"M 0 268436224 256", "10\r\n0\r\n"}, {"R 0 8", "0\r\n" + bootTable}};
  f.fake->onWrite = [&chip](const std::string& w) { return chip(w); };
  chipLink link{f.t, true};
  progressLine progress(false);
  const loaded r = fastLoad(link, imageAt(0, pattern(256)), factsFor(0x8100),
                            loadCheck::echoAndCompare, progress);
  EXPECT_THAT(chip.lines, ::testing::Contains("M 64 268436288 192"));
  EXPECT_EQ(r.notCompared, "0x00-0x3F (the chip shows its boot ROM there in ISP mode)");
}

TEST(intelHex, recordsAddressesAndEnd) {
  std::vector<uint8_t> data = {0x00, 0x04, 0x00, 0x10};
  EXPECT_EQ(intelHex(data, 0), ":0400000000040010E8\r\n:00000001FF\r\n");
  // 20 bytes at 0xFFF8: split at 64 KB, the upper address said before each part.
  const std::string hex = intelHex(std::vector<uint8_t>(20, 0xAA), 0xFFF8);
  EXPECT_EQ(hex,
            ":08FFF800AAAAAAAAAAAAAAAAB1\r\n"
            ":020000040001F9\r\n"
            ":0C000000AAAAAAAAAAAAAAAAAAAAAAAAFC\r\n"
            ":00000001FF\r\n");
}

// Every LPC81x/LPC82x id gives its flash and RAM; an id of no part, the smallest's.
TEST(factsFor, everyIdOfTheFamilyAndTheSmallestForOthers) {
  struct idCase {
    uint32_t id;
    uint32_t flash;
    uint32_t ram;
    bool known;
  };
  const idCase cases[] = {
      {0x8100, 4096, 1024, true},  {0x8110, 8192, 2048, true},  {0x8120, 16384, 4096, true},
      {0x8121, 16384, 4096, true}, {0x8122, 16384, 4096, true}, {0x8221, 16384, 4096, true},
      {0x8222, 16384, 4096, true}, {0x8241, 32768, 8192, true}, {0x8242, 32768, 8192, true},
      {0x1234, 4096, 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const partFacts f = factsFor(c.id);
    EXPECT_EQ(f.flashSize, c.flash);
    EXPECT_EQ(f.ramSize, c.ram);
    EXPECT_EQ(f.known != nullptr, c.known);
  }
  EXPECT_EQ(factsFor(0x1234).describe(), "an unknown part (id 0x00001234)");
  EXPECT_EQ(factsFor(0x8241).describe(), "LPC824M201JHI33 (part id 0x00008241)");
}

// A chip that never stops sending "0" lines: the drain before the next command ends the run
// at its bound, so no line of the flood passes for that command's status, and the command
// is never sent.
TEST(command, aFloodBeforeItEndsTheRunUnsent) {
  fakeTarget f;
  // Chunks larger than a read: each read comes back full, so the input is never seen empty.
  std::string flood;
  for (int i = 0; i < 3000; ++i) flood += "0\r\n";
  f.fake->endless = flood;
  EXPECT_EQ(f.t.waitln(lineIs::number()), "0");
  chipLink link{f.t, false};
  EXPECT_THROW(command(link, "E 1 1"), fatalExit);
  EXPECT_THAT(f.log(), HasSubstr("the chip keeps sending unasked"));
  EXPECT_THAT(f.fake->wire(), ::testing::Not(HasSubstr("E 1 1")));
}

// A refused M (19 on a chip with CRP1 or CRP2) ends the load: nothing compared is never
// taken for equal, with the chip's echo and compare or without the echo.
TEST(fastLoad, aRefusedCompareEndsTheRun) {
  for (const int code : {19, 1, 14}) {
    SCOPED_TRACE(code);
    fakeTarget f;
    scriptedChip chip;
    chip.answers["M 0 268436224 64"] = std::to_string(code) + "\r\n";
    f.fake->onWrite = [&chip](const std::string& w) { return chip(w); };
    chipLink link{f.t, true};
    progressLine progress(false);
    EXPECT_THROW(fastLoad(link, imageAt(0, pattern(64)), factsFor(0x8100),
                          loadCheck::echoAndCompare, progress),
                 fatalExit);
    EXPECT_THAT(f.log(),
                HasSubstr("\"M 0 268436224 64\" refused by the chip: " + std::to_string(code)));
  }
}
