// lpc8xx against lpc810-sim: the program opens the simulator's pseudo-terminal as a user's
// run opens a USB-serial adapter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// A program's start (stack 0x10000400, reset vector 0xC1), then bytes a serial line must
// not touch, mixed with a counter so blocks differ; never a whole block of 0xFF.
std::string image(size_t n) {
  const char tricky[] = {'\x0D', '\x0A', '\x11', '\x13', '\xFF', '\x00'};
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = i % 3 == 0 ? tricky[(i / 3) % 6] : static_cast<char>(i);
  const char table[] = {'\x00', '\x04', '\x00', '\x10', '\xC1', '\x00', '\x00', '\x00'};
  data.replace(0, std::min<size_t>(n, 8), table, std::min<size_t>(n, 8));
  return data;
}

uint32_t wordAt(const std::string& s, size_t at) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i)
    w |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return w;
}

void putWord(std::string& s, size_t at, uint32_t w) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(w >> (8 * i));
}

// The image as lpc8xx writes it: word 7 made so that words 0-7 sum to 0.
std::string withChecksum(std::string data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 7; ++i) sum += wordAt(data, i * 4);
  putWord(data, 0x1C, 0u - sum);
  return data;
}

// The flash after an image went in from 0: the image, then 0xFF (what the erase left).
std::string flashWith(const std::string& data, size_t flashSize = 4096) {
  std::string f = data;
  f.resize(flashSize, '\xFF');
  return f;
}

struct outcome {
  int status = -1;
  std::string err;  // lpc8xx's stderr
  std::string out;  // its stdout
  int simStatus = -1;
  std::string flash;   // the chip's flash after the run
  std::string report;  // what the chip saw
};

// One simulated board in a temp folder: the chip on a pty, its flash in and out.
class board : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }

  std::string port() const { return dir_ / "ttyLPC"; }
  std::string file(const std::string& name) const { return dir_ / name; }

  // The chip starts with this flash (the part's size, the rest 0xFF) when given.
  bool startChip(std::vector<std::string> simArgs, const std::string& flashIn = "") {
    std::vector<std::string> argv = {
        SIM_EXE,    "--link",           port(),           "--flash-out", file("flash.bin"),
        "--report", file("report.txt"), "--idle-timeout", "20"};
    if (!flashIn.empty()) {
      writeAll(file("flash-in.bin"), flashIn);
      argv.insert(argv.end(), {"--flash-in", file("flash-in.bin")});
    }
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<subprocess>(argv);
    return simulatorUp(*sim_);
  }

  // lpc8xx with -p the chip's port, then args.
  outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LPC8XX_EXE, "-p", port()};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess tool(argv);
    outcome o;
    o.status = tool.wait(60s);
    o.err = tool.err();
    o.out = tool.out();
    return o;
  }

  // stop: the chip is told to end (SIGTERM) rather than waited for, for a run that may
  // never have opened the port.
  void endChip(outcome& o, bool stop = false) {
    if (!sim_) return;
    if (stop) sim_->signal(SIGTERM);
    o.simStatus = sim_->wait(30s);
    o.flash = readAll(file("flash.bin"));
    o.report = readAll(file("report.txt"));
    sim_.reset();
  }

  // One chip, one run.
  outcome once(const std::vector<std::string>& args, std::vector<std::string> simArgs = {},
               const std::string& flashIn = "") {
    if (!startChip(std::move(simArgs), flashIn)) return {};
    outcome o = run(args);
    endChip(o, true);
    return o;
  }

 private:
  tempDir dir_{"lpc8xx-e2e"};
  std::unique_ptr<subprocess> sim_;
};

std::vector<std::string> errLines(const outcome& o) { return lines(o.err); }

std::string lastLine(const outcome& o) {
  const auto l = lines(o.err);
  return l.empty() ? "" : l.back();
}

// A load's summary: the line before the last, which says where the chip is left.
std::string summaryLine(const outcome& o) {
  const auto l = lines(o.err);
  return l.size() < 2 ? "" : l[l.size() - 2];
}

// "1.2 s" at the end of a closing line as "N.N s".
std::string untimed(const std::string& line) {
  const size_t at = line.rfind(", ");
  if (at == std::string::npos || line.size() < 5 || line.compare(line.size() - 2, 2, " s") != 0) {
    return line;
  }
  return line.substr(0, at) + ", N.N s";
}

}  // namespace

TEST_F(board, loadWritesVerifiesAndReadGivesItBack) {
  struct loadCase {
    const char* what;
    std::vector<std::string> simArgs;
    size_t size;
    size_t flashSize;
    std::string summary;
  };
  const loadCase cases[] = {
      {"LPC810, 4 KB in 256-byte blocks",
       {},
       4096,
       4096,
       "wrote 4096 bytes in 16 blocks{cs}, erased sectors 0-3, verified (the chip's echo and its "
       "compare), N.N s"},
      {"LPC810, 100 bytes",
       {},
       100,
       4096,
       "wrote 100 bytes in 1 block{cs}, erased sector 0, verified (the chip's echo and its "
       "compare), "
       "N.N s"},
      {"LPC812, 5000 bytes in 1 KB blocks",
       {"--part", "lpc812"},
       5000,
       16384,
       "wrote 5000 bytes in 5 blocks{cs}, erased sectors 0-4, verified (the chip's echo and its "
       "compare), N.N s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = image(c.size);
    writeAll(file("app.bin"), data);
    std::vector<std::string> simArgs = c.simArgs;
    simArgs.insert(simArgs.end(), {"--sessions", "3"});
    ASSERT_TRUE(startChip(simArgs));
    const outcome load = run({"load", file("app.bin")});
    EXPECT_EQ(load.status, 0) << load.err;
    // The checksum the image got, said in the summary once it is written.
    std::string summary = c.summary;
    char cs[64];
    std::snprintf(cs, sizeof cs, " with the vector table checksum 0x%08x at 0x1C",
                  wordAt(withChecksum(data), 0x1C));
    summary.replace(summary.find("{cs}"), 4, cs);
    EXPECT_THAT(untimed(summaryLine(load)), summary);
    EXPECT_EQ(lastLine(load), std::string("the chip waits in ISP mode: reset it with ") +
                                  (c.flashSize == 4096 ? "PIO0_1" : "PIO0_12") +
                                  " released to start the program, or load with --go");
    // The chip is left synchronized: the next runs find it so, and read what was written.
    const outcome raw = run({"read", file("back.bin")});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_THAT(raw.err, HasSubstr("still synchronized"));
    outcome hex = run({"read", "--size", "256", file("back.hex")});
    endChip(hex);
    EXPECT_EQ(hex.status, 0) << hex.err;
    const std::string want = flashWith(withChecksum(data), c.flashSize);
    EXPECT_TRUE(hex.flash == want) << "flash differs from the image";
    EXPECT_TRUE(readAll(file("back.bin")) == want) << "read differs from the flash";
    const auto hexLines = lines(readAll(file("back.hex")));
    ASSERT_EQ(hexLines.size(), 17u);
    EXPECT_EQ(hexLines.back(), ":00000001FF\r");
    EXPECT_THAT(hexLines.front(), StartsWith(":10000000"));
    EXPECT_THAT(reportLines(hex.report, "violation"), IsEmpty());
  }
}

// On a paced line at 115200 a load onto a chip left synchronized takes at most 0.1 s more
// than onto a fresh chip, and says so in one short line. Each round compares a fresh chip's
// load with the next one on the same chip; the least of five rounds of each is taken, so
// that a busy machine does not decide.
TEST_F(board, aSecondLoadTakesAtMostATenthOfASecondMore) {
  writeAll(file("app.bin"), image(1024));
  using clock = std::chrono::steady_clock;
  double fresh = 1e9;
  double again = 1e9;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(startChip({"--pace", "--sessions", "2"}));
    const auto t0 = clock::now();
    const outcome first = run({"load", file("app.bin")});
    const auto t1 = clock::now();
    outcome second = run({"load", file("app.bin")});
    const auto t2 = clock::now();
    endChip(second);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    std::vector<std::string> synced;
    for (const auto& l : errLines(second)) {
      if (l.find("still synchronized") != std::string::npos) synced.push_back(l);
    }
    ASSERT_EQ(synced.size(), 1u) << second.err;
    EXPECT_LT(synced[0].size(), 100u) << synced[0];
    fresh = std::min(fresh, std::chrono::duration<double>(t1 - t0).count());
    again = std::min(again, std::chrono::duration<double>(t2 - t1).count());
  }
#ifndef __SANITIZE_ADDRESS__  // a time goal, measured where the code runs at its own speed
  EXPECT_LE(again - fresh, 0.1) << "fresh " << fresh << " s, left synchronized " << again << " s";
#endif
}

// flash810 leaves the chip synchronized with its echo off: lpc8xx proves it is the boot
// ROM as flash810 does, turns the echo on for its check, and writes.
TEST_F(board, aChipThatFlash810LeftSynchronizedIsTakenOver) {
  const std::string first = image(700);
  const std::string second = image(1500);
  writeAll(file("first.bin"), first);
  writeAll(file("second.bin"), second);
  ASSERT_TRUE(startChip({"--sessions", "2"}));
  subprocess flash810({FLASH810_EXE, "-port", port(), "-baud", "115200", file("first.bin")});
  EXPECT_EQ(flash810.wait(60s), 0) << flash810.err();
  outcome o = run({"load", file("second.bin")});
  endChip(o);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("the chip is still synchronized from an earlier run"));
  EXPECT_TRUE(o.flash == flashWith(withChecksum(second)));
  EXPECT_THAT(reportLines(o.report, "line"), Contains("A 1"));
  EXPECT_THAT(reportLines(o.report, "violation"), IsEmpty());
}

namespace {

// Intel HEX: the text as a build writes it.
std::string intelHexOf(const std::string& data, uint32_t base) {
  std::string out;
  for (size_t off = 0; off < data.size(); off += 16) {
    const size_t n = std::min<size_t>(16, data.size() - off);
    const uint32_t addr = base + static_cast<uint32_t>(off);
    std::vector<unsigned> rec = {static_cast<unsigned>(n), (addr >> 8) & 0xFF, addr & 0xFF, 0};
    for (size_t i = 0; i < n; ++i) rec.push_back(static_cast<uint8_t>(data[off + i]));
    unsigned sum = 0;
    char hex[4];
    out += ':';
    for (const unsigned b : rec) {
      std::snprintf(hex, sizeof hex, "%02X", b);
      out += hex;
      sum += b;
    }
    std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    out += std::string(hex) + "\n";
  }
  return out + ":00000001FF\n";
}

}  // namespace

// An image that does not start at 0 touches only the sectors it covers, and no checksum
// is set for it (it does not hold the vector table).
TEST_F(board, anImageAtANonZeroBaseTouchesOnlyItsSectors) {
  const std::string before = image(4096);
  const std::string data = image(200);
  writeAll(file("app.hex"), intelHexOf(data, 0x500));
  const outcome o = once({"load", file("app.hex")}, {}, before);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(untimed(summaryLine(o)),
            "wrote 200 bytes in 1 block, erased sector 1, verified (the chip's echo and its "
            "compare), N.N s");
  std::string want = before;
  want.replace(1024, 1024, 1024, '\xFF');
  want.replace(0x500, data.size(), data);
  EXPECT_TRUE(o.flash == want);
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("checksum")));
}

TEST_F(board, theChecksumIsSetAndSaidOrKeptWithAWarning) {
  const std::string data = image(1024);
  writeAll(file("app.bin"), data);
  const std::string fixed = withChecksum(data);
  char line[160];
  std::snprintf(line, sizeof line,
                "vector table checksum at 0x1C: 0x%08x in the file, 0x%08x set in the image",
                wordAt(data, 0x1C), wordAt(fixed, 0x1C));
  const outcome set = once({"load", file("app.bin")});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_THAT(errLines(set), Contains(std::string(line)));
  EXPECT_TRUE(set.flash == flashWith(fixed));
  const outcome kept = once({"load", "--keep-checksum", file("app.bin")});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(kept.err, HasSubstr("warning: the vector table checksum at 0x1C is"));
  EXPECT_TRUE(kept.flash == flashWith(data));
}

TEST_F(board, eachWayOfVerifyingSaysWhatItDid) {
  struct verifyCase {
    std::vector<std::string> args;
    std::vector<std::string> simArgs;
    std::string summaryEnd;
  };
  const verifyCase cases[] = {
      {{}, {}, "verified (the chip's echo and its compare), N.N s"},
      {{"--verify=read"}, {}, "verified by reading back, N.N s"},
      {{"--no-verify"}, {}, "not verified, N.N s"},
      {{},
       {"--boot-remap"},
       "verified (the chip's echo and its compare) except 0x00-0x3F (the chip shows its boot ROM "
       "there in ISP mode), which was not compared, N.N s"},
      {{"--verify", "read"},
       {"--boot-remap"},
       "verified by reading back except 0x00-0x3F (the chip shows its boot ROM there in ISP "
       "mode), which was not compared, N.N s"},
  };
  const std::string data = image(2000);
  writeAll(file("app.bin"), data);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"load", file("app.bin")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args) + ::testing::PrintToString(c.simArgs));
    const outcome o = once(args, c.simArgs);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(untimed(summaryLine(o)), EndsWith(c.summaryEnd));
    EXPECT_TRUE(o.flash == flashWith(withChecksum(data)));
  }
}

// A flash byte that does not take what was sent: both ways of verifying catch it.
TEST_F(board, aCorruptedByteFailsTheVerify) {
  struct corruptCase {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string data = image(2000);
  writeAll(file("app.bin"), data);
  const auto held = static_cast<uint8_t>(data[1500]) ^ 1;
  char readLine[200];
  std::snprintf(readLine, sizeof readLine,
                "verify: flash 0x000005dc does not hold the image's byte (it reads 0x%02x, the "
                "image has 0x%02x): load again; if it fails again the flash there may be worn out",
                held, static_cast<uint8_t>(data[1500]));
  // The chip's compare names the word; this byte is the first of it.
  char echoLine[300];
  std::snprintf(echoLine, sizeof echoLine,
                "verify: flash 0x000005dc does not hold the image's byte (the chip's compare found "
                "the word at 0x000005dc different; it reads 0x%02x, the image has 0x%02x): load "
                "again; if it fails again the flash there may be worn out",
                held, static_cast<uint8_t>(data[1500]));
  const corruptCase cases[] = {
      {{}, std::string(echoLine)},
      {{"--verify=read"}, readLine},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"load", file("app.bin")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const outcome o = once(args, {"--corrupt", "1500"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(lastLine(o), c.line);
  }
}

TEST_F(board, eraseTakesTheSectorsAskedForAndBlankChecksThem) {
  const std::string before = image(4096);
  struct eraseCase {
    std::vector<std::string> args;
    size_t from;
    size_t to;  // bytes from..to-1 erased
    std::string summary;
  };
  const eraseCase cases[] = {
      {{"erase"}, 0, 4096, "erased sectors 0-3, blank-checked, N.N s"},
      {{"erase", "2"}, 2048, 3072, "erased sector 2, blank-checked, N.N s"},
      {{"erase", "1-2"}, 1024, 3072, "erased sectors 1-2, blank-checked, N.N s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const outcome o = once(c.args, {}, before);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(untimed(lastLine(o)), c.summary);
    std::string want = before;
    want.replace(c.from, c.to - c.from, c.to - c.from, '\xFF');
    EXPECT_TRUE(o.flash == want);
  }
}

// A chip that started with CRP1 lets everything be erased, and refuses the blank check
// until its next reset: said, not taken for a failure.
TEST_F(board, eraseOfAProtectedChipSaysTheBlankCheckMustWait) {
  std::string crp1 = image(2048);
  putWord(crp1, 0x2FC, 0x12345678);
  const outcome o = once({"erase"}, {}, crp1);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(untimed(lastLine(o)),
            "erased sectors 0-3, not blank-checked: the chip refuses that until it is reset (the "
            "code read protection it started with holds until then), N.N s");
  EXPECT_TRUE(o.flash == std::string(4096, '\xFF'));
}

TEST_F(board, infoTellsThePartItsProtectionAndWhatItWouldStart) {
  std::string program = withChecksum(image(1500));
  std::string crp1 = program;
  crp1.resize(0x300, '\xFF');
  putWord(crp1, 0x2FC, 0x12345678);
  struct infoCase {
    const char* what;
    std::vector<std::string> simArgs;
    std::string flash;
    std::vector<std::string> out;
  };
  const std::string header =
      "part:        LPC810M021FN8, 4 KB flash (sectors 0-3), 1 KB RAM\n"
      "part id:     0x00008100 (33024)\n"
      "boot code:   1.0\n";
  const infoCase cases[] = {
      {"a program",
       {},
       program,
       {"protection:  none", "blank:       2-3",
        "at reset:    starts the program in flash (vector table checksum right)"}},
      {"blank",
       {},
       "",
       {"protection:  none", "blank:       0-3",
        "at reset:    stays in the boot ROM (sector 0 is blank)"}},
      {"the boot ROM shown at 0",
       {"--boot-remap"},
       program,
       {"protection:  none", "blank:       2-3",
        "at reset:    unknown (the chip shows its boot ROM at 0x00-0x3F in ISP mode, so the "
        "vector table cannot be read)"}},
      {"CRP1",
       {},
       crp1,
       {"protection:  CRP1 (the chip refuses to read its flash)",
        "blank:       unknown (the protection forbids the blank check)",
        "at reset:    unknown (the code read protection hides the vector table)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome o = once({"info"}, c.simArgs, c.flash);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith(header));
    const auto out = lines(o.out);
    ASSERT_EQ(out.size(), 7u) << o.out;
    EXPECT_THAT(out[3],
                MatchesRegex("unique id:   [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8}"));
    EXPECT_THAT(std::vector<std::string>(out.begin() + 4, out.end()),
                ::testing::ElementsAreArray(c.out));
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.flash == flashWith(c.flash)) << "info changed the flash";
  }
}

// Without reset lines, go and load --go restart the chip through a reset stub in RAM, which
// the chip model takes as a reset with the ISP pin high; --go=jump is G at the reset handler.
// Every real firmware image's handler is off a word boundary (0xC3 here): G refuses it on a
// strict chip, and the line says how to start the program.
TEST_F(board, goStartsTheProgramAsAResetDoes) {
  std::string code = image(1500);
  putWord(code, 0, 0x10000400);  // stack pointer: the top of RAM
  putWord(code, 4, 0x000000C3);  // reset handler, Thumb, as a build leaves it
  const std::string program = withChecksum(code);
  writeAll(file("app.bin"), program);
  writeAll(file("nosum.bin"), code);
  const std::string stubLines[] = {"W 268436224 28", "G 268436224 T"};
  const std::string restarted =
      "reset the chip through a stub in RAM: the boot ROM starts the program in its flash as at "
      "power-up, unless the ISP pin (PIO0_1) is still held low, which keeps it in ISP mode";
  struct goCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> simArgs;
    std::string flashIn;
    int status;
    std::string last;      // lpc8xx's last line
    std::string lastGo;    // the chip's last "go" event
    std::string lastBoot;  // its last "boot" event; "" for none
  };
  const std::string stubGo = "the reset stub at 0x10000300: a system reset, the ISP pin high";
  const std::string runs = "valid user code: the chip runs the flash, it never answers";
  const goCase cases[] = {
      {"go", {"go"}, {"--strict-go"}, program, 0, restarted, stubGo, runs},
      {"load --go",
       {"load", "--go", file("app.bin")},
       {"--strict-go"},
       "",
       0,
       restarted,
       stubGo,
       runs},
      {"load --go, the checksum kept wrong: ISP again",
       {"load", "--go", "--keep-checksum", file("nosum.bin")},
       {"--strict-go"},
       "",
       0,
       "reset the chip through a stub in RAM, but the image's vector table checksum at 0x1C is "
       "not valid: the boot ROM stays in ISP mode",
       stubGo,
       "no valid user code: the chip enters ISP"},
      {"go --go=check: the program runs",
       {"go", "--go=check"},
       {"--strict-go"},
       program,
       0,
       "nothing answers \"?\" after the reset: the chip has left ISP mode for its program",
       stubGo,
       runs},
      {"go --go=check: no valid program, ISP again",
       {"go", "--go=check"},
       {"--strict-go"},
       code,
       1,
       "the chip came back in ISP mode: it answers \"?\" with Synchronized, so at its reset the "
       "ISP pin (PIO0_1) was held low or the flash holds no valid vector table: release the pin "
       "(or load an image with a valid checksum) and run go again",
       stubGo,
       "no valid user code: the chip enters ISP"},
      {"load --go=jump on a lenient chip",
       {"load", "--go=jump", file("app.bin")},
       {},
       "",
       0,
       "started the program at 0x000000c2 with the boot ROM's G (--go=jump): its stack pointer "
       "is not loaded and its interrupts still go to the boot ROM; go without --go=jump starts "
       "it as a reset does",
       "the program in flash at 0x000000c2",
       ""},
      {"load --go=jump on a strict chip",
       {"load", "--go=jump", file("app.bin")},
       {"--strict-go"},
       "",
       1,
       "\"G 194 T\" refused by the chip: 13 ADDR_ERROR: the image is written and verified; the "
       "program was not started: reset the board with the ISP pin (PIO0_1) released to start "
       "it, or wire --reset-pin",
       "",
       ""},
      {"go --go=jump on a strict chip",
       {"go", "--go=jump"},
       {"--strict-go"},
       program,
       1,
       "\"G 194 T\" refused by the chip: 13 ADDR_ERROR: the program was not started: reset the "
       "board with the ISP pin (PIO0_1) released to start it, or wire --reset-pin",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome o = once(c.args, c.simArgs, c.flashIn);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(lastLine(o), c.last);
    const auto go = reportLines(o.report, "go");
    EXPECT_EQ(go.empty() ? "" : go.back(), c.lastGo);
    const auto boot = reportLines(o.report, "boot");
    EXPECT_EQ(boot.empty() ? "" : boot.back(), c.lastBoot);
    if (c.lastGo == stubGo) {
      auto sent = reportLines(o.report, "line");
      if (!sent.empty() && sent.back() == "?") sent.pop_back();  // --go=check's question
      EXPECT_THAT(std::vector<std::string>(sent.end() - 2, sent.end()),
                  ElementsAre(stubLines[0], stubLines[1]));
    }
    EXPECT_THAT(reportLines(o.report, "violation"), IsEmpty());
  }
}

// Every refusal before the flash is touched leaves it byte for byte as it was.
TEST_F(board, guardsRefuseAndLeaveTheFlashUnchanged) {
  const std::string before = withChecksum(image(4096));
  std::string crp3 = image(1024);
  putWord(crp3, 0x2FC, 0x43218765);
  std::string noIsp = image(1024);
  putWord(noIsp, 0x2FC, 0x4E697370);
  writeAll(file("big.bin"), image(4097));
  writeAll(file("crp3.bin"), crp3);
  writeAll(file("noisp.bin"), noIsp);
  writeAll(file("elf.bin"), std::string("\x7f"
                                        "ELF\x01\x01\x01",
                                        7) +
                                std::string(100, '\0'));
  struct guardCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> simArgs;
    std::string line;  // the last line, or (starting with "...") how it ends
  };
  const guardCase cases[] = {
      {"image larger than the part",
       {"load", file("big.bin")},
       {},
       "the image ends at 0x00001001, beyond the 4096-byte flash of LPC810M021FN8 (part id "
       "0x00008100): nothing was erased or written"},
      {"CRP3",
       {"load", file("crp3.bin")},
       {},
       "the image sets CRP3 (0x43218765 at 0x2FC): CRP3 shuts ISP and SWD out for good: nothing "
       "but the program itself can ever change this chip's flash again; nothing was written "
       "(--allow-crp writes it all the same)"},
      {"NO_ISP",
       {"load", file("noisp.bin")},
       {},
       "the image sets NO_ISP (0x4e697370 at 0x2FC): NO_ISP stops the chip from entering ISP "
       "mode by its ISP pin: only a blank flash lets it in again (SWD still works); nothing was "
       "written (--allow-crp writes it all the same)"},
      {"no such file",
       {"load", file("missing.bin")},
       {},
       "open " + file("missing.bin") + ": No such file or directory"},
      {"sector beyond the part",
       {"erase", "2-4"},
       {},
       "erase: LPC810M021FN8 (part id 0x00008100) has sectors 0-3, no sector 4: nothing was "
       "erased"},
      {"read beyond the part",
       {"read", "--size", "8k", file("out.bin")},
       {},
       "--size 8192 is more than the 4096-byte flash of LPC810M021FN8 (part id 0x00008100): "
       "nothing was read"},
      {"erase refused for the protection",
       {"erase", "0"},
       {"--refuse", "E:1:19"},
       "\"E 0 0\" refused by the chip: 19 CODE_READ_PROTECTION_ENABLED: the flash is code-read "
       "protected (CRP1 or CRP2 at 0x2FC), which forbids it; erasing all sectors (lpc8xx erase) "
       "removes the protection together with the program"},
      {"reset lines on a port without them",
       {"--reset-pin", "dtr", "info"},
       {},
       "assert DTR on " + port() +
           ": the port has no modem-control lines (a pseudo-terminal or a network port has none; "
           "put the chip into ISP mode by hand and leave the lines out)"},
      {"go with G on a part that shows its boot ROM at 0",
       {"go", "--go=jump"},
       {"--boot-remap"},
       "cannot start the program with G: the chip shows its boot ROM at 0x00-0x3F in ISP mode, so "
       "the program's reset handler cannot be read; start it with a reset (go without "
       "--go=jump), or reset the board with the ISP pin (PIO0_1) released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome o = once(c.args, c.simArgs, before);
    EXPECT_EQ(o.status, 1) << o.err;
    const std::string last = lastLine(o);
    if (c.line.rfind("...", 0) == 0) {
      // The port's own words for the refusal come first.
      EXPECT_THAT(last, AllOf(HasSubstr(port()), EndsWith(c.line.substr(3))));
    } else {
      EXPECT_EQ(last, c.line);
    }
    EXPECT_TRUE(o.flash == before) << "the flash changed";
  }
  // An image that is no raw binary (until the readers for its format exist) is refused.
  const outcome elf = once({"load", file("elf.bin")}, {}, before);
  EXPECT_EQ(elf.status, 1) << elf.err;
  EXPECT_TRUE(elf.flash == before);
}

// CRP1 is written, with a warning; CRP3 only with --allow-crp.
TEST_F(board, protectionWarnedOrWrittenOnlyWhenAllowed) {
  std::string crp1 = image(1024);
  putWord(crp1, 0x2FC, 0x12345678);
  writeAll(file("crp1.bin"), crp1);
  const outcome o = once({"load", file("crp1.bin")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("warning: the image sets CRP1 (0x12345678 at 0x2FC)"));
  EXPECT_TRUE(o.flash == flashWith(withChecksum(crp1)));
  std::string crp3 = image(1024);
  putWord(crp3, 0x2FC, 0x43218765);
  writeAll(file("crp3.bin"), crp3);
  const outcome allowed = once({"load", "--allow-crp", file("crp3.bin")});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_THAT(allowed.err, HasSubstr("warning: the image sets CRP3"));
  EXPECT_TRUE(allowed.flash == flashWith(withChecksum(crp3)));
}

TEST_F(board, quietVerboseAndTheCommandLine) {
  writeAll(file("app.bin"), image(300));
  const outcome quiet = once({"-q", "load", file("app.bin")});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const outcome verbose = once({"load", file("app.bin"), "--verbose"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  const auto log = errLines(verbose);
  EXPECT_THAT(log, Contains(MatchesRegex("[0-9/]{10} [0-9:]{8} send: W 268436224 256<CR><LF>")));
  EXPECT_THAT(log[log.size() - 2],
              MatchesRegex("[0-9/]{10} [0-9:]{8} wrote 300 bytes in 2 blocks.*"));
  // A bad command line: one line, the short usage, status 2, no chip needed.
  subprocess bad({LPC8XX_EXE, "flash", file("app.bin")});
  EXPECT_EQ(bad.wait(10s), 2);
  const auto badLines = lines(bad.err());
  ASSERT_GE(badLines.size(), 2u);
  EXPECT_EQ(badLines[0],
            "lpc8xx: unknown command \"flash\" (info, load, read, erase, go, "
            "checksum, probe or term)");
  EXPECT_THAT(badLines[1], StartsWith("usage: lpc8xx [OPTIONS] COMMAND [ARGS]"));
}

// --addr puts a raw binary where it says, over what the flash held around it; the checksum
// only where the image covers the vector table, the CRP guard and the flash's end as for
// any image; files that carry their own addresses refuse it.
TEST_F(board, rawBinaryAtAnAddress) {
  const std::string before = withChecksum(image(4096));
  const std::string data = image(100);  // word 7 of it is not a valid checksum
  writeAll(file("app.bin"), data);
  std::string crp3 = image(0x100);
  putWord(crp3, 0xFC, 0x43218765);  // lands at 0x2FC
  writeAll(file("crp3.bin"), crp3);
  writeAll(file("app.hex"), ":0400000001020304F2\n:00000001FF\n");
  struct addrCase {
    std::vector<std::string> args;
    int status;
    const char* says;
    size_t at;  // where data lands when it loads
  };
  const addrCase cases[] = {
      {{"load", "--addr", "0x800", file("app.bin")}, 0, "wrote 100 bytes", 0x800},
      {{"load", file("app.bin"), "--addr=2100"}, 0, "wrote 100 bytes", 2100},
      {{"load", "--addr", "0x200", file("crp3.bin")}, 1, "the image sets CRP3", 0},
      {{"load", "--addr", "0xFC0", file("app.bin")}, 1, "the image ends at 0x00001024", 0},
      {{"load", "--addr", "0x800", file("app.hex")},
       1,
       "is an Intel HEX file, which carries its own addresses: --addr is for a raw binary",
       0},
  };
  for (const addrCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const outcome o = once(c.args, {}, before);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.says));
    std::string expected = before;
    if (c.status == 0) {
      // Whole sectors are erased; the image's bytes go in, the rest of them reads 0xFF.
      const size_t first = c.at / 1024 * 1024;
      const size_t last = (c.at + data.size() - 1) / 1024 * 1024 + 1024;
      std::fill(expected.begin() + static_cast<long>(first),
                expected.begin() + static_cast<long>(last), '\xFF');
      expected.replace(c.at, data.size(), data);
    }
    EXPECT_TRUE(o.flash == expected);
  }
}
