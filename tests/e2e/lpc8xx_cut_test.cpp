// A load cut off at any point, against lpc810-sim: the chip's verdict for its next reset
// must be "stay in the boot ROM" until the last block (the vector table) is in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr const char* stays = "at reset the chip would stay in the boot ROM";
constexpr const char* starts = "at reset the chip would start the flash";

// A program image: stack pointer and reset vector in place, never a block of 0xFF. 1200
// bytes make five 256-byte blocks on the LPC810, across sectors 0 and 1.
std::string program() {
  std::string data(1200, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + 5) % 251);
  const std::string vectors("\x00\x04\x00\x10\xC1\x00\x00\x00", 8);
  data.replace(0, vectors.size(), vectors);
  return data;
}

struct cutRun {
  int status = -1;
  std::string err;      // lpc8xx's stderr
  std::string report;   // the chip's
  std::string verdict;  // its last "reset" line
};

// One chip in a temp folder; lpc8xx runs against it.
class chipBench {
 public:
  bool start(std::vector<std::string> simArgs) {
    if (!dir_.made()) return false;
    writeAll(dir_ / "app.bin", program());
    std::vector<std::string> argv = {SIM_EXE,      "--link",         dir_ / "tty", "--report",
                                     dir_ / "rep", "--idle-timeout", "20"};
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<subprocess>(argv);
    return simulatorUp(*sim_);
  }
  std::vector<std::string> lpc8xx(std::vector<std::string> args) const {
    std::vector<std::string> argv = {LPC8XX_EXE, "-p", dir_ / "tty"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir_ / "app.bin");
    return argv;
  }
  // After the tool has gone: the chip is told to end, and its verdict read.
  void finish(cutRun& r) {
    sim_->signal(SIGTERM);
    EXPECT_EQ(sim_->wait(30s), 0) << sim_->err();
    r.report = readAll(dir_ / "rep");
    const auto resets = reportLines(r.report, "reset");
    r.verdict = resets.empty() ? "" : resets.back();
  }

 private:
  tempDir dir_{"lpc8xx-cut"};
  std::unique_ptr<subprocess> sim_;
};

cutRun loadOnce(std::vector<std::string> simArgs, std::vector<std::string> args = {}) {
  chipBench b;
  cutRun r;
  if (!b.start(std::move(simArgs))) return r;
  args.insert(args.begin(), "load");
  subprocess tool(b.lpc8xx(args));
  r.status = tool.wait(60s);
  r.err = tool.err();
  b.finish(r);
  return r;
}

std::string lastLine(const std::string& text) {
  const auto l = lines(text);
  return l.empty() ? "" : l.back();
}

}  // namespace

// The adapter vanishes after N bytes from the client, N at every block boundary (right
// after each copy and each compare) and halfway through every data phase; and the chip
// refuses a copy or flips a byte. Only a cut after the last copy may leave a chip that
// starts the flash.
TEST(cutLoad, aVanishedAdapterARefusalOrABadByteLeaveTheChipInTheBootRom) {
  const cutRun whole = loadOnce({});
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_THAT(whole.verdict, StartsWith(starts));
  const std::vector<streamMark> stream = streamOf(whole.report);
  uint64_t lastCopyEnd = 0;
  size_t copies = 0;
  for (const streamMark& m : stream) {
    if (m.what.rfind("C ", 0) == 0) {
      lastCopyEnd = m.end;
      ++copies;
    }
  }
  ASSERT_EQ(copies, 5u);
  struct cut {
    std::string what;
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    bool startsAfter;
  };
  std::vector<cut> cuts;
  uint64_t before = 0;
  for (const streamMark& m : stream) {
    const bool boundary =
        m.what.rfind("C ", 0) == 0 || m.what.rfind("M ", 0) == 0 || m.what.rfind("E ", 0) == 0;
    const bool data = m.what.rfind("data-in ", 0) == 0;
    const uint64_t n = data ? before + (m.end - before) / 2 : m.end;
    if (boundary || data) {
      cuts.push_back({"vanish after " + std::to_string(n) + " bytes, " +
                          (data ? "halfway through a block's " : "after ") + m.what,
                      {"--vanish-after", std::to_string(n)},
                      {},
                      n >= lastCopyEnd});
    }
    before = m.end;
  }
  // The copies go 256, 512, 768, 1024, then 0: the 2nd refused, a byte of the 3rd wrong.
  cuts.push_back({"the 2nd copy refused", {"--refuse", "C:2:11"}, {}, false});
  cuts.push_back({"a byte of 0x300 flipped", {"--corrupt", "0x300"}, {}, false});
  cuts.push_back(
      {"a byte of 0x300 flipped, read back", {"--corrupt", "0x300"}, {"--verify=read"}, false});
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.what);
    const cutRun r = loadOnce(c.simArgs, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.verdict, StartsWith(c.startsAfter ? starts : stays));
  }
}

// The vector table's block, written last, fails its check (a byte past the table, so its
// checksum still holds): sector 0 is erased again before the run ends, in either way of
// loading and with either check, and the last line says so.
TEST(cutLoad, aBadByteInTheVectorTablesBlockErasesSectorZeroAgain) {
  const std::vector<std::string> ways[] = {
      {}, {"--verify=read"}, {"--full"}, {"--full", "--verify=read"}};
  for (const std::vector<std::string>& args : ways) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const cutRun r = loadOnce({"--corrupt", "0x40"}, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.verdict, StartsWith(stays));
    EXPECT_THAT(lastLine(r.err), HasSubstr("verify: flash 0x00000040 does not hold the image's "
                                           "byte"));
    EXPECT_THAT(lastLine(r.err), HasSubstr("; sector 0 was erased again, so the chip stays in "
                                           "ISP mode at reset: load again"));
  }
}

// Ctrl-C and friends at every block boundary (while the chip compares a block) and as a
// block's data begins (once its W has gone out), at a real wire speed: the run ends by the
// signal, says what the flash holds and what to do, and the chip stays in the boot ROM.
TEST(cutLoad, aSignalAtAnyBlockLeavesTheChipInTheBootRomAndSaysSo) {
  const std::string held =
      "the flash holds part of the image, and the chip will stay in ISP mode at reset because "
      "its vector table is written last: ";
  struct cut {
    std::string syncOn;  // the signal goes once lpc8xx's dialogue holds this
    size_t times;
    bool inData;
    bool erasing = true;  // false: still comparing, before anything is erased
  };
  // The blank flash differs first in sector 1, whose first block is staged and compared
  // (the 1st W and M 1024), then sectors 0 and 1 erased and written: 1024 from the staged
  // copy (the 2nd M 1024), 256, 512, 768, the vector table at 0 last (the 5th W).
  const cut cuts[] = {
      {"send: M 256 268436224 256", 1, false}, {"send: M 512 268436224 256", 1, false},
      {"send: M 768 268436224 256", 1, false}, {"send: M 1024 268436224 176", 2, false},
      {"send: W 268436224 256", 2, true},      {"send: W 268436224 256", 3, true},
      {"send: W 268436224 256", 5, true},      {"send: W 268436224 256", 1, true, false},
      {"send: M 1024 268436224 176", 1, true, false},
  };
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  size_t k = 0;
  for (const cut& c : cuts) {
    const int sig = signals[k++ % 3];
    SCOPED_TRACE(c.syncOn + " #" + std::to_string(c.times) + ", " + strsignal(sig));
    chipBench b;
    ASSERT_TRUE(b.start({"--pace"}));
    subprocess tool(b.lpc8xx({"-v", "-b", "19200", "load"}));
    EXPECT_TRUE(tool.waitForErr(c.syncOn, 30s, c.times)) << tool.err();
    tool.signal(sig);
    cutRun r;
    r.status = tool.wait(60s);
    r.err = tool.err();
    b.finish(r);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_THAT(r.verdict, StartsWith(stays));
    if (!c.erasing) {
      EXPECT_THAT(lastLine(r.err),
                  HasSubstr(": load stopped part-way: nothing was erased or written: the chip "
                            "may still be waiting for the rest of a data block"));
      continue;
    }
    EXPECT_THAT(lastLine(r.err), HasSubstr(": load stopped part-way: " + held));
    if (c.inData) {
      // The part is known by then: its own pin, not the family's two.
      EXPECT_THAT(lastLine(r.err),
                  HasSubstr("the chip may still be waiting for the rest of a data block, so "
                            "reset it into ISP mode (the ISP pin held low: PIO0_1) and load "
                            "again"));
    } else {
      EXPECT_THAT(lastLine(r.err), ::testing::EndsWith(held + "load again"));
    }
  }
}

// What the interrupted line asks for works: the next load on the same chip completes it.
TEST(cutLoad, loadingAgainAfterACutStartsTheProgram) {
  chipBench b;
  ASSERT_TRUE(b.start({"--pace", "--sessions", "2"}));
  subprocess cutOff(b.lpc8xx({"-v", "-b", "19200", "load"}));
  EXPECT_TRUE(cutOff.waitForErr("send: M 512 268436224 256", 30s)) << cutOff.err();
  cutOff.signal(SIGINT);
  EXPECT_EQ(cutOff.wait(60s), 128 + SIGINT) << cutOff.err();
  subprocess again(b.lpc8xx({"-b", "19200", "load"}));
  EXPECT_EQ(again.wait(60s), 0) << again.err();
  cutRun r;
  b.finish(r);
  const auto resets = reportLines(r.report, "reset");
  ASSERT_EQ(resets.size(), 2u) << r.report;
  EXPECT_THAT(resets[0], StartsWith(stays));
  EXPECT_THAT(resets[1], StartsWith(starts));
}
