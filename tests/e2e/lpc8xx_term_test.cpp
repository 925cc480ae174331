// lpc8xx's terminal against lpc810-sim's talking program: in a pipe (what a script sees)
// and on a pseudo-terminal of its own (what a user at a keyboard sees), with every way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "user_side.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The bytes the program received, from the chip's report.
std::vector<std::string> programIn(const std::string& report) {
  return reportLines(report, "program-in");
}

class terminalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }
  std::string port() const { return dir_ / "ttyLPC"; }
  std::string file(const std::string& name) const { return dir_ / name; }

  // The chip; with flashed, its flash holds the sample and it starts it (--boot-flash).
  void startChip(std::vector<std::string> simArgs, bool flashed = false) {
    std::vector<std::string> argv = {
        SIM_EXE, "--link", port(), "--report", file("report.txt"), "--idle-timeout", "20"};
    if (flashed) argv.insert(argv.end(), {"--flash-in", SAMPLE_IMAGE, "--boot-flash"});
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<subprocess>(argv);
    std::string slave;
    ASSERT_TRUE(sim_->readLine(slave, 10s)) << sim_->err();
  }
  // The chip's report, once it has ended.
  std::string endChip() {
    if (!sim_) return "";
    sim_->signal(SIGTERM);
    sim_->wait(30s);
    sim_.reset();
    return readAll(file("report.txt"));
  }
  void pullAdapter() { endChip(); }

  std::unique_ptr<user> lpc8xx(const std::vector<std::string>& args, user::seat s) {
    std::vector<std::string> argv = {LPC8XX_EXE, "-p", port()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<user>(argv, s);
  }

 private:
  tempDir dir_{"lpc8xx-term"};
  std::unique_ptr<subprocess> sim_;
};

// The program's first bytes leave with the boot ROM's answer to G: the terminal shows them
// all, and what comes on standard input reaches the program; its end does not end the
// terminal, the silence does.
TEST_F(terminalTest, pipeShowsTheFirstByteAndEndsOnSilence) {
  startChip({"--program-says", "hello\r\n", "--program-echo"});
  auto u =
      lpc8xx({"load", "--term", "--term-timeout", "1", "--term-log", file("log"), SAMPLE_IMAGE},
             user::seat::pipe);
  ASSERT_TRUE(u->waitFor("hello\r\n", 20s)) << u->err();
  const auto inputEnded = clockType::now();
  u->type("abc");
  u->endInput();
  EXPECT_EQ(u->wait(30s), 0) << u->err();
  EXPECT_GE(clockType::now() - inputEnded, 1s);
  EXPECT_EQ(u->seen(), "hello\r\nabc");
  EXPECT_EQ(readAll(file("log")), "hello\r\nabc");
  EXPECT_THAT(u->err(), HasSubstr(": standard input to the chip, its output here until it is "
                                  "silent for 1 s\n"));
  EXPECT_THAT(programIn(endChip()), ElementsAre("97", "98", "99"));
}

// --term-crlf shows a program's LF as CR LF; the log keeps the bytes as they came.
TEST_F(terminalTest, crlfForALfOnlyProgram) {
  startChip({"--program-says", "one\ntwo\n"});
  auto u = lpc8xx({"load", "--go", "--term", "--term-crlf", "--term-timeout", "0.5", "--term-log",
                   file("log"), SAMPLE_IMAGE},
                  user::seat::pipe);
  u->endInput();
  EXPECT_EQ(u->wait(60s), 0) << u->err();
  EXPECT_EQ(u->seen(), "one\r\ntwo\r\n");
  EXPECT_EQ(readAll(file("log")), "one\ntwo\n");
}

// A program at another rate than the boot ROM's: with --term-baud the terminal talks at
// the program's rate (its echo comes back), without it the program hears garbage.
TEST_F(terminalTest, theProgramsRate) {
  struct rateCase {
    std::vector<std::string> extra;
    bool heard;
  };
  for (const rateCase& c : {rateCase{{"--term-baud", "9600"}, true}, rateCase{{}, false}}) {
    SCOPED_TRACE(c.heard ? "--term-baud 9600" : "the load's rate");
    startChip({"--program-says", "up\r\n", "--program-echo", "--program-baud", "9600"});
    std::vector<std::string> args = {"load", "--term", "--term-timeout", "1", SAMPLE_IMAGE};
    args.insert(args.begin() + 1, c.extra.begin(), c.extra.end());
    auto u = lpc8xx(args, user::seat::pipe);
    ASSERT_TRUE(u->waitFor("up\r\n", 20s)) << u->err();
    u->type("ok");
    u->endInput();
    EXPECT_EQ(u->wait(30s), 0) << u->err();
    const std::string report = endChip();
    EXPECT_EQ(u->seen(), c.heard ? "up\r\nok" : "up\r\n");
    EXPECT_EQ(programIn(report).size(), c.heard ? 2u : 0u) << report;
    if (c.heard) {
      EXPECT_THAT(u->err(), HasSubstr("terminal on " + port() + " at 9600 baud"));
    }
  }
}

// How a terminal at a keyboard ends, and the keyboard's terminal as it was after each.
TEST_F(terminalTest, everyWayOutRestoresTheTerminal) {
  struct wayOut {
    const char* name;
    std::string keys;  // typed after "xy"
    int sig;           // sent to lpc8xx, or 0
    bool pull;         // the adapter goes
    int status;
    const char* says;  // in what it writes at the end
  };
  const wayOut ways[] = {
      {"Ctrl-]", "\x1d", 0, false, 0, ""},
      {"Ctrl-C", "\x03", 0, false, 128 + SIGINT, "terminal ended by Ctrl-C"},
      {"SIGTERM", "", SIGTERM, false, 128 + SIGTERM, "terminal ended by SIGTERM"},
      {"SIGHUP", "", SIGHUP, false, 128 + SIGHUP, "terminal ended by SIGHUP"},
      {"adapter pulled out", "", 0, true, 3, "device disconnected"},
  };
  for (const wayOut& w : ways) {
    SCOPED_TRACE(w.name);
    startChip({"--program-echo"}, true);
    auto u = lpc8xx({"term"}, user::seat::terminal);
    ASSERT_TRUE(u->waitFor(": Ctrl-] ends it\r\n", 20s)) << u->seen();
    const termios during = u->settings();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    u->type("xy");
    ASSERT_TRUE(u->waitFor("\r\nxy", 20s)) << u->seen();  // the program's echo, raw
    if (!w.keys.empty()) u->type(w.keys);
    if (w.sig != 0) u->signal(w.sig);
    if (w.pull) pullAdapter();
    EXPECT_EQ(u->wait(20s), w.status) << u->seen();
    EXPECT_TRUE(sameSettings(u->settings(), u->before())) << u->seen();
    EXPECT_THAT(u->seen(), HasSubstr(w.says));
    // Ctrl-] and Ctrl-C are the terminal's, never the chip's.
    if (!w.pull) {
      EXPECT_THAT(programIn(endChip()), ElementsAre("120", "121"));
    }
  }
}

// A reader that has seen enough (grep -m 1 ready) ends the terminal at once, quietly.
TEST_F(terminalTest, aReaderThatHasSeenEnough) {
  startChip({"--program-says", "ready\r\n"});
  auto u = lpc8xx({"load", "--term", SAMPLE_IMAGE}, user::seat::pipe);
  ASSERT_TRUE(u->waitFor("ready\r\n", 20s)) << u->err();
  u->closeOutput();
  EXPECT_EQ(u->wait(10s), 0) << u->err();
  EXPECT_THAT(u->err(), HasSubstr("standard output was closed: the terminal ended"));
}

// A pipe whose chip goes away ends with the port's own line and status 3.
TEST_F(terminalTest, pipeWhoseAdapterGoes) {
  startChip({"--program-says", "hi\r\n"});
  auto u = lpc8xx({"load", "--term", SAMPLE_IMAGE}, user::seat::pipe);
  ASSERT_TRUE(u->waitFor("hi\r\n", 20s)) << u->err();
  pullAdapter();
  EXPECT_EQ(u->wait(20s), 3);
  EXPECT_THAT(u->err(), HasSubstr("device disconnected"));
  EXPECT_THAT(u->err(), HasSubstr("the terminal ended (was the adapter pulled out?)"));
}

}  // namespace
