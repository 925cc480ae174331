// Every fault the simulated chip can play, against every lpc8xx command that talks to a
// chip: a run either copes or ends with one line that says what failed, what the chip and
// its flash are left in, and what to do; and what it says of the flash is true.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

namespace {

void putWord(std::string& s, size_t at, uint32_t w) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(w >> (8 * i));
}

uint32_t wordAt(const std::string& s, size_t at) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i)
    w |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return w;
}

// A program the boot ROM would start: stack in RAM, reset vector 0xC1, checksum right;
// `seed` makes the rest differ from one program to the next.
std::string program(size_t n, int seed) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i)
    p[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
  putWord(p, 0, 0x10000400);
  putWord(p, 4, 0xC1);
  uint32_t sum = 0;
  for (size_t i = 0; i < 7; ++i) sum += wordAt(p, i * 4);
  putWord(p, 0x1C, 0u - sum);
  return p;
}

// What a run is expected to end with.
enum class ends { ok, failed, either };

struct faultCase {
  std::vector<std::string> simArgs;
  ends expect;
  // The state the failure line gives (after "; "), or "" where the line says what to do in
  // its own words (the handshake, a verify failure).
  std::string state;
  bool flashUnchanged;  // the state says nothing was changed: the flash must show it
};

std::string describe(const faultCase& c) {
  std::string s;
  for (const auto& a : c.simArgs) s += a + " ";
  return s;
}

class faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    before_ = program(1024, 1);
    before_.resize(4096, '\xFF');
    writeAll(dir_ / "flash-in.bin", before_);
    writeAll(dir_ / "app.bin", program(2048, 2));
  }

  // One chip with the fault, one run of lpc8xx with args; checks its last line.
  void check(const std::vector<std::string>& args, const faultCase& c) {
    SCOPED_TRACE(describe(c));
    std::vector<std::string> sim = {
        SIM_EXE,       "--link",           dir_ / "tty",     "--flash-in", dir_ / "flash-in.bin",
        "--flash-out", dir_ / "flash.bin", "--idle-timeout", "20"};
    sim.insert(sim.end(), c.simArgs.begin(), c.simArgs.end());
    auto chip = std::make_unique<subprocess>(sim);
    std::string slave;
    ASSERT_TRUE(chip->readLine(slave, 10s)) << chip->err();
    std::vector<std::string> argv = {LPC8XX_EXE, "-p", dir_ / "tty"};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess tool(argv);
    const int status = tool.wait(60s);
    chip->signal(SIGTERM);
    chip->wait(30s);
    const std::vector<std::string> err = lines(tool.err());
    const std::string last = err.empty() ? "" : err.back();
    SCOPED_TRACE(last);
    if (c.expect != ends::either) {
      EXPECT_EQ(status, c.expect == ends::ok ? 0 : 1);
    }
    if (status == 0) return;
    EXPECT_EQ(status, 1);
    // A remedy: the command again, or what to reset, check or load.
    EXPECT_THAT(
        last,
        MatchesRegex(".*(again|reset the chip|reset it|reset the board|check the|load one).*"));
    if (!c.state.empty()) {
      EXPECT_THAT(last, HasSubstr("; " + c.state + ": "));
    }
    if (c.flashUnchanged) {
      EXPECT_EQ(readAll(dir_ / "flash.bin"), before_);
    }
  }

  std::string file(const std::string& name) const { return dir_ / name; }

  // lpc8xx with args against a chip that takes a real chip's time, stopped by `sig` once
  // its dialogue holds `syncOn`: its last line, and the flash afterwards.
  struct cut {
    int status = -1;
    std::string last;
    std::string flash;
  };
  cut interrupted(const std::vector<std::string>& args, const std::string& syncOn, int sig) {
    cut r;
    std::vector<std::string> sim = {SIM_EXE,       "--link",           dir_ / "tty",
                                    "--flash-in",  dir_ / "flash-in.bin", "--flash-out",
                                    dir_ / "flash.bin", "--idle-timeout", "20", "--pace"};
    subprocess chip(sim);
    if (!simulatorUp(chip)) return r;
    std::vector<std::string> argv = {LPC8XX_EXE, "-v", "-b", "9600", "-p", dir_ / "tty"};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess tool(argv);
    EXPECT_TRUE(tool.waitForErr(syncOn, 30s)) << tool.err();
    tool.signal(sig);
    r.status = tool.wait(60s);
    chip.signal(SIGTERM);
    chip.wait(30s);
    const std::vector<std::string> err = lines(tool.err());
    r.last = err.empty() ? "" : err.back();
    r.flash = readAll(dir_ / "flash.bin");
    return r;
  }
  const std::string& before() const { return before_; }

 private:
  tempDir dir_{"lpc8xx-faults"};
  std::string before_;
};

// The faults no command gets past, or copes with, the same way everywhere.
std::vector<faultCase> everywhere() {
  return {
      {{"--silent"}, ends::failed, "", true},
      {{"--noise-handshake"}, ends::failed, "", true},
      {{"--noise-before-sync", "3"}, ends::either, "", false},
      {{"--chunked"}, ends::ok, "", false},
      {{"--stray-after", "3"}, ends::either, "", false},
      {{"--junk-before", "3:digits"}, ends::either, "", false},
      {{"--junk-before", "3:control"}, ends::either, "", false},
  };
}

void runAll(const std::vector<faultCase>& own, const std::function<void(const faultCase&)>& one) {
  for (const faultCase& c : everywhere()) one(c);
  for (const faultCase& c : own) one(c);
}

}  // namespace

// Ctrl-C and friends in the middle of a command other than load: the interrupted line
// says what the flash holds then and what to do, and what it says is true.
TEST_F(faults, anInterruptedCommandSaysWhatItLeft) {
  {
    const std::string backup = file("backup.bin");
    const cut r = interrupted({"read", backup}, "send: R 0 ", SIGINT);
    EXPECT_EQ(r.status, 128 + SIGINT);
    // (-v puts the time before each line)
    EXPECT_THAT(r.last, EndsWith(" interrupted by SIGINT: read stopped part-way: the flash is "
                                 "unchanged, " + backup + " was not written: run lpc8xx read again"));
    EXPECT_EQ(r.flash, before());
    EXPECT_FALSE(std::ifstream(backup).good());
  }
  {
    const cut r = interrupted({"erase", "1-2"}, "send: E 1 2", SIGTERM);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_THAT(r.last, EndsWith(" interrupted by SIGTERM: erase stopped part-way: sectors 1-2 "
                                 "may be partly erased, nothing written: run lpc8xx erase again"));
    // Sectors 0 and 3 are as they were.
    EXPECT_EQ(r.flash.substr(0, 1024), before().substr(0, 1024));
    EXPECT_EQ(r.flash.substr(3072), before().substr(3072));
  }
}

TEST_F(faults, load) {
  // Cut before the vector table's block, which goes in last: the chip stays in ISP mode.
  const std::string partly =
      "the flash holds part of the image, and the chip will stay in ISP mode at reset because "
      "its vector table is written last";
  const std::vector<faultCase> own = {
      {{"--refuse", "J:1:11"}, ends::failed, "nothing was erased or written", true},
      {{"--refuse", "U:1:15"}, ends::failed, "nothing was erased or written", true},
      {{"--refuse", "E:1:11"},
       ends::failed,
       "sectors 0-1 may be partly erased, nothing written",
       false},
      {{"--refuse", "W:1:11"}, ends::failed, "sectors 0-1 erased, nothing written", false},
      {{"--refuse", "C:2:9"}, ends::failed, partly, false},
      {{"--refuse", "M:1:11"}, ends::failed, partly, false},
      {{"--vanish-after", "600"}, ends::failed, partly, false},
      {{"--mute-after", "6"}, ends::failed, partly, false},
      {{"--junk-before", "8:long"}, ends::failed, partly, false},
      {{"--corrupt", "100"}, ends::failed, "", false},
  };
  runAll(own, [&](const faultCase& c) { check({"load", "--full", file("app.bin")}, c); });
}

// The default load compares before it erases: a failure in that pass leaves the flash as it
// was; once a sector differs, sector 0 goes first and the vector table last.
TEST_F(faults, reflash) {
  const std::string partly =
      "the flash holds part of the image, and the chip will stay in ISP mode at reset because "
      "its vector table is written last";
  const std::vector<faultCase> own = {
      {{"--refuse", "W:1:11"}, ends::failed, "nothing was erased or written", true},
      {{"--refuse", "M:1:11"}, ends::failed, "nothing was erased or written", true},
      {{"--refuse", "E:1:11"}, ends::failed, "sector 0 may be partly erased, nothing written",
       false},
      {{"--refuse", "C:1:9"}, ends::failed, partly, false},
      {{"--corrupt", "1100"}, ends::failed, "", false},
  };
  runAll(own, [&](const faultCase& c) { check({"load", file("app.bin")}, c); });
}

TEST_F(faults, read) {
  const std::string state = "the flash is unchanged, " + file("out.bin") + " was not written";
  const std::vector<faultCase> own = {
      {{"--refuse", "J:1:11"}, ends::failed, state, true},
      {{"--refuse", "R:2:11"}, ends::failed, state, true},
      {{"--vanish-after", "40"}, ends::failed, state, true},
      {{"--mute-after", "2"}, ends::failed, state, true},
      {{"--junk-before", "3:long"}, ends::failed, state, true},
  };
  runAll(own, [&](const faultCase& c) { check({"read", file("out.bin")}, c); });
}

TEST_F(faults, erase) {
  const std::vector<faultCase> own = {
      {{"--refuse", "J:1:11"}, ends::failed, "nothing was erased", true},
      {{"--refuse", "U:1:15"}, ends::failed, "nothing was erased", true},
      {{"--refuse", "E:1:11"},
       ends::failed,
       "sectors 0-3 may be partly erased, nothing written",
       false},
      {{"--refuse", "I:1:11"}, ends::failed, "sectors 0-3 erased, nothing written", false},
      {{"--vanish-after", "30"}, ends::failed, "nothing was erased", true},
      {{"--mute-after", "3"},
       ends::failed,
       "sectors 0-3 may be partly erased, nothing written",
       false},
  };
  runAll(own, [&](const faultCase& c) { check({"erase"}, c); });
}

TEST_F(faults, info) {
  const std::string state = "the flash is unchanged";
  const std::vector<faultCase> own = {
      {{"--refuse", "J:1:11"}, ends::failed, state, true},
      {{"--refuse", "K:1:11"}, ends::failed, state, true},
      {{"--refuse", "N:1:11"}, ends::failed, state, true},
      {{"--refuse", "I:1:11"}, ends::failed, state, true},
      {{"--vanish-after", "30"}, ends::failed, state, true},
      {{"--mute-after", "3"}, ends::failed, state, true},
  };
  runAll(own, [&](const faultCase& c) { check({"info"}, c); });
}

TEST_F(faults, go) {
  const std::string state = "the flash is unchanged";
  const std::vector<faultCase> own = {
      {{"--refuse", "J:1:11"}, ends::failed, state, true},
      {{"--refuse", "U:1:15"}, ends::failed, state, true},
      {{"--refuse", "W:1:11"}, ends::failed, state, true},
      {{"--refuse", "G:1:13"}, ends::failed, "", true},
      {{"--vanish-after", "30"}, ends::failed, state, true},
      {{"--mute-after", "2"}, ends::failed, state, true},
  };
  runAll(own, [&](const faultCase& c) { check({"go"}, c); });
}

// The probe opens the port twice: a simulated chip that serves one session is gone at the
// second open, and the line says what the probe needs; with --sessions 0 it gets through.
TEST_F(faults, probeNeedsTheChipAcrossItsOpens) {
  for (const bool allSessions : {false, true}) {
    SCOPED_TRACE(allSessions ? "--sessions 0" : "one session");
    std::vector<std::string> sim = {SIM_EXE, "--link", file("tty"), "--idle-timeout", "20"};
    if (allSessions) sim.insert(sim.end(), {"--sessions", "0"});
    subprocess chip(sim);
    std::string slave;
    ASSERT_TRUE(chip.readLine(slave, 10s)) << chip.err();
    subprocess tool({LPC8XX_EXE, "-p", file("tty"), "probe"});
    const int status = tool.wait(60s);
    chip.signal(SIGTERM);
    chip.wait(30s);
    if (allSessions) {
      EXPECT_EQ(status, 0) << tool.err();
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_THAT(tool.err(), HasSubstr("the probe opens the port twice and needs the chip across "
                                      "both opens (run lpc810-sim with --sessions 0)"));
  }
}
