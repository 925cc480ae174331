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

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

using clockType = std::chrono::steady_clock;

// lpc8xx run by hand: its standard input a pipe we write (or all three streams on a
// pseudo-terminal we hold the master of), what it writes collected as it comes.
class user {
 public:
  enum class seat { pipe, terminal };

  user(const std::vector<std::string>& argv, seat s) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int slave = -1;
    if (s == seat::terminal) {
      if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
      ::tcgetattr(slave, &before_);
      slave_ = slave;
    } else if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (s == seat::terminal) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
      } else {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
      }
      ::closefrom(3);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (s == seat::pipe) {
      ::close(in[0]);
      ::close(out[1]);
      ::close(err[1]);
      in_ = in[1];
      out_ = out[0];
      err_ = err[0];
    }
  }
  ~user() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {in_, out_, err_, master_, slave_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  user(const user&) = delete;
  user& operator=(const user&) = delete;

  // Keys typed (on the terminal) or bytes on standard input.
  void type(const std::string& bytes) const {
    const int fd = master_ >= 0 ? master_ : in_;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The end of standard input (pipe only).
  void endInput() {
    ::close(in_);
    in_ = -1;
  }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Waits until what it wrote (the terminal, or stdout) holds text; false on the deadline.
  bool waitFor(const std::string& text, clockType::duration limit) {
    const auto deadline = clockType::now() + limit;
    while (seen().find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }
  // Waits for the exit; the status, 128 + signal, or -1 on the deadline.
  int wait(clockType::duration limit) {
    const auto deadline = clockType::now() + limit;
    while (master_ >= 0 ? !exited() : (out_ >= 0 || err_ >= 0)) {
      if (!pump(deadline) && clockType::now() >= deadline) return -1;
    }
    exited();
    while (status_ < 0 && clockType::now() < deadline) {
      if (!exited()) ::poll(nullptr, 0, 5);
    }
    return status_;
  }

  // What the terminal shows (all three streams), or stdout and stderr in a pipe.
  const std::string& seen() const { return master_ >= 0 ? screen_ : out_text_; }
  const std::string& err() const { return master_ >= 0 ? screen_ : err_text_; }
  // The terminal's settings, from the side we keep open.
  termios settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  const termios& before() const { return before_; }

 private:
  bool exited() {
    if (status_ >= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  bool pump(clockType::time_point deadline) {
    pollfd fds[3] = {{master_, POLLIN, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clockType::now());
    // The master never ends while we hold the slave: look at the child now and then.
    const int wait = static_cast<int>(std::min<long long>(left.count(), master_ >= 0 ? 20 : 1000));
    if (left.count() <= 0 || ::poll(fds, 3, wait) < 0) return false;
    take(fds[0], master_, screen_);
    take(fds[1], out_, out_text_);
    take(fds[2], err_, err_text_);
    return true;
  }
  static void take(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return;
    }
    ::close(fd);  // its end (or, on the master, the terminal gone)
    fd = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, master_ = -1, slave_ = -1;
  int status_ = -1;
  termios before_{};
  std::string screen_, out_text_, err_text_;
};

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
