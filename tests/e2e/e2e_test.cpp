// flash810 against lpc810-sim: the tool opens the simulator's pseudo-terminal as a
// user's run opens a USB-serial adapter.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/baud.h"
#include "base/strfmt.h"
#include "image/fixtures.h"
#include "support/files.h"
#include "support/oracle.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// The log without the 20-character "YYYY/MM/DD HH:MM:SS " stamps, which must all be there,
// and with the run's duration as the oracle writes it.
std::vector<std::string> untimed(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& l : lines(log)) {
    EXPECT_THAT(
        l, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
    out.push_back(withoutDuration(l.size() >= 20 ? l.substr(20) : l));
  }
  return out;
}

// Whether a program of that name is on the PATH, as the shell would find it.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Bytes a serial line must not touch, mixed with a counter so blocks differ. XON leads: a
// file of a lone CR is text, which flash810 refuses.
std::string image(size_t n) {
  const char tricky[] = {'\x11', '\x0D', '\x0A', '\x13', '\xFF', '\x00'};
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = i % 3 == 0 ? tricky[(i / 3) % 6] : static_cast<char>(i);
  return data;
}

struct outcome {
  int status = -1;
  std::string log;
  double seconds = 0;
  int simStatus = -1;
  std::string flash;   // the simulated chip's flash after the run
  std::string report;  // what the simulated chip saw
  std::string simOut;  // the simulated chip's standard output
  long maxRssKb = 0;   // the tool's peak memory
  termios before{};    // the port's settings before and after the run, when watched
  termios after{};
  ttyRates ratesBefore;  // and both its rates, as the kernel keeps them
  ttyRates ratesAfter;
};

// A port configured the way a terminal program might leave it: cooked, 2400 baud.
bool makeCooked(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  tio.c_lflag |= ICANON | ECHO | ISIG;
  tio.c_iflag |= ICRNL | IXON;
  tio.c_oflag |= OPOST;
  ::cfsetispeed(&tio, B2400);
  ::cfsetospeed(&tio, B2400);
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// One step of another client's dialogue: bytes it sends, and what it reads before it goes
// on ("" for nothing).
struct clientStep {
  std::string send;
  std::string until;
};

// Another ISP client, run to a point and stopped there: it opens the port raw at `baud`,
// takes its steps and closes the port, leaving the chip as it is. Fails the test (and
// returns false) when an answer does not come within its bound.
bool stoppedClient(const std::string& port, speed_t baud, const std::vector<clientStep>& steps) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << port;
    return false;
  }
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, baud);
  ::cfsetospeed(&tio, baud);
  ::tcsetattr(fd, TCSANOW, &tio);
  bool ok = true;
  std::string got;
  for (const auto& step : steps) {
    if (::write(fd, step.send.data(), step.send.size()) != static_cast<ssize_t>(step.send.size())) {
      ADD_FAILURE() << "cannot write to " << port;
      ok = false;
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ok && got.find(step.until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd in{fd, POLLIN, 0};
      char buf[256];
      ssize_t n = 0;
      if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0 ||
          (n = ::read(fd, buf, sizeof buf)) <= 0) {
        ADD_FAILURE() << "no \"" << step.until << "\" from the chip; got \"" << got << "\"";
        ok = false;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    if (!ok) break;
    got.erase(0, got.find(step.until) + step.until.size());
  }
  ::close(fd);
  return ok;
}

// A simulated board: a temp folder with the link to the pty, the image and the chip's
// files. Several can run at once.
class bench {
 public:
  bool ready() const { return dir_.made(); }
  std::string imagePath() const { return dir_ / "app.bin"; }

  std::vector<std::string> afterImage;  // arguments after the image path
  std::string interruptOn;              // signal the tool once its log holds this
  int interruptWith = SIGINT;
  bool watchSettings = false;
  unsigned long watchRate = 0;          // with watchSettings, both ways before the run (0: 2400)
  std::vector<std::string> wrapper;     // the tool runs through this, e.g. a shell
  std::string closeErrOn;               // stop reading the tool's stderr once it holds this
  // The chip is stopped (SIGSTOP) from before the port is watched until the tool's log
  // holds this: every open of the port reaches it at once, as on a loaded machine.
  std::string chipStoppedUntil;
  subprocess::stdio toolStdio = subprocess::stdio::piped;
  std::string port() const { return dir_ / "ttyLPC"; }
  std::string file(const std::string& name) const { return dir_ / name; }

  // Starts the chip with the given switches, runs the tool, waits for both.
  outcome flash(const std::string& data, std::vector<std::string> toolArgs,
                std::vector<std::string> simArgs = {}) {
    // The watched port is read after the tool has gone, and only while the chip keeps its
    // pty: once the chip exits, the pty hangs up and tcgetattr on our descriptor fails
    // (EIO). The chip learns of opens and closes from file events, and the kernel merges
    // an open into the one before it while that is unread: with ours and the tool's
    // merged, the tool's close looks like the last, and the chip ends at once. So a
    // watched chip serves until it is told to stop, after we have read the port.
    if (watchSettings) simArgs.insert(simArgs.end(), {"--sessions", "0"});
    if (!startChip(simArgs)) return outcome{};
    outcome o = run(data, std::move(toolArgs));
    if (watchSettings) sim_->signal(SIGTERM);
    endChip(o);
    return o;
  }

  // One simulated chip for one run or several (with --sessions): started here, ended by
  // endChip.
  bool startChip(const std::vector<std::string>& simArgs) {
    std::vector<std::string> simArgv = {SIM_EXE,
                                        "--link",
                                        port(),
                                        "--flash-out",
                                        dir_ / "flash.bin",
                                        "--report",
                                        dir_ / "report.txt",
                                        "--idle-timeout",
                                        "20"};
    simArgv.insert(simArgv.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<subprocess>(simArgv);
    return simulatorUp(*sim_);
  }

  // Runs the tool once against the running chip.
  outcome run(const std::string& data, std::vector<std::string> toolArgs) {
    writeAll(imagePath(), data);
    outcome o;
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {FLASH810_EXE, "-port", port()});
    argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
    argv.push_back(imagePath());
    argv.insert(argv.end(), afterImage.begin(), afterImage.end());
    // Held open across the run only to read the settings; takes no lock. The chip serves
    // until we stop it (see flash), so the pty stays up until it has been read again.
    if (!chipStoppedUntil.empty() && sim_) sim_->signal(SIGSTOP);
    const int watch = watchSettings ? ::open(port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (watchSettings && (watch < 0 || !makeCooked(watch) ||
                          (watchRate != 0 && setCustomBaud(watch, watchRate) != 0) ||
                          ::tcgetattr(watch, &o.before) != 0 ||
                          getTtyRates(watch, o.ratesBefore) != 0)) {
      ADD_FAILURE() << "cannot watch the port's settings";
    }
    const auto start = subprocess::clock::now();
    subprocess tool(argv, toolStdio);
    if (!chipStoppedUntil.empty() && sim_) {
      EXPECT_TRUE(tool.waitForErr(chipStoppedUntil, 30s)) << tool.err();
      sim_->signal(SIGCONT);
    }
    if (!interruptOn.empty()) {
      EXPECT_TRUE(tool.waitForErr(interruptOn, 30s)) << tool.err();
      tool.signal(interruptWith);
    }
    if (!closeErrOn.empty()) {
      EXPECT_TRUE(tool.waitForErr(closeErrOn, 30s)) << tool.err();
      tool.closeErr();
    }
    o.status = tool.wait(60s);
    o.maxRssKb = tool.maxRssKb();
    if (watch >= 0) {
      EXPECT_EQ(::tcgetattr(watch, &o.after), 0);
      EXPECT_EQ(getTtyRates(watch, o.ratesAfter), 0);
      ::close(watch);
    }
    o.seconds = std::chrono::duration<double>(subprocess::clock::now() - start).count();
    o.log = tool.err();
    EXPECT_EQ(tool.out(), "") << "the tool writes nothing to standard output";
    return o;
  }

  // Waits for the chip to exit; its status, flash and report go into o.
  void endChip(outcome& o) {
    if (!sim_) return;
    o.simStatus = sim_->wait(30s);
    o.simOut = sim_->out();
    o.flash = readAll(dir_ / "flash.bin");
    o.report = readAll(dir_ / "report.txt");
    sim_.reset();
  }

 private:
  tempDir dir_{"flash810-e2e"};
  std::unique_ptr<subprocess> sim_;
};

class e2e : public ::testing::Test, public bench {
 protected:
  void SetUp() override { ASSERT_TRUE(ready()); }
};

}  // namespace

TEST_F(e2e, flashesAndVerifiesEverySizeWithTheExactDialogue) {
  for (const size_t size : {0, 1, 63, 64, 100, 1024, 1100, 4096}) {
    for (const bool verify : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (verify ? " bytes, verified" : " bytes"));
      const std::string data = image(size);
      const outcome o = flash(data, verify ? std::vector<std::string>{"-baud", "115200", "-verify"}
                                           : std::vector<std::string>{"-baud", "115200"});
      EXPECT_EQ(o.status, 0) << o.log;
      EXPECT_THAT(untimed(o.log), ElementsAreArray(expectedLog(imagePath(), data, verify, true)));
      EXPECT_EQ(o.simStatus, 0);
      EXPECT_TRUE(o.flash == expectedFlash(data)) << "flash differs from the image";
      EXPECT_THAT(reportLines(o.report, "warning"), ::testing::IsEmpty());
      EXPECT_THAT(reportLines(o.report, "violation"), ::testing::IsEmpty());
    }
  }
}

TEST_F(e2e, chipSeesRaw8N1AtTheRequestedRate) {
  for (const char* baud : {"9600", "115200", "250000"}) {
    SCOPED_TRACE(baud);
    const outcome o = flash(image(64), {"-baud", baud});
    EXPECT_EQ(o.status, 0) << o.log;
    const auto settings = reportLines(o.report, "settings");
    ASSERT_EQ(settings.size(), 1u) << o.report;
    EXPECT_THAT(settings[0], StartsWith(std::string("baud=") + baud +
                                        " databits=8 parity=none stopbits=1 crtscts=0 ixon=0 "
                                        "ixoff=0 ixany=0 icanon=0 echo=0 isig=0 opost=0 icrnl=0 "
                                        "inlcr=0 igncr=0 istrip=0"));
  }
}

TEST_F(e2e, chipTakingOurOwnUnlockCodeNeedsNoFallback) {
  const std::string data = image(100);
  const outcome o = flash(data, {"-verify"}, {"--unlock-code", "31705"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_THAT(untimed(o.log), ElementsAreArray(expectedLog(imagePath(), data, true, false)));
  EXPECT_TRUE(o.flash == expectedFlash(data));
}

TEST_F(e2e, theChipSeesExactlyTheLinesTheToolLogs) {
  const outcome o = flash(image(1100), {"-verify"}, {"--chunked", "--noise-before-sync", "3"});
  EXPECT_EQ(o.status, 0) << o.log;
  std::vector<std::string> sent;
  for (const auto& l : untimed(o.log)) {
    if (l == "send: ?") sent.push_back("?");
    if (l.rfind("send: ", 0) == 0 && l.size() > 14) sent.push_back(l.substr(6, l.size() - 14));
  }
  EXPECT_THAT(reportLines(o.report, "line"), ElementsAreArray(sent));
}

TEST_F(e2e, failuresEndWithOneLineNamingWhatFailed) {
  struct failCase {
    const char* what;
    std::vector<std::string> simArgs;
    size_t size;
    ::testing::Matcher<std::string> lastLine;  // after the timestamp
  };
  // Whether the next read or the next write finds the device gone is a matter of timing.
  const auto gone = [this](const char* op) {
    return StartsWith(std::string(op) + " " + port() + ": device disconnected");
  };
  const failCase cases[] = {
      {"refused prepare",
       {"--refuse", "P:3:7"},
       1100,
       "\"P 0 0\" refused by the chip: 7 INVALID_SECTOR"},
      {"image larger than the flash",
       {},
       4097,
       "the image is 4097 bytes, larger than the 4096-byte flash of the LPC810M021FN8 (part id "
       "33024): nothing was erased or written"},
      {"device vanishes mid-run",
       {"--vanish-after", "100"},
       1100,
       ::testing::AnyOf(gone("read"), gone("write"))},
      {"corrupted flash byte", {"--corrupt", "1099"}, 1100, "verify error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome o = flash(image(c.size), {"-verify"}, c.simArgs);
    EXPECT_EQ(o.status, 1) << o.log;
    const auto log = untimed(o.log);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), c.lastLine);
  }
}

// The real 3 s bound, for a chip that says nothing and one that never stops talking;
// both boards run at once.
TEST_F(e2e, silentOrChattyChipEndsTheRunWithinTheBound) {
  const std::string hint =
      "; reset the chip into ISP mode (hold its ISP pin low while resetting it: PIO0_1 on the "
      "LPC810, PIO0_12 on the LPC811/812/82x), and check the port, "
      "the baud rate, the wiring (TXD and RXD) and that no other program is reading the port";
  bench chatty;
  ASSERT_TRUE(chatty.ready());
  auto noisy = std::async(std::launch::async, [&chatty] {
    return chatty.flash(image(10), {"-baud", "115200"}, {"--noise-handshake"});
  });
  const outcome silent = flash(image(10), {"-baud", "115200"}, {"--silent"});
  const outcome chattyRun = noisy.get();
  for (const bool isChatty : {false, true}) {
    SCOPED_TRACE(isChatty ? "--noise-handshake" : "--silent");
    const outcome& o = isChatty ? chattyRun : silent;
    EXPECT_EQ(o.status, 1) << o.log;
    EXPECT_GE(o.seconds, 3.0);
    EXPECT_LT(o.seconds, 5.0);
    const std::string last = untimed(o.log).back();
    EXPECT_THAT(last, StartsWith("timeout on " + (isChatty ? chatty.port() : port()) +
                                 " after 3.0 s: no \"Synchronized\" from the chip"));
    EXPECT_THAT(last, ::testing::EndsWith(hint));
    EXPECT_EQ(last.find("other lines received") != std::string::npos, isChatty);
  }
}

// The chip is not reset between two runs: the second finds it still synchronised, from a
// run that left echo off (it went well) or on (refused "A 0"), and flashes all the same.
TEST_F(e2e, aSecondRunWithoutAResetFindsTheChipStillSynchronized) {
  for (const bool echoLeftOn : {false, true}) {
    SCOPED_TRACE(echoLeftOn ? "echo left on" : "echo left off");
    std::vector<std::string> simArgs = {"--sessions", "2"};
    if (echoLeftOn) simArgs.insert(simArgs.end(), {"--refuse", "A:1:12"});
    ASSERT_TRUE(startChip(simArgs));
    const outcome first = run(image(1100), {"-baud", "115200"});
    EXPECT_EQ(first.status, echoLeftOn ? 1 : 0) << first.log;
    std::string second = image(700);
    std::reverse(second.begin(), second.end());
    outcome o = run(second, {"-baud", "115200", "-verify"});
    endChip(o);
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_THAT(untimed(o.log),
                ElementsAreArray(withResync(expectedLog(imagePath(), second, true, true), echoLeftOn)));
    EXPECT_LT(o.seconds, 1.5) << "the probe costs less than 0.1 s";
    EXPECT_EQ(o.simStatus, 0);
    std::string flash = expectedFlash(second);
    if (!echoLeftOn) flash.replace(1024, 1024, expectedFlash(image(1100)).substr(1024, 1024));
    EXPECT_TRUE(o.flash == flash) << "flash differs from the second image";
    EXPECT_THAT(reportLines(o.report, "session"), ::testing::ElementsAre("1", "2"));
  }
}

// On a paced line at 115200, a run on a chip left synchronized takes at most 0.1 s more
// than one on a fresh chip: the probe waits only as long as a boot ROM takes to answer.
// Each round compares a fresh chip's run with the next run on the same chip; the least of
// five rounds of each is taken, so that a busy machine does not decide.
TEST_F(e2e, aSecondRunTakesAtMostATenthOfASecondMore) {
  const std::string data = image(1024);
  double fresh = 1e9;
  double again = 1e9;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(startChip({"--pace", "--sessions", "2"}));
    const outcome first = run(data, {"-baud", "115200"});
    outcome second = run(data, {"-baud", "115200"});
    endChip(second);
    ASSERT_EQ(first.status, 0) << first.log;
    ASSERT_EQ(second.status, 0) << second.log;
    EXPECT_THAT(second.log, HasSubstr("the chip is still synchronized from an earlier run"));
    fresh = std::min(fresh, first.seconds);
    again = std::min(again, second.seconds);
  }
#ifndef __SANITIZE_ADDRESS__  // a time goal, measured where the code runs at its own speed
  EXPECT_LE(again - fresh, 0.1) << "fresh " << fresh << " s, left synchronized " << again << " s";
#endif
}

// A fresh chip whose "Synchronized" comes late (a slow adapter, a network bridge) is taken
// for one left synchronized and asked with "J", which it takes for a wrong answer: its
// "Synchronized" then comes after the "J", and the handshake starts over, with the whole
// answer time for "?" and no "J", which the chip back in auto-baud would otherwise measure.
TEST_F(e2e, aChipThatAnswersLateIsStillFound) {
  const std::string data = image(300);
  for (const char* late : {"60", "400"}) {
    SCOPED_TRACE(std::string("Synchronized ") + late + " ms late");
    const outcome o = flash(data, {"-baud", "115200", "-verify"}, {"--sync-late", late});
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_EQ(untimed(o.log).back(), "done!");
    EXPECT_THAT(o.log, HasSubstr("the chip answered \"?\" late and took \"J\" for a wrong "
                                 "answer; starting over"));
    const std::vector<std::string> heard = reportLines(o.report, "line");
    ASSERT_GE(heard.size(), 5u) << o.report;
    EXPECT_EQ(std::vector<std::string>(heard.begin(), heard.begin() + 5),
              (std::vector<std::string>{"?", "J", "?", "Synchronized", "12284"}));
    EXPECT_THAT(reportLines(o.report, "violation"),
                ::testing::Not(::testing::Contains(HasSubstr("before synchronisation"))))
        << "a \"J\" reached the chip in auto-baud";
    EXPECT_TRUE(o.flash == expectedFlash(data));
  }
}

// Another client stopped at some point of its dialogue (killed, or closed early) leaves the
// chip in that state for the next run, with no reset in between. Each state the boot ROM
// can be left in is recognised: the run either ends done! with the flash right, or names
// the remedy. The data phase of a W swallows what comes until its count is full: up to 4
// bytes short the two "J" lines of the probe still get through; more, and nothing the run
// sends is heard as a command until the chip is reset.
TEST_F(e2e, aChipLeftInAnyStateByAStoppedClientIsRecognised) {
  const std::vector<clientStep> handshake = {
      {"?", "Synchronized\r\n"}, {"Synchronized\r\n", "OK\r\n"}, {"12284\r\n", "OK\r\n"}};
  auto upTo = [&handshake](size_t n, std::vector<clientStep> more = {}) {
    std::vector<clientStep> steps(handshake.begin(), handshake.begin() + static_cast<long>(n));
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::vector<clientStep> echoOffUnlocked = {{"A 0\r\n", "0\r\n"}, {"U 23130\r\n", "0\r\n"}};
  auto wShort = [&](size_t missing) {
    std::vector<clientStep> steps = upTo(3, echoOffUnlocked);
    steps.push_back({"W 268436224 64\r\n", "0\r\n"});
    steps.push_back({std::string(64 - missing, '\x5A'), ""});
    return steps;
  };
  struct stateCase {
    const char* what;
    std::vector<clientStep> client;
    const char* note;  // a line the run logs on its way, "" for none
    bool done;         // else: ends with the reset remedy
  };
  const stateCase cases[] = {
      {"nobody before", {}, "", true},
      {"stopped after Synchronized", upTo(1), "it waits for \"?\" again", true},
      {"stopped after the OK for Synchronized", upTo(2), "it waits for \"?\" again", true},
      {"stopped after the clock's OK, echo on", upTo(3), "still synchronized", true},
      {"a command line left unended, echo on", upTo(3, {{"P 0 0", "P 0 0"}}), "still synchronized",
       true},
      {"a command line left unended, echo off", upTo(3, {{"A 0\r\n", "0\r\n"}, {"P 0 0", ""}}),
       "still synchronized", true},
      {"a W one byte short", wShort(1), "still synchronized", true},
      {"a W two bytes short", wShort(2), "still synchronized", true},
      {"a W four bytes short", wShort(4), "still synchronized", true},
      {"a W five bytes short", wShort(5), "", false},
      {"a W a whole block short", wShort(64), "", false},
  };
  const std::string data = image(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(startChip({"--sessions", c.client.empty() ? "1" : "2"}));
    if (!c.client.empty()) stoppedClient(port(), B115200, c.client);
    outcome o = run(data, {"-baud", "115200", "-verify"});
    endChip(o);
    const auto log = untimed(o.log);
    ASSERT_FALSE(log.empty());
    if (c.done) {
      EXPECT_EQ(o.status, 0) << o.log;
      EXPECT_EQ(log.back(), "done!");
      EXPECT_TRUE(o.flash == expectedFlash(data)) << "flash differs from the image";
    } else {
      EXPECT_EQ(o.status, 1) << o.log;
      EXPECT_THAT(log.back(), StartsWith("timeout on " + port()));
      EXPECT_THAT(log.back(), HasSubstr("reset the chip into ISP mode (hold its ISP pin low"));
      EXPECT_THAT(o.log, ::testing::Not(HasSubstr("send: W"))) << "nothing is written";
    }
    if (*c.note != '\0') {
      EXPECT_THAT(o.log, HasSubstr(c.note));
    }
  }
}

// A fresh chip whose "Synchronized" comes late, behind noise lines at real wire speed:
// the line is quiet only once it has come, so it is never cut off and never taken for a
// chip left synchronized. Every run does the handshake and flashes.
TEST_F(e2e, aSlowFreshChipIsNeverCutOff) {
  const std::string data = image(64);
  for (const char* noise : {"20", "24", "24", "26", "28", "28", "31", "40"}) {
    SCOPED_TRACE(std::string(noise) + " noise lines");
    const outcome o =
        flash(data, {"-baud", "9600", "-verify"}, {"--pace", "--noise-before-sync", noise});
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_EQ(untimed(o.log).back(), "done!");
    EXPECT_EQ(o.log.find("send: J"), std::string::npos) << o.log;
    EXPECT_TRUE(o.flash == expectedFlash(data));
  }
}

// A board left running its own program, which prints numbers and ignores what it is sent:
// nothing it prints passes for the boot ROM, and the last line says to reset the chip.
TEST_F(e2e, digitLinesFromAnApplicationNeverEndInDone) {
  struct appCase {
    const char* what;
    std::function<std::string(unsigned)> line;  // the nth line it prints
    int everyMs;
    // The last line holds one of these. A line that comes while "?" waits for its answer
    // keeps the run waiting for "Synchronized" as long as lines keep coming (its bound);
    // one that comes only after that short wait meets "J", where lines that never pause
    // for long end the wait at its bound (the chip keeps sending), and ones that do are
    // judged at once. Which happens depends on where in its period the application is
    // when "?" goes out.
    std::vector<const char*> verdicts;
  };
  const char* timedOut =
      "reset the chip into ISP mode (hold its ISP pin low while resetting it: PIO0_1 on the "
      "LPC810, PIO0_12 on the LPC811/812/82x), and";
  const char* keepsSending = "the chip keeps sending; reset the chip into ISP mode";
  const char* notRom = "but not as the boot ROM does";
  const appCase cases[] = {
      {"0 every 100 ms", [](unsigned) { return std::string("0"); }, 100, {timedOut, keepsSending}},
      {"1 every 100 ms", [](unsigned) { return std::string("1"); }, 100, {timedOut, notRom}},
      {"a counter every 100 ms",
       [](unsigned n) { return std::to_string(n); },
       100,
       {timedOut, notRom}},
      {"0 every 500 ms", [](unsigned) { return std::string("0"); }, 500, {notRom}},
      {"1 every 500 ms", [](unsigned) { return std::string("1"); }, 500, {notRom}},
      {"a counter every 500 ms", [](unsigned n) { return std::to_string(n); }, 500, {notRom}},
  };
  writeAll(imagePath(), readAll(SAMPLE_IMAGE));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int master = -1;
    int slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    std::atomic<bool> stop{false};
    // The application: a line now and then, whatever it is sent read and ignored.
    std::thread app([&] {
      char sink[256];
      for (unsigned n = 0; !stop; ++n) {
        const std::string l = c.line(n) + "\r\n";
        if (::write(master, l.data(), l.size()) < 0) return;
        pollfd in{master, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.everyMs);
        for (auto now = std::chrono::steady_clock::now(); now < until && !stop;
             now = std::chrono::steady_clock::now()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
          if (::poll(&in, 1, static_cast<int>(left.count()) + 1) > 0 &&
              ::read(master, sink, sizeof sink) <= 0) {
            return;
          }
        }
      }
    });
    subprocess tool({FLASH810_EXE, "-port", name, "-baud", "9600", "-verify", imagePath()});
    const int status = tool.wait(30s);
    stop = true;
    app.join();
    ::close(slave);
    ::close(master);
    EXPECT_EQ(status, 1) << tool.err();
    const auto log = untimed(tool.err());
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("done!")));
    EXPECT_THAT(log.back(), HasSubstr("reset the chip into ISP mode"));
    EXPECT_TRUE(std::any_of(c.verdicts.begin(), c.verdicts.end(), [&](const char* v) {
      return log.back().find(v) != std::string::npos;
    })) << log.back();
    for (const auto& l : log) {
      if (l.rfind("send: ", 0) == 0) {
        EXPECT_TRUE(l == "send: ?" || l == "send: J<CR><LF>") << l;
      }
    }
  }
}

// The chip keeps the rate it locked on to: a second run at another rate is heard as
// garbage, and its time-out says to reset the chip.
TEST_F(e2e, aSecondRunAtAnotherRateNeedsAReset) {
  ASSERT_TRUE(startChip({"--sessions", "2"}));
  const outcome first = run(image(100), {"-baud", "115200"});
  EXPECT_EQ(first.status, 0) << first.log;
  outcome o = run(image(100), {"-baud", "57600"});
  endChip(o);
  EXPECT_EQ(o.status, 1) << o.log;
  EXPECT_LT(o.seconds, 5.0);
  EXPECT_THAT(untimed(o.log).back(), HasSubstr("reset the chip into ISP mode"));
  EXPECT_THAT(reportLines(o.report, "violation"), ::testing::Contains(HasSubstr("garbage")));
}

// Interrupted while the chip takes in a W data block, at real wire speed: the next run
// either finds the chip between commands and flashes, or finds it still waiting for data
// (it takes the next bytes as data) and gives up with the reset hint. It never hangs.
TEST_F(e2e, aRunAfterOneInterruptedMidBlockEndsEitherWay) {
  ASSERT_TRUE(startChip({"--sessions", "2", "--pace"}));
  interruptOn = "send: W 268436224 64";
  const outcome first = run(image(300), {"-baud", "9600"});
  EXPECT_EQ(first.status, 128 + SIGINT) << first.log;
  interruptOn.clear();
  const std::string data = image(200);
  outcome o = run(data, {"-baud", "9600"});
  endChip(o);
  EXPECT_LT(o.seconds, 6.0);
  const std::string last = untimed(o.log).back();
  if (o.status == 0) {
    EXPECT_EQ(last, "done!");
    EXPECT_TRUE(o.flash.substr(0, 256) == expectedFlash(data).substr(0, 256));
  } else {
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(last, StartsWith("timeout on " + port()));
    EXPECT_THAT(last, HasSubstr("reset the chip into ISP mode (hold its ISP pin low"));
  }
}

TEST_F(e2e, verifyCatchesOnlyDifferencesInsideTheImage) {
  // Byte 120 lies in the zero fill after a 100-byte image: programmed, never compared.
  const outcome beyond = flash(image(100), {"-verify"}, {"--corrupt", "120"});
  EXPECT_EQ(beyond.status, 0) << beyond.log;
  const outcome unverified = flash(image(100), {}, {"--corrupt", "99"});
  EXPECT_EQ(unverified.status, 0) << unverified.log;
  EXPECT_NE(unverified.flash[99], image(100)[99]);
}

// Every byte of the image is compared, and none past its end: a chip whose flash differs
// in one byte fails the verify naming that byte's address, what the flash holds and what
// the image has. The byte is wrong on either side of a block boundary, at the end of every
// full block, at the end of a short last block, or just past the image (in the zero fill
// of its last block, or past the last block: no fault then).
TEST_F(e2e, verifyComparesEveryByteOfTheImageAndNoneAfterIt) {
  struct corruptCase {
    size_t size;
    size_t at;
    bool fails;
  };
  std::vector<corruptCase> cases = {
      {64, 0, true},      {64, 0x3F, true},   {64, 64, false},    {100, 0, true},
      {100, 0x3F, true},  {100, 0x40, true},  {100, 99, true},    {100, 100, false},
      {4096, 0, true},    {4096, 0x3F, true}, {4096, 0x40, true}, {4096, 4096, false},
  };
  for (size_t end = 0x7F; end < 4096; end += 64) cases.push_back({4096, end, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(strfmt("%zu bytes, byte 0x%zx wrong", c.size, c.at));
    const std::string data = image(c.size);
    // The LPC811's 8 KB let a byte past a 4 KB image be wrong.
    std::vector<std::string> simArgs = {"--corrupt", std::to_string(c.at)};
    if (c.at >= 4096) simArgs.insert(simArgs.end(), {"--part", "lpc811"});
    const outcome o = flash(data, {"-baud", "115200", "-verify"}, simArgs);
    const auto log = untimed(o.log);
    ASSERT_GE(log.size(), 2u);
    if (!c.fails) {
      EXPECT_EQ(o.status, 0) << o.log;
      EXPECT_EQ(log.back(), "done!");
      continue;
    }
    EXPECT_EQ(o.status, 1) << o.log;
    const auto want = static_cast<uint8_t>(data[c.at]);
    EXPECT_EQ(log[log.size() - 2],
              strfmt("verify: flash 0x%08zx holds 0x%02x, the image has 0x%02x", c.at,
                     static_cast<unsigned>(want ^ 1), static_cast<unsigned>(want)));
    EXPECT_EQ(log.back(), "verify error");
  }
}

TEST_F(e2e, argumentsAfterTheImageAreNamedAndIgnored) {
  afterImage = {"-verify", "second file"};
  const outcome o = flash(image(100), {});
  EXPECT_EQ(o.status, 0) << o.log;
  auto expected = expectedLog(imagePath(), image(100), false, true);
  expected.insert(expected.begin(),
                  "ignoring arguments after the image path: -verify \"second file\"");
  // Said again right above the closing line, which says "not verified".
  expected.insert(expected.end() - 2,
                  "ignored arguments after the image path: -verify \"second file\"");
  EXPECT_THAT(untimed(o.log), ElementsAreArray(expected));
}

// Interrupted part-way through sector 1 at real wire speed: one line says so, the port
// is as it was before the run, and the tool ends by the signal itself.
TEST_F(e2e, aSignalMidRunRestoresThePortAndEndsByIt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    interruptOn = "send: C 1024 268436224 64";
    interruptWith = sig;
    watchSettings = true;
    const std::string data = image(4096);
    const outcome o = flash(data, {"-baud", "115200"}, {"--pace"});
    EXPECT_EQ(o.status, 128 + sig) << o.log;
    const auto log = untimed(o.log);
    ASSERT_FALSE(log.empty());
    const std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    const std::string stopped = "interrupted by " + name +
                                ": the run stopped part-way, so the chip's flash may hold only "
                                "part of the image";
    // On a slow host the signal may land after the copy, while the next block is on its
    // way: the line then says the chip waits for the rest of it.
    EXPECT_THAT(log.back(),
                ::testing::AnyOf(
                    ::testing::Eq(stopped),
                    StartsWith(stopped + "; the chip is waiting for the rest of the 64-byte data "
                                         "block of \"W 268436224 64\""),
                    StartsWith(stopped + "; the chip may still be waiting for the rest of the "
                                         "64-byte data block of \"W 268436224 64\"")));
    EXPECT_EQ(o.after.c_iflag, o.before.c_iflag);
    EXPECT_EQ(o.after.c_oflag, o.before.c_oflag);
    EXPECT_EQ(o.after.c_cflag, o.before.c_cflag);
    EXPECT_EQ(o.after.c_lflag, o.before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&o.after), static_cast<speed_t>(B2400));
    EXPECT_TRUE(o.flash.substr(0, 1024) == data.substr(0, 1024));
    EXPECT_FALSE(o.flash == expectedFlash(data));
  }
}

// After a run that succeeded and one that failed, the next program finds the port as
// it left it.
TEST_F(e2e, thePortIsRestoredAfterSuccessAndFailure) {
  watchSettings = true;
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed run" : "done");
    const outcome o =
        flash(image(100), {"-baud", "115200", "-verify"},
              fail ? std::vector<std::string>{"--corrupt", "5"} : std::vector<std::string>{});
    EXPECT_EQ(o.status, fail ? 1 : 0) << o.log;
    EXPECT_EQ(o.after.c_lflag, o.before.c_lflag);
    EXPECT_EQ(o.after.c_iflag, o.before.c_iflag);
    EXPECT_EQ(o.after.c_cflag, o.before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&o.after), static_cast<speed_t>(B2400));
  }
}

// With echo off nothing ties a status line to its command. A stray "0" after the 10th
// answer must not put the tool one answer behind: the refused last copy is reported
// as that copy's refusal, not taken for success.
TEST_F(e2e, aStrayLineCannotPassForTheNextStatus) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "not verified");
    const outcome o = flash(
        image(1100), verify ? std::vector<std::string>{"-verify"} : std::vector<std::string>{},
        {"--stray-after", "10", "--refuse", "C:18:9"});
    EXPECT_EQ(o.status, 1) << o.log;
    const auto log = untimed(o.log);
    EXPECT_EQ(log.back(),
              "\"C 1088 268436224 64\" refused by the chip: 9 "
              "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    // The stray line is in the log, right before the next line sent.
    const auto stray = std::adjacent_find(log.begin(), log.end(), [](const auto& a, const auto& b) {
      return a == "recv: 0<CR><LF>[0]" && b == "recv: 0<CR><LF>[0]";
    });
    ASSERT_NE(stray, log.end());
    EXPECT_THAT(*(stray + 2), StartsWith("send: "));
  }
}

// At real wire speed a stray line arrives after the drain before the next command and
// passes for its answer; from then on every answer comes one command late, and the last
// one after the dialogue is over. The quiet check before the end sees it. Whether the
// stray comes in before the drain depends on the rate and on when the tool is scheduled
// (at 115200 it nearly always does, and is dropped): either way the run fails, naming the
// refused copy or the slip, and never ends in done!.
TEST_F(e2e, aStrayLineAtRealWireSpeedNeverEndsInDone) {
  const std::string slipped =
      "after \"C 1088 268436224 64\" had its answer the chip sent another status line, 9 "
      "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION: its answers were one command behind";
  const std::string refused =
      "\"C 1088 268436224 64\" refused by the chip: 9 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION";
  for (const auto& toolArgs : std::vector<std::vector<std::string>>{
           {"-baud", "9600"}, {"-baud", "9600", "-verify"}, {"-baud", "115200"}}) {
    SCOPED_TRACE(::testing::PrintToString(toolArgs));
    const outcome o =
        flash(image(1100), toolArgs, {"--pace", "--stray-after", "10", "--refuse", "C:18:9"});
    EXPECT_EQ(o.status, 1) << o.log;
    const std::string last = untimed(o.log).back();
    EXPECT_TRUE(last.rfind(slipped, 0) == 0 || last == refused) << last;
  }
}

// Junk from the chip before an answer: control bytes are shown escaped and never reach
// the terminal; a 100,000-digit line is noise, not a status; a 1 MiB line without an
// end keeps the tool waiting only until its bound, in little memory.
TEST_F(e2e, junkFromTheChipIsShownSafelyAndNeverTakenForAnAnswer) {
  const outcome plain = flash(image(100), {"-baud", "115200"});
  ASSERT_EQ(plain.status, 0) << plain.log;
  struct junkCase {
    const char* kind;
    int status;
    std::string line;  // a whole log line after the timestamp
  };
  const junkCase cases[] = {
      {"control", 0, "recv: <1B>[2J<00><07>A<7F><CR><LF>[<1B>[2J<00><07>A<7F>]"},
      {"digits", 0,
       "recv: " + std::string(256, '7') + "<99745 bytes left out><LF>[" + std::string(256, '7') +
           "<99745 bytes left out>]"},
      {"long", 1,
       "timeout on " + port() +
           " after 3.0 s: no status line for \"P 0 0\" (1 other line received)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The 5th status line answers the first "P 0 0".
    const outcome o =
        flash(image(100), {"-baud", "115200"}, {"--junk-before", std::string("5:") + c.kind});
    EXPECT_EQ(o.status, c.status) << o.log.substr(0, 2000);
    EXPECT_THAT(untimed(o.log), ::testing::Contains(c.line));
    EXPECT_EQ(
        std::count_if(o.log.begin(), o.log.end(),
                      [](char ch) { return (ch >= 0 && ch < 0x20 && ch != '\n') || ch == 0x7F; }),
        0);
    EXPECT_LT(o.seconds, 5.0);
#ifndef __SANITIZE_ADDRESS__
    // Far less than the 1 MiB line: nothing of it is held. (AddressSanitizer's own
    // bookkeeping moves the peak by more than that, so only the plain build checks.)
    EXPECT_LT(o.maxRssKb - plain.maxRssKb, 512) << "peak memory grew with the junk";
#endif
  }
}

// A chip that shows its boot ROM at flash 0-63 in ISP mode: the first block is skipped
// with one line, everything else is verified as before.
TEST_F(e2e, verifyPassesOnAChipShowingItsBootRomAtAddressZero) {
  const std::string skipped =
      "verify: flash 0x00-0x3F cannot be read back in ISP mode (the chip shows its boot ROM "
      "there), so it was not verified";
  for (const size_t size : {40, 64, 4096}) {
    SCOPED_TRACE(size);
    const std::string data = image(size);
    const outcome o = flash(data, {"-baud", "115200", "-verify"}, {"--boot-remap"});
    EXPECT_EQ(o.status, 0) << o.log;
    auto expected = expectedLog(imagePath(), data, true, true);
    const auto r0 = std::find(expected.begin(), expected.end(), "send: R 0 64<CR><LF>");
    ASSERT_NE(r0, expected.end());
    expected.insert(r0 + 2, skipped);
    std::string& summary = expected[expected.size() - 2];
    summary.replace(summary.find(", verified,"), 11,
                    ", verified except 0x00-0x3F (the chip shows its boot ROM there),");
    EXPECT_THAT(untimed(o.log), ElementsAreArray(expected));
    EXPECT_TRUE(o.flash == expectedFlash(data));
  }
  const std::string data = image(1100);
  const outcome bad = flash(data, {"-verify"}, {"--boot-remap", "--corrupt", "100"});
  EXPECT_EQ(bad.status, 1) << bad.log;
  const auto log = untimed(bad.log);
  ASSERT_GE(log.size(), 2u);
  EXPECT_THAT(log, ::testing::Contains(skipped));
  EXPECT_EQ(log[log.size() - 2],
            strfmt("verify: flash 0x00000064 holds 0x%02x, the image has 0x%02x",
                   static_cast<uint8_t>(data[100] ^ 1), static_cast<uint8_t>(data[100])));
  EXPECT_EQ(log.back(), "verify error");
}

// An image larger than the LPC810's 4 KB has the part id read after the unlock; on an
// LPC812 (16 KB) it is written and verified as any other.
TEST_F(e2e, aLargerPartTakesALargerImage) {
  for (const size_t size : {5000, 16384}) {
    SCOPED_TRACE(size);
    const std::string data = image(size);
    const outcome o = flash(data, {"-baud", "115200", "-verify"}, {"--part", "lpc812"});
    EXPECT_EQ(o.status, 0) << o.log.substr(o.log.size() - std::min<size_t>(o.log.size(), 500));
    EXPECT_THAT(untimed(o.log),
                ElementsAreArray(expectedLog(imagePath(), data, true, true, "33058")));
    EXPECT_TRUE(o.flash == expectedFlash(data, 16384));
  }
}

// What cannot be right never touches the chip: a build's ELF, HEX or S-record output, and
// any text (a damaged HEX file, UTF-16), is refused before the port is opened, and an image
// larger than the part's flash right after the unlock. The old firmware stays as it was,
// byte for byte.
TEST_F(e2e, anImageThatCannotBeRightLeavesTheOldFirmware) {
  std::string old = image(2500);
  std::reverse(old.begin(), old.end());
  writeAll(file("old.bin"), old);
  // A 2 KB program as objcopy writes it in HEX (CR LF), and what goes wrong with such files.
  const std::string hex = fixture::hexFile(fixture::program(2048), 0, "\r\n");
  const std::string srec = fixture::srecFile(fixture::program(2048));
  const std::string bom = "\xEF\xBB\xBF";
  std::string utf16 = "\xFF\xFE";
  for (const char c : hex) utf16 += std::string{c, '\0'};
  std::string badSum = hex;
  badSum[45 + 42] = badSum[45 + 42] == '0' ? '1' : '0';  // line 2's checksum
  const std::string tidyHex = "the image is an Intel HEX file, not a raw binary";
  const std::string convertHex = "convert it first (objcopy -I ihex -O binary app.hex app.bin";
  struct refusedCase {
    const char* what;
    std::string data;
    std::vector<std::string> lastLine;  // what the last line says, in order
    bool portOpened;
  };
  const refusedCase cases[] = {
      {"ELF for the chip", fixture::str(fixture::elfFile({{1, fixture::program(200), 0, 0, 0}})),
       {"the image is an ELF file, not a raw binary",
        "(arm-none-eabi-objcopy -O binary app.elf app.bin, from the package "
        "binutils-arm-none-eabi)"},
       false},
      {"Intel HEX with CR LF, a trailing blank and a DOS end-of-file byte",
       ":1000000000040010C1000000DB000000DB00000065 \r\n:00000001FF\r\n\x1A",
       {tidyHex, convertHex + "; objcopy takes the file only without"}, false},
      {"S-records", srec,
       {"the image is a Motorola S-record file, not a raw binary",
        "(objcopy -I srec -O binary app.srec app.bin)"},
       false},
      {"a HEX file cut short, as an interrupted copy leaves it", hex.substr(0, 3848),
       {"the image looks like an Intel HEX file, but a damaged one, so nothing was sent to the "
        "chip: line 86 is not a valid record (its byte count 0x10 needs 42 hex digits after the "
        "colon, it has 22)",
        "build or copy it again"},
       false},
      {"a bad record checksum", badSum,
       {"but a damaged one", "line 2 is not a valid record (its checksum is 0x"}, false},
      {"a comment line", "# blinky\r\n" + hex,
       {"but a damaged one", "line 1 is not a valid record (a record starts with ':'): "
                             "\"# blinky\""},
       false},
      {"a UTF-8 byte-order mark", bom + hex, {tidyHex, "without its byte-order mark"}, false},
      {"CR-only line ends", fixture::hexFile(fixture::program(2048), 0, "\r"),
       {tidyHex, convertHex + ") and flash the .bin"}, false},
      {"NUL padding after the end record", hex + std::string(1000, '\0'),
       {tidyHex, convertHex + ") and flash the .bin"}, false},
      {"UTF-16 text", utf16, {"the image is UTF-16 text (an Intel HEX file)", "save it as ASCII"},
       false},
      {"an S-record file with a BOM", bom + srec,
       {"the image is a Motorola S-record file", "without its byte-order mark"}, false},
      {"a text file", "Hello, world!\n",
       {"the image is a text file (line 1: \"Hello, world!\")", "flash the .bin your build makes"},
       false},
      {"5000 bytes for a 4 KB flash", image(5000),
       {"the image is 5000 bytes, larger than the 4096-byte flash of the LPC810M021FN8 (part id "
        "33024): nothing was erased or written"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A chip nobody talks to ends at its idle time-out, kept short here.
    const outcome o = flash(c.data, {"-baud", "115200", "-verify"},
                            {"--flash-in", file("old.bin"), "--idle-timeout", "1"});
    EXPECT_EQ(o.status, 1) << o.log;
    const auto log = untimed(o.log);
    ASSERT_FALSE(log.empty());
    size_t at = 0;
    for (const std::string& part : c.lastLine) {
      at = log.back().find(part, at);
      EXPECT_NE(at, std::string::npos) << "\"" << part << "\" in " << log.back();
    }
    EXPECT_TRUE(o.flash == old + std::string(4096 - old.size(), '\xFF'))
        << "the old firmware changed";
    const auto seen = reportLines(o.report, "line");
    if (c.portOpened) {
      EXPECT_THAT(reportLines(o.report, "session"), ::testing::Not(::testing::IsEmpty()));
      EXPECT_THAT(seen, ::testing::Contains("J"));
      for (const auto& l : seen) EXPECT_TRUE(l[0] != 'E' && l[0] != 'C' && l[0] != 'W') << l;
    } else {
      EXPECT_THAT(log.back(), HasSubstr(", so nothing was sent to the chip"));
      EXPECT_EQ(log.size(), 2u) << "the image line, then the refusal";
      EXPECT_THAT(reportLines(o.report, "session"), ::testing::IsEmpty()) << "the port was opened";
      EXPECT_THAT(seen, ::testing::IsEmpty());
      EXPECT_EQ(o.log.find("send:"), std::string::npos);
    }
  }
}

// The ELF file of a program linked for the LPC810 by the ARM toolchain (link at 0, vector
// table first): refused with a command that, run as written next to the file, makes the raw
// binary that flash810 then writes without a word of warning.
TEST_F(e2e, anElfFileIsRefusedWithACommandThatConvertsIt) {
  for (const char* tool : {"arm-none-eabi-as", "arm-none-eabi-ld", "arm-none-eabi-objcopy"}) {
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (binutils-arm-none-eabi)";
  }
  writeAll(file("app.s"),
           "  .syntax unified\n"
           "  .cpu cortex-m0plus\n"
           "  .thumb\n"
           "  .text\n"
           "  .global _start\n"
           "_start:\n"
           "  .word 0x10000400  @ stack top: the end of the 1 KB RAM\n"
           "  .word 0xC1        @ reset, a Thumb address\n"
           "  .word 0xCD, 0xCD  @ NMI, HardFault\n"
           "  .word 0, 0, 0\n"
           "  .word -(0x10000400 + 0xC1 + 0xCD + 0xCD)  @ words 0-7 sum to 0\n"
           "  .org 0xC0\n"
           "  ldr r0, =0xA0002000  @ GPIO DIR0\n"
           "  movs r1, #0x10       @ PIO0_4\n"
           "  str r1, [r0]\n"
           "  ldr r2, =0xA0002300  @ GPIO NOT0\n"
           "toggle:\n"
           "  str r1, [r2]\n"
           "  b toggle\n"
           "  .org 0xCC\n"
           "  b .\n"
           "  .ltorg\n");
  subprocess build({"/bin/sh", "-c",
                    "cd '" + file("") + "' && arm-none-eabi-as -mcpu=cortex-m0plus -o app.o app.s "
                    "&& arm-none-eabi-ld -Ttext=0 -o app.elf app.o"});
  ASSERT_EQ(build.wait(60s), 0) << build.err();
  const std::string elf = readAll(file("app.elf"));

  const outcome refused = flash(elf, {"-baud", "115200"}, {"--idle-timeout", "1"});
  EXPECT_EQ(refused.status, 1) << refused.log;
  ASSERT_FALSE(untimed(refused.log).empty());
  const std::string line = untimed(refused.log).back();
  const std::string command = "arm-none-eabi-objcopy -O binary app.elf app.bin";
  EXPECT_THAT(line, HasSubstr("convert it first (" + command + ", from the package "
                              "binutils-arm-none-eabi) and flash the .bin"));
  EXPECT_THAT(reportLines(refused.report, "session"), ::testing::IsEmpty());

  // The command as the line gives it, in the folder of app.elf.
  const size_t from = line.find("arm-none-eabi-objcopy");
  ASSERT_NE(from, std::string::npos);
  subprocess convert({"/bin/sh", "-c", "cd '" + file("") + "' && " +
                                           line.substr(from, line.find(',', from) - from)});
  ASSERT_EQ(convert.wait(60s), 0) << convert.err();
  const std::string bin = readAll(file("app.bin"));
  ASSERT_EQ(bin.size(), 0xD8u) << "code at 0xC0, the idle loop at 0xCC, two literals";
  EXPECT_EQ(bin.substr(0, 8), std::string("\x00\x04\x00\x10\xC1\x00\x00\x00", 8));

  const outcome o = flash(bin, {"-baud", "115200", "-verify"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_THAT(untimed(o.log), ElementsAreArray(expectedLog(imagePath(), bin, true, true)));
  EXPECT_TRUE(o.flash == expectedFlash(bin));
}

// The closing line, written out for a few runs rather than computed: what was written,
// whether it was verified, and the arguments an ignored "-verify" hid among.
TEST_F(e2e, theLineBeforeDoneSaysWhatWasDone) {
  struct summaryCase {
    size_t size;
    std::vector<std::string> args;
    std::vector<std::string> after;  // arguments after the image path
    std::vector<std::string> simArgs;
    std::vector<std::string> closing;  // the lines before "done!", durations as N.N s
  };
  const summaryCase cases[] = {
      {1836,
       {"-verify"},
       {},
       {},
       {"wrote 1836 bytes in 29 blocks, erased sectors 0-1, verified, N.N s"}},
      {64, {}, {}, {}, {"wrote 64 bytes in 1 block, erased sector 0, not verified, N.N s"}},
      {1,
       {},
       {"-verify"},
       {},
       {"ignored arguments after the image path: -verify",
        "wrote 1 byte in 1 block, erased sector 0, not verified, N.N s"}},
      {100,
       {"-verify"},
       {},
       {"--boot-remap"},
       {"wrote 100 bytes in 2 blocks, erased sector 0, verified except 0x00-0x3F (the chip "
        "shows its boot ROM there), N.N s"}},
      {0,
       {"-verify"},
       {"-baud", "115200"},
       {},
       {"ignored arguments after the image path: -baud 115200",
        "wrote nothing: the image is empty, N.N s"}},
  };
  for (const summaryCase& c : cases) {
    SCOPED_TRACE(c.size);
    afterImage = c.after;
    const outcome o = flash(image(c.size), c.args, c.simArgs);
    EXPECT_EQ(o.status, 0) << o.log;
    const auto log = untimed(o.log);
    ASSERT_GT(log.size(), c.closing.size());
    EXPECT_EQ(log.back(), "done!");
    EXPECT_THAT(std::vector<std::string>(log.end() - 1 - c.closing.size(), log.end() - 1),
                ElementsAreArray(c.closing));
  }
}

// The sample image carries its checksum: no warning, the dialogue exactly as the oracle
// has it, and a chip that would start it. Without the checksum it is written all the
// same after one warning, and the chip would stay in its boot ROM at reset.
TEST_F(e2e, aBadChecksumIsNamedBeforeTheRunAndTheImageWrittenAllTheSame) {
  const std::string sample = readAll(SAMPLE_IMAGE);
  ASSERT_EQ(sample.size(), 1836u);
  std::string bad = sample;
  bad[0x1C] = static_cast<char>(bad[0x1C] + 1);
  for (const bool valid : {true, false}) {
    SCOPED_TRACE(valid ? "sample" : "sample with its checksum off by one");
    const std::string& data = valid ? sample : bad;
    const outcome o = flash(data, {"-baud", "115200", "-verify"}, {"--pace"});
    EXPECT_EQ(o.status, 0) << o.log;
    const auto log = untimed(o.log);
    EXPECT_THAT(log, ElementsAreArray(expectedLog(imagePath(), data, true, true)));
    const auto warnings = std::count_if(
        log.begin(), log.end(), [](const std::string& l) { return l.rfind("warning: ", 0) == 0; });
    EXPECT_EQ(warnings, valid ? 0 : 1);
    if (!valid) {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[1],
                "warning: vector table checksum: the word at 0x1C is 0xeffff98a but must be "
                "0xeffff989 for words 0-7 to sum to 0 (they sum to 0x00000001), so the boot ROM "
                "will not start this image at reset and stays in ISP mode; flash810 writes the "
                "image as it is: set that word in your build (see the README)");
    }
    EXPECT_TRUE(o.flash == expectedFlash(data)) << "flash differs from the image";
    const auto reset = reportLines(o.report, "reset");
    ASSERT_EQ(reset.size(), 1u) << o.report;
    EXPECT_THAT(reset[0], HasSubstr(valid ? "the chip would start the flash"
                                          : "the chip would stay in the boot ROM"));
    EXPECT_THAT(reset[0], HasSubstr(valid ? "words 0-7 sum to 0)" : "sum to 0x00000001, not 0"));
    EXPECT_THAT(reset[0], ::testing::EndsWith("no code read protection"));
    EXPECT_THAT(lines(o.simOut), ::testing::Contains(reset[0])) << "also on standard output";
    // The duration is the run's own: a paced run takes a while, and the tool's clock runs
    // inside the time the test measured around the process.
    const std::string raw = lines(o.log).at(lines(o.log).size() - 2);
    const double took = std::stod(raw.substr(raw.rfind(", ") + 2));
    EXPECT_GT(took, 0.1) << raw;
    EXPECT_LE(took, o.seconds + 0.05) << raw;
  }
}

namespace {

// The watched port after the run is as it was before: modes and both rates.
void expectPortAsBefore(const outcome& o) {
  EXPECT_EQ(o.after.c_iflag, o.before.c_iflag);
  EXPECT_EQ(o.after.c_oflag, o.before.c_oflag);
  EXPECT_EQ(o.after.c_cflag, o.before.c_cflag);
  EXPECT_EQ(o.after.c_lflag, o.before.c_lflag);
  EXPECT_EQ(o.ratesAfter.flags, o.ratesBefore.flags);
  EXPECT_EQ(o.ratesAfter.in, o.ratesBefore.in);
  EXPECT_EQ(o.ratesAfter.out, o.ratesBefore.out);
}

}  // namespace

// Under nohup, or from a script that ignores a signal, that signal stays ignored: a
// SIGHUP from an ssh logout leaves the flash to finish. A signal not ignored still
// interrupts the run.
TEST_F(e2e, aSignalIgnoredAtStartStaysIgnored) {
  wrapper = {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"};
  watchSettings = true;
  interruptOn = "send: C 1024 268436224 64";
  const std::string data = image(4096);
  for (const int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    interruptWith = sig;
    const outcome o = flash(data, {"-baud", "115200"}, {"--pace"});
    const bool ignored = sig == SIGHUP;
    EXPECT_EQ(o.status, ignored ? 0 : 128 + sig) << o.log;
    const auto log = untimed(o.log);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), StartsWith(ignored ? "done!" : "interrupted by SIGTERM: "));
    EXPECT_EQ(o.flash == expectedFlash(data), ignored);
    expectPortAsBefore(o);
  }
}

// Standard error into a reader that goes away part-way (`2>&1 | head`), or closed from
// the start: the flash goes on to its end, the port is put back, and the status is the
// run's own, for a run that succeeds and for one that fails.
TEST_F(e2e, aLogNobodyReadsNeverStopsTheRun) {
  struct logCase {
    const char* what;
    subprocess::stdio streams;
    bool fail;
  };
  const logCase cases[] = {
      {"reader gone, done", subprocess::stdio::piped, false},
      {"reader gone, verify error", subprocess::stdio::piped, true},
      {"standard streams closed, done", subprocess::stdio::closed, false},
  };
  watchSettings = true;
  const std::string data = image(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    toolStdio = c.streams;
    closeErrOn = c.streams == subprocess::stdio::piped ? "send: C 1024 268436224 64" : "";
    const outcome o =
        flash(data, {"-baud", "115200", "-verify"},
              c.fail ? std::vector<std::string>{"--pace", "--corrupt", "4000"}
                     : std::vector<std::string>{"--pace"});
    EXPECT_EQ(o.status, c.fail ? 1 : 0);
    EXPECT_EQ(o.simStatus, 0);
    // The run went on to the last read-back (or the failing one), and the chip heard
    // nothing but the dialogue.
    const auto heard = reportLines(o.report, "line");
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), c.fail ? "R 3968 64" : "R 4032 64");
    EXPECT_THAT(reportLines(o.report, "violation"), ::testing::IsEmpty());
    EXPECT_TRUE(o.flash.substr(0, 4000) == data.substr(0, 4000)) << "flash differs from the image";
    expectPortAsBefore(o);
  }
}

// A port left at a rate without a Bxxx constant is found at that rate, both ways,
// after a run at a standard one. The chip hears of our open and the tool's together, so
// that it takes them for one: the port is still read after the run.
TEST_F(e2e, aCustomRateIsPutBackBothWays) {
  watchSettings = true;
  watchRate = 250000;
  chipStoppedUntil = "send: ?";
  const outcome o = flash(image(100), {"-baud", "115200"});
  EXPECT_EQ(o.status, 0) << o.log;
  const auto settings = reportLines(o.report, "settings");
  ASSERT_EQ(settings.size(), 1u) << o.report;
  EXPECT_THAT(settings[0], StartsWith("baud=115200 "));
  EXPECT_EQ(o.ratesBefore.in, 250000u);
  EXPECT_EQ(o.ratesBefore.out, 250000u);
  expectPortAsBefore(o);
}

// An endless image ends the run at once with one line; so does running out of memory
// under a limit too small for the image (never an abort without a line).
TEST(e2eImage, aHugeImageOrNoMemoryEndsWithOneLine) {
  struct imageCase {
    const char* limitKb;  // ulimit -v; "unlimited" for none
    std::string line;
  };
  const imageCase cases[] = {
      {"unlimited", "read /dev/zero: larger than the limit of 16777216 bytes"},
#ifndef __SANITIZE_ADDRESS__
      // AddressSanitizer reserves far more address space than any such limit.
      {"262144", "read /dev/zero: larger than the limit of 16777216 bytes"},
      {"16384", "out of memory: the run stopped"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limitKb);
    subprocess tool({"/bin/sh", "-c", std::string("ulimit -v ") + c.limitKb + "; exec \"$@\"",
                     "sh", FLASH810_EXE, "-port", "/nonexistent/tty", "/dev/zero"});
    const auto start = subprocess::clock::now();
    EXPECT_EQ(tool.wait(30s), 1) << tool.err();
    EXPECT_LT(subprocess::clock::now() - start, 5s);
    EXPECT_THAT(untimed(tool.err()), ElementsAreArray({c.line}));
    EXPECT_EQ(tool.out(), "");
  }
}
