// lpc8xx's verification against lpc810-sim: a byte wrong anywhere in what was written
// fails the load with its address, in each way of verifying, and a byte outside the
// image does not.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/hexwrite.h"
#include "support/files.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

// Never 0xFF; a vector table (stack 0x10000400, reset vector 0xC1) as the program's start,
// then bytes that differ from one to the next.
std::string image(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + 1) % 255);
  const char table[] = {'\x00', '\x04', '\x00', '\x10', '\xC1', '\x00', '\x00', '\x00'};
  data.replace(0, std::min<size_t>(n, 8), table, std::min<size_t>(n, 8));
  return data;
}

struct run {
  int status = -1;
  std::string lastLine;  // of lpc8xx's stderr
  std::string flash;     // the chip's flash afterwards
};

// lpc8xx with `args` against a fresh LPC810 started with `simArgs`; "APP" in args stands
// for a file holding `data`.
run against(const std::vector<std::string>& simArgs, std::vector<std::string> args,
            const std::string& data = "") {
  tempDir dir("lpc8xx-verify");
  run r;
  if (!dir.made()) {
    ADD_FAILURE() << "no temp folder";
    return r;
  }
  std::vector<std::string> simArgv = {SIM_EXE,     "--link",        dir / "tty",
                                      "--flash-out", dir / "out.bin", "--idle-timeout",
                                      "20"};
  simArgv.insert(simArgv.end(), simArgs.begin(), simArgs.end());
  subprocess sim(simArgv);
  if (!simulatorUp(sim)) return r;
  writeAll(dir / "app.bin", data);
  for (std::string& a : args) {
    if (a == "APP") a = dir / "app.bin";
  }
  std::vector<std::string> argv = {LPC8XX_EXE, "-p", dir / "tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess tool(argv);
  r.status = tool.wait(60s);
  const std::vector<std::string> err = lines(tool.err());
  if (!err.empty()) r.lastLine = err.back();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(30s), 0) << sim.err();
  r.flash = readAll(dir / "out.bin");
  return r;
}

// One load of `data` into a chip that flips bit 0 of flash byte `corrupt` after each copy
// covering it (none when negative).
run loadInto(const std::string& data, long corrupt, const std::vector<std::string>& extra) {
  std::vector<std::string> simArgs;
  if (corrupt >= 0) simArgs = {"--corrupt", std::to_string(corrupt)};
  std::vector<std::string> args = {"load", "APP"};
  args.insert(args.end(), extra.begin(), extra.end());
  return against(simArgs, args, data);
}

// A wrong byte in the block at 0, which holds the vector table and is written last, has
// sector 0 erased again before the run ends.
constexpr uint32_t vectorsBlock = 256;  // the LPC810 stages 256 bytes
std::string erasedAgain(uint32_t addr) {
  return addr < vectorsBlock ? "; sector 0 was erased again, so the chip stays in ISP mode at reset"
                             : "";
}

// M names the word; R of it names the byte.
std::string echoFailure(uint32_t addr, uint8_t was, uint8_t want) {
  char line[400];
  std::snprintf(line, sizeof line,
                "verify: flash 0x%08x does not hold the image's byte (the chip's compare found "
                "the word at 0x%08x different; it reads 0x%02x, the image has 0x%02x)%s: load "
                "again; if it fails again the flash there may be worn out",
                static_cast<unsigned>(addr), static_cast<unsigned>(addr / 4 * 4), was, want,
                erasedAgain(addr).c_str());
  return line;
}

std::string readFailure(uint32_t addr, uint8_t was, uint8_t want) {
  char line[300];
  std::snprintf(line, sizeof line,
                "verify: flash 0x%08x does not hold the image's byte (it reads 0x%02x, the image "
                "has 0x%02x)%s: load again; if it fails again the flash there may be worn out",
                static_cast<unsigned>(addr), was, want, erasedAgain(addr).c_str());
  return line;
}

}  // namespace

// Where a byte can be wrong, for images of 64, 100 and 4096 bytes: the first byte, either
// side of 0x40, the last byte of every full 64-byte block, the last of a short last block,
// and (for 2000 bytes in 256-byte blocks) either side of a block and of a sector boundary.
// Each in both ways of verifying, with the failure line that names it.
TEST(lpc8xxVerify, aWrongByteAnywhereInTheImageFailsTheLoad) {
  struct imageCase {
    size_t size;
    std::vector<uint32_t> places;
  };
  std::vector<imageCase> cases = {
      {64, {0, 0x3F}},
      {100, {0, 0x3F, 0x40, 99}},
      {2000, {0x40, 0x41, 0xFF, 0x100, 0x3FF, 0x400, 0x6FF, 1999}},
      {4096, {0, 0x40}},
  };
  for (uint32_t end = 0x3F; end < 4096; end += 0x40) cases.back().places.push_back(end);
  for (const imageCase& c : cases) {
    const std::string data = image(c.size);
    for (const uint32_t at : c.places) {
      const auto held = static_cast<uint8_t>(static_cast<uint8_t>(data[at]) ^ 1);
      const auto want = static_cast<uint8_t>(data[at]);
      struct way {
        std::vector<std::string> args;
        std::string line;
      };
      const way ways[] = {{{"--keep-checksum"}, echoFailure(at, held, want)},
                          {{"--verify=read", "--keep-checksum"}, readFailure(at, held, want)}};
      for (const way& w : ways) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, wrong at " + std::to_string(at) +
                     (w.args.size() == 1 ? ", echo and compare" : ", read back"));
        const run r = loadInto(data, at, w.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.lastLine, w.line);
      }
    }
  }
}

// The byte after the image's end is no part of it: a wrong one there fails neither way of
// verifying (4096 bytes on an LPC811, whose flash goes on past them).
TEST(lpc8xxVerify, aByteAfterTheImagesEndDoesNotCount) {
  struct imageCase {
    size_t size;
    std::vector<std::string> simArgs;
  };
  const imageCase cases[] = {{64, {}}, {100, {}}, {2000, {}}, {4096, {"--part", "lpc811"}}};
  for (const imageCase& c : cases) {
    const std::string data = image(c.size);
    for (const bool readBack : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (readBack ? " bytes, read back" : " bytes, compare"));
      std::vector<std::string> simArgs = c.simArgs;
      simArgs.insert(simArgs.end(), {"--corrupt", std::to_string(c.size)});
      std::vector<std::string> args = {"load", "APP", "--keep-checksum"};
      if (readBack) args.push_back("--verify=read");
      const run r = against(simArgs, args, data);
      EXPECT_EQ(r.status, 0) << r.lastLine;
      ASSERT_GT(r.flash.size(), c.size);
      EXPECT_TRUE(r.flash.substr(0, c.size) == data) << "the image is not in flash as it was";
    }
  }
}

// Reading back compares the image, not the 0xFF that fills its last block.
TEST(lpc8xxVerify, aByteAfterTheImagesEndDoesNotCountWhenReadBack) {
  const std::string data = image(2000);
  const run r = loadInto(data, 2000, {"--verify=read", "--keep-checksum"});
  EXPECT_EQ(r.status, 0) << r.lastLine;
  ASSERT_GE(r.flash.size(), 2001u);
  EXPECT_TRUE(r.flash.substr(0, 2000) == data) << "the image is not in flash as it was";
  EXPECT_EQ(static_cast<uint8_t>(r.flash[2000]), 0xFEu);
}

// A block whose first page is 0xFF still carries the pages after it.
TEST(lpc8xxLoad, everyByteOfAnImageWithRunsOf0xFFReachesTheFlash) {
  std::string data = image(1024);
  data.replace(0x100, 0x40, 0x40, '\xFF');  // the first page of the second 256-byte block
  data.replace(0x300, 0x80, 0x80, '\xFF');  // the first two pages of the last one
  const run r = loadInto(data, -1, {"--keep-checksum"});
  EXPECT_EQ(r.status, 0) << r.lastLine;
  EXPECT_TRUE(r.flash.substr(0, data.size()) == data) << "the image is not in flash as it was";
}

// The protection word is judged in an image that ends right after it; no port is opened.
TEST(lpc8xxLoad, crp3InTheImagesLastWordIsRefused) {
  tempDir dir("lpc8xx-crp");
  ASSERT_TRUE(dir.made());
  std::string data = image(0x300);
  const uint32_t crp3 = 0x43218765;
  for (size_t i = 0; i < 4; ++i) data[0x2FC + i] = static_cast<char>(crp3 >> (8 * i));
  writeAll(dir / "crp3.bin", data);
  subprocess tool({LPC8XX_EXE, "-p", dir / "no-such-port", "load", dir / "crp3.bin"});
  EXPECT_EQ(tool.wait(30s), 1);
  const std::vector<std::string> err = lines(tool.err());
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "the image sets CRP3 (0x43218765 at 0x2FC): CRP3 shuts ISP and SWD out for "
            "good: nothing but the program itself can ever change this chip's flash again; "
            "nothing was written (--allow-crp writes it all the same)");
}

// A blank check the chip refuses for another reason than the protection is said as such.
TEST(lpc8xxErase, aRefusedBlankCheckNamesTheRefusal) {
  const run r = against({"--refuse", "I:1:11"}, {"erase", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lastLine,
            "\"I 1 1\" refused by the chip: 11 BUSY; sector 1 erased, nothing written: reset the "
            "chip into ISP mode (hold PIO0_1 low while resetting it) and run lpc8xx erase again");
}

// An image that starts past the vector table goes in as it is: the checksum word is the
// table's, and nothing at base + 0x1C is changed for it.
TEST(lpc8xxLoad, anImageAwayFromZeroIsWrittenUnchanged) {
  const std::string data = image(0x100);
  const run r = against({}, {"load", "APP"},
                        intelHex(std::vector<uint8_t>(data.begin(), data.end()), 0x400));
  EXPECT_EQ(r.status, 0) << r.lastLine;
  ASSERT_GE(r.flash.size(), 0x500u);
  EXPECT_TRUE(r.flash.substr(0x400, 0x100) == data) << "the image is not in flash as it was";
}
