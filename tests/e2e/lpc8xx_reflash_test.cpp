// A load onto a chip whose flash already holds an image: only the sectors that differ are
// erased and written, sector 0 (the vector table) with them and last, and the flash ends
// up holding the new image byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

constexpr size_t flashSize = 4096;  // the LPC810's, which lpc810-sim plays by default

uint32_t wordAt(const std::string& b, size_t at) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i)
    w |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return w;
}

// What a load leaves: the word at 0x1C makes words 0-7 sum to 0.
void fixChecksum(std::string& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 7; ++i) sum += wordAt(b, 4 * i);
  const uint32_t check = 0u - sum;
  for (size_t i = 0; i < 4; ++i) b[0x1C + i] = static_cast<char>(check >> (8 * i));
}

// A program that fills the flash: stack pointer and reset vector in place.
std::string program() {
  std::string data(flashSize, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + 5) % 251);
  const std::string vectors("\x00\x04\x00\x10\xC1\x00\x00\x00", 8);
  data.replace(0, vectors.size(), vectors);
  fixChecksum(data);
  return data;
}

struct reflashRun {
  int status = -1;
  std::string err;
  std::vector<std::string> erased;  // "first last" of each E, in order
  std::string lastCopy;             // the last C line
  uint64_t dataBytes = 0;           // W data the chip received
  std::string flash;                // the whole flash afterwards
  std::string report;               // the chip's
  std::string verdict;              // its last "reset" line: what the chip does at reset
};

reflashRun loadOnto(const std::string* flashBefore, const std::string& image,
                    std::vector<std::string> simArgs, std::vector<std::string> args) {
  reflashRun r;
  tempDir dir("lpc8xx-reflash");
  if (!dir.made()) return r;
  writeAll(dir / "app.bin", image);
  std::vector<std::string> argv = {SIM_EXE,           "--link",         dir / "tty",
                                   "--report",        dir / "rep",      "--flash-out",
                                   dir / "flash.out", "--idle-timeout", "20"};
  if (flashBefore != nullptr) {
    writeAll(dir / "flash.in", *flashBefore);
    argv.insert(argv.end(), {"--flash-in", dir / "flash.in"});
  }
  argv.insert(argv.end(), simArgs.begin(), simArgs.end());
  subprocess sim(argv);
  if (!simulatorUp(sim)) return r;
  std::vector<std::string> tool = {LPC8XX_EXE, "-p", dir / "tty", "load"};
  tool.insert(tool.end(), args.begin(), args.end());
  tool.push_back(dir / "app.bin");
  subprocess run(tool);
  r.status = run.wait(60s);
  r.err = run.err();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(30s), 0) << sim.err();
  const std::string report = readAll(dir / "rep");
  for (const std::string& l : reportLines(report, "line")) {
    if (l.rfind("E ", 0) == 0) r.erased.push_back(l.substr(2));
    if (l.rfind("C ", 0) == 0) r.lastCopy = l;
  }
  for (const std::string& l : reportLines(report, "data-in")) r.dataBytes += std::stoull(l);
  const auto resets = reportLines(report, "reset");
  r.verdict = resets.empty() ? "" : resets.back();
  r.report = report;
  r.flash = readAll(dir / "flash.out");
  return r;
}

std::string changed(std::string image, std::vector<size_t> at) {
  for (const size_t a : at) image[a] = static_cast<char>(image[a] ^ 0x01);
  fixChecksum(image);
  return image;
}

}  // namespace

// Each case: the flash holds one image, another is loaded. The chip must see exactly the
// erases listed (sector 0 first, whenever anything is written), the vector table's copy
// last, each byte of data no more often than the order allows, and end up holding the new
// image.
TEST(reflash, onlyTheSectorsThatDifferAreErasedAndWritten) {
  const std::string old = program();
  const std::string blank(flashSize, '\xFF');
  struct reflashCase {
    std::string what;
    const std::string* before;
    std::vector<size_t> changedAt;
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    std::vector<std::string> erased;
    uint64_t dataBytes;  // W data: the image once, more where a compare came first
    std::string said;
  };
  const reflashCase cases[] = {
      {"the same image",
       &old,
       {},
       {},
       {},
       {},
       4096,
       "the flash already holds the image: sectors 0-3 unchanged"},
      {"sector 0, not its vector table",
       &old,
       {600},
       {},
       {},
       {"0 0"},
       4096 + 256,
       "sectors 1-3 unchanged, sector 0 written"},
      {"sector 1",
       &old,
       {1500},
       {},
       {},
       {"0 0", "1 1"},
       4096 + 256,
       "sectors 2-3 unchanged, sectors 0-1 written"},
      {"sector 2",
       &old,
       {2100},
       {},
       {},
       {"0 0", "2 2"},
       4096,
       "sectors 1 and 3 unchanged, sectors 0 and 2 written"},
      {"sector 3",
       &old,
       {3900},
       {},
       {},
       {"0 0", "3 3"},
       4096 + 768,
       "sectors 1-2 unchanged, sectors 0 and 3 written"},
      {"sectors 1 and 3",
       &old,
       {1100, 3100},
       {},
       {},
       {"0 0", "1 1", "3 3"},
       4096,
       "sector 2 unchanged, sectors 0-1 and 3 written"},
      {"the vector table only",
       &old,
       {5},
       {},
       {},
       {"0 0"},
       4096 + 1024,
       "sectors 1-3 unchanged, sector 0 written"},
      {"the last byte only",
       &old,
       {4095},
       {},
       {},
       {"0 0", "3 3"},
       4096 + 768,
       "sectors 1-2 unchanged, sectors 0 and 3 written"},
      {"a blank chip",
       &blank,
       {},
       {},
       {},
       {"0 0", "1 1", "2 2", "3 3"},
       4096,
       "erased sectors 0-3"},
      {"the same image, the boot ROM shown at 0-63",
       &old,
       {},
       {"--boot-remap"},
       {},
       {"0 0"},
       4096,
       "sectors 1-3 unchanged, sector 0 written"},
      {"the same image, --full", &old, {}, {}, {"--full"}, {"0 3"}, 4096, "erased sectors 0-3"},
      {"sector 2, --verify=read",
       &old,
       {2100},
       {},
       {"--verify=read"},
       {"0 0", "2 2"},
       4096,
       "sectors 1 and 3 unchanged, sectors 0 and 2 written"},
      {"sector 2, --no-verify",
       &old,
       {2100},
       {},
       {"--no-verify"},
       {"0 0", "2 2"},
       4096,
       "sectors 1 and 3 unchanged, sectors 0 and 2 written"},
  };
  for (const reflashCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = changed(old, c.changedAt);
    const reflashRun r = loadOnto(c.before, image, c.simArgs, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.flash == image) << "the flash does not hold the image";
    EXPECT_THAT(r.erased, ElementsAreArray(c.erased));
    if (!c.erased.empty()) {
      EXPECT_THAT(r.lastCopy, ::testing::StartsWith("C 0 "));
    }
    EXPECT_EQ(r.dataBytes, c.dataBytes);
    EXPECT_THAT(r.err, HasSubstr(c.said));
  }
}

// A reflash of sector 2 cut off at every block boundary and halfway through every block's
// data: until sector 0 is erased the chip still holds the old image whole (and starts it);
// from then until the vector table's copy it stays in the boot ROM at reset.
TEST(reflash, aCutLeavesTheOldImageOrAChipThatStaysInTheBootRom) {
  const std::string old = program();
  const std::string image = changed(old, {2100});
  const reflashRun whole = loadOnto(&old, image, {}, {});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<streamMark> stream = streamOf(whole.report);
  uint64_t firstEraseEnd = 0;
  uint64_t lastCopyEnd = 0;
  for (const streamMark& m : stream) {
    if (m.what == "E 0 0" && firstEraseEnd == 0) firstEraseEnd = m.end;
    if (m.what.rfind("C ", 0) == 0) lastCopyEnd = m.end;
  }
  ASSERT_GT(firstEraseEnd, 0u);
  uint64_t before = 0;
  size_t cuts = 0;
  for (const streamMark& m : stream) {
    const bool data = m.what.rfind("data-in ", 0) == 0;
    const bool boundary =
        m.what.rfind("C ", 0) == 0 || m.what.rfind("M ", 0) == 0 || m.what.rfind("E ", 0) == 0;
    const uint64_t n = data ? before + (m.end - before) / 2 : m.end;
    before = m.end;
    if (!data && !boundary) continue;
    SCOPED_TRACE("vanish after " + std::to_string(n) + " bytes, " + m.what);
    ++cuts;
    const reflashRun r = loadOnto(&old, image, {"--vanish-after", std::to_string(n)}, {});
    EXPECT_EQ(r.status, 1) << r.err;
    if (n < firstEraseEnd) {
      EXPECT_TRUE(r.flash == old) << "the old image was touched before sector 0 was erased";
      EXPECT_THAT(r.verdict, ::testing::StartsWith("at reset the chip would start the flash"));
    } else if (n < lastCopyEnd) {
      EXPECT_THAT(r.verdict, ::testing::StartsWith("at reset the chip would stay in the boot ROM"));
    }
  }
  EXPECT_GT(cuts, 20u);
}
