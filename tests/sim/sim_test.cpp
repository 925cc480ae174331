// lpc810-sim seen from the client's side of its pseudo-terminal: every test starts the
// built program, talks to it through the slave device, and checks the bytes it answers,
// its exit status, its report and the flash it leaves behind.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/baud.h"
#include "base/strfmt.h"
#include "support/files.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto patience = 10s;          // a deadline that only a broken sim misses
constexpr uint32_t stage = 0x10000300;  // where clients stage data in RAM
const std::string ok = "0\r\n";
// The unique id these dialogues expect N to answer: "LPC810SIM", set by --uid.
const std::string oldUid = "4c504338313053494d00000000000810";

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed * 101 + (i >> 3)) & 0xff);
  return s;
}

std::string erased() { return std::string(4096, '\xff'); }

// The client's serial settings: raw 8N1 unless a test leaves something on.
struct portSetup {
  speed_t speed = B115200;
  unsigned customRate = 0;  // set through termios2 when non-zero
  tcflag_t iflagOn = 0;
  bool asLeft = false;  // no settings of its own: the port as the last client left it
};

class lpc810Sim : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }
  void TearDown() override {
    closePort();
    sim_.reset();
  }

  std::string path(const char* name) const { return dir_ / name; }

  // Starts the sim on the test's files and waits for the slave's path on its stdout.
  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = runAs_;
    argv.insert(argv.end(), {SIM_EXE, "--link", path("tty"), "--report", path("report.txt"),
                             "--flash-out", path("flash.bin"), "--idle-timeout", "20"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<subprocess>(argv);
    ASSERT_TRUE(sim_->readLine(slave_, patience)) << "no slave path; stderr: " << sim_->err();
    EXPECT_THAT(slave_, StartsWith("/dev/pts/"));
  }

  void openPort(const portSetup& s = {}) {
    fd_ = ::open(path("tty").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << "open " << path("tty") << ": " << std::strerror(errno);
    if (s.asLeft) return;
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd_, &tio), 0);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag |= s.iflagOn;
    ::cfsetispeed(&tio, s.speed);
    ::cfsetospeed(&tio, s.speed);
    ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &tio), 0);
    if (s.customRate != 0) {
      ASSERT_EQ(setCustomBaud(fd_, s.customRate), 0);
    }
  }

  // The client's own rate, changed as a client does after B.
  void setSpeed(speed_t speed) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd_, &tio), 0);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &tio), 0);
  }

  // Waits until the running sim's report holds a line starting with `line`: the event that
  // shows bytes which get no answer have been taken in.
  void waitForReport(const std::string& line) {
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, path("report.txt").c_str(), IN_MODIFY), 0);
    const auto deadline = subprocess::clock::now() + patience;
    while (("\n" + readAll(path("report.txt"))).find("\n" + line) == std::string::npos) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - subprocess::clock::now());
      pollfd p{in, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no report line " << line;
        break;
      }
      char events[4096];
      while (::read(in, events, sizeof events) > 0) {
      }
    }
    ::close(in);
  }

  void closePort() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Exactly n bytes, or what came before the deadline or the device's end (then gone_).
  std::string recv(size_t n) {
    std::string got;
    const auto deadline = subprocess::clock::now() + patience;
    while (got.size() < n && !gone_) {
      reads_ += readSome(got, n - got.size(), deadline);
      if (subprocess::clock::now() > deadline) break;
    }
    EXPECT_EQ(got.size(), n) << "received only " << ::testing::PrintToString(got);
    return got;
  }

  // What one read brings once bytes are there.
  std::string recvOnce() {
    std::string got;
    readSome(got, 4096, subprocess::clock::now() + patience);
    return got;
  }

  // Reads until the port reports the device's end; returns what came before it.
  std::string recvUntilGone() {
    std::string got;
    const auto deadline = subprocess::clock::now() + patience;
    while (!gone_ && subprocess::clock::now() < deadline) readSome(got, 4096, deadline);
    EXPECT_TRUE(gone_) << "the port still works";
    return got;
  }

  void exchange(const std::string& out, const std::string& answer) {
    SCOPED_TRACE(::testing::PrintToString(out));
    send(out);
    EXPECT_EQ(recv(answer.size()), answer);
  }

  void handshake() {
    exchange("?", "Synchronized\r\n");
    exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
    exchange("12000\r\n", "12000\r\nOK\r\n");
  }

  // Closes the client's port and waits for the sim to exit; loads what it left.
  int finish() {
    closePort();
    const int status = sim_->wait(patience);
    report_ = readAll(path("report.txt"));
    flash_ = readAll(path("flash.bin"));
    return status;
  }

  std::vector<std::string> reportLines(const std::string& kind) const {
    return ::reportLines(report_, kind);
  }

  void waitReadable() {
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1)
        << "nothing came";
  }

  // A pause of the client's: the chip, asked nothing, says nothing meanwhile.
  void pause(subprocess::clock::duration d) {
    std::string got;
    const auto until = subprocess::clock::now() + d;
    while (subprocess::clock::now() < until && !gone_) readSome(got, 4096, until);
    EXPECT_EQ(got, "") << "the chip spoke unasked";
    EXPECT_FALSE(gone_) << "the port hung up during the pause";
  }

  std::vector<std::string> runAs_;  // start() runs the sim through this, e.g. setpriv
  std::unique_ptr<subprocess> sim_;
  std::string slave_;
  std::string report_;
  std::string flash_;
  bool gone_ = false;  // the port reported end of file or EIO
  int reads_ = 0;      // reads that brought bytes

 private:
  int readSome(std::string& got, size_t want, subprocess::clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - subprocess::clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return 0;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, std::min(want, sizeof buf));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      return 1;
    }
    if (n == 0 || errno == EIO) gone_ = true;
    return 0;
  }

  tempDir dir_{"lpc810-sim"};
  int fd_ = -1;
};

struct step {
  std::string send;
  std::string answer;
};

std::string andOf(const std::string& a, const std::string& b) {
  std::string r = a;
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(a[i] & b[i]);
  return r;
}

TEST_F(lpc810Sim, enforcesTheRulesAClientCanTrip) {
  const std::string first = pattern(64, 1);
  const std::string second = pattern(64, 2);
  const std::string w64 = "W " + std::to_string(stage) + " 64\r\n";
  const std::string c64 = "C 0 " + std::to_string(stage) + " 64\r\n";
  const step steps[] = {
      {"J\r\n", "J\r\n0\r\n33024\r\n"},  // echo is on after the handshake
      {"A 0\r\n", "A 0\r\n0\r\n"},
      // Locked: erase, copy and go are refused; a wrong code leaves the lock on.
      {"E 0 0\r\n", "15\r\n"},
      {c64, "15\r\n"},
      {"G 0 T\r\n", "15\r\n"},
      {"U 31705\r\n", "16\r\n"},
      {"P 0 0\r\n", ok},
      {"E 0 0\r\n", "15\r\n"},
      {"U 23130\r\n", ok},
      // A refused erase left the prepare in place; a successful one uses it up.
      {"E 0 0\r\n", ok},
      {"E 0 0\r\n", "9\r\n"},
      {w64, ok},  // data goes only after the answer
      {first, ""},
      {c64, "9\r\n"},
      {"P 0 0\r\n", ok},
      {c64, ok},
      {c64, "9\r\n"},
      // Programming without an erase can only clear bits.
      {w64, ok},
      {second, ""},
      {"P 0 0\r\n", ok},
      {c64, ok},
      {"R 0 64\r\n", ok + andOf(first, second)},
      // Sector range.
      {"P 4 4\r\n", "7\r\n"},
      {"P 1 0\r\n", "7\r\n"},
      {"E 0 4\r\n", "7\r\n"},
      {"I 3 4\r\n", "7\r\n"},
      // Addresses and counts.
      {"W 268436226 4\r\n", "13\r\n"},
      {"W 0 4\r\n", "14\r\n"},
      {"W 268436480 4\r\n", "14\r\n"},
      {"W 268436224 512\r\n", "14\r\n"},
      {"W 268436224 6\r\n", "6\r\n"},
      {"R 4094 4\r\n", "13\r\n"},
      {"R 4092 8\r\n", "14\r\n"},
      {"R 0 3\r\n", "6\r\n"},
      {"C 32 268436224 64\r\n", "3\r\n"},
      {"C 0 268436226 64\r\n", "2\r\n"},
      {"C 0 268436224 100\r\n", "6\r\n"},
      {"C 4096 268436224 64\r\n", "5\r\n"},
      {"C 0 0 64\r\n", "4\r\n"},
      // Malformed lines.
      {"W 1\r\n", "12\r\n"},
      {"P 0 x\r\n", "12\r\n"},
      {"P  0 0\r\n", "12\r\n"},
      {"A 2\r\n", "12\r\n"},
      {"Z\r\n", "1\r\n"},
      {"?\r\n", "1\r\n"},  // a synchronised chip reads "?" as a command
      // Any line ending. A LF after a W line's CR still belongs to the line; a LF that
      // does not directly follow it is data.
      {"P 1 1\n", ok},
      {"\r\nP 1 1\r", ok},
      {"W 268436224 4\r", ok},
      {"\n\x01\x02\x03\x04", ""},
      {"R 268436224 4\r\n", ok + "\x01\x02\x03\x04"},
      {"W 268436224 4\n", ok},
      {"\n\x01\x02\x03", ""},
      {"R 268436224 4\r\n", ok + "\n\x01\x02\x03"},
  };
  start({});
  openPort();
  handshake();
  for (const step& s : steps) exchange(s.send, s.answer);
  EXPECT_EQ(finish(), 0);
  std::string flash = erased();
  flash.replace(0, 64, andOf(first, second));
  EXPECT_TRUE(flash_ == flash) << "flash-out differs";
  EXPECT_THAT(reportLines("violation"), IsEmpty());
  EXPECT_THAT(reportLines("data-in"), ElementsAre("64", "64", "4", "4"));
  EXPECT_THAT(reportLines("end"), ElementsAre("client-closed"));
}

// A client with its own choices: whole-sector copies staged from the bottom of RAM,
// multi-sector erase, blank checks, the id commands and G.
TEST_F(lpc810Sim, servesDialoguesOtherThanTheTools) {
  std::string initial(1100, '\xff');
  initial[1029] = '\x12';
  writeAll(path("flash-in.bin"), initial);
  const std::string sector = pattern(1024, 3);
  const step steps[] = {
      {"A 0\r\n", "A 0\r\n0\r\n"},
      {"I 0 0\r\n", ok},
      {"I 0 3\r\n", "8\r\n1028\r\n" + std::to_string(0xffff12ffu) + "\r\n"},
      {"J\r\n", ok + "33024\r\n"},
      {"K\r\n", ok + "1\r\n0\r\n"},
      {"N\r\n", ok + "1280328504\r\n825250633\r\n1291845632\r\n2064\r\n"},
      {"U 23130\r\n", ok},
      {"P 0 3\r\n", ok},
      {"E 0 3\r\n", ok},
      {"I 0 3\r\n", ok},
      {"W 268435456 1024\r\n", ok},
      {sector, ""},
      {"P 2 3\r\n", ok},
      {"C 3072 268435456 1024\r\n", ok},
      {"P 1 1\r\n", ok},
      {"C 1024 " + std::to_string(stage) + " 256\r\n", ok},
      {"R 3072 1024\r\n", ok + sector},
      {"R 1024 256\r\n", ok + sector.substr(768)},
      {"I 2 2\r\n", ok},
      {"G 0 T\r\n", ok},
  };
  start({"--flash-in", path("flash-in.bin"), "--uid", oldUid});
  openPort();
  handshake();
  for (const step& s : steps) exchange(s.send, s.answer);
  send("J\r\n");  // the chip now runs the user's code: heard, never answered
  EXPECT_EQ(finish(), 0);
  std::string flash = erased();
  flash.replace(3072, 1024, sector);
  flash.replace(1024, 256, sector.substr(768));
  EXPECT_TRUE(flash_ == flash) << "flash-out differs";
  // Staging at the bottom of RAM overwrites the boot ROM's stack: it lands, with a note.
  EXPECT_THAT(reportLines("violation"),
              ElementsAre("\"W 268435456 1024\" writes into the boot ROM's stack below "
                          "0x10000270: a real chip may crash",
                          HasSubstr("after G")));
}

// Data sent with its W line, before the "0", still lands; the report names the fault, as
// it does for more data than announced, which the chip then reads as a command line.
TEST_F(lpc810Sim, reportsDataSentOutOfTurn) {
  start({});
  openPort();
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  exchange("W 268436224 4\r\nabcd", ok);
  exchange("R 268436224 4\r\n", ok + "abcd");
  exchange("W 268436224 4\r\n", ok);
  exchange("wxyz\x01\x02", "");
  exchange("J\r\n", "1\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("violation"),
              ElementsAre("data for \"W 268436224 4\" sent before the chip answered",
                          StartsWith("control bytes in a command line")));
  EXPECT_THAT(reportLines("line"), Contains("\\x01\\x02J"));
}

TEST_F(lpc810Sim, reportsTheClientsLineSettings) {
  struct settingsCase {
    const char* what;
    portSetup port;
    std::string answer;  // "Synchronized" as this client's port delivers it
    std::string settings;
    std::vector<std::string> warnings;
  };
  const settingsCase cases[] = {
      {"raw 8N1 at an odd rate",
       {B115200, 250000, 0},
       "Synchronized\r\n",
       "baud=250000 databits=8 parity=none stopbits=1 crtscts=0 ixon=0 ixoff=0 ixany=0 icanon=0 "
       "echo=0 isig=0 opost=0 icrnl=0 inlcr=0 igncr=0 istrip=0",
       {}},
      {"CR translation and XON/XOFF left on",
       {B9600, 0, ICRNL | IXON},
       "Synchronized\n\n",
       "baud=9600 databits=8 parity=none stopbits=1 crtscts=0 ixon=1 ixoff=0 ixany=0 icanon=0 "
       "echo=0 isig=0 opost=0 icrnl=1 inlcr=0 igncr=0 istrip=0",
       {"IXON is on: XON/XOFF bytes in the chip's data stop the client's output",
        "ICRNL is on: the chip's CR reaches the client as LF"}},
  };
  for (const settingsCase& c : cases) {
    SCOPED_TRACE(c.what);
    start({});
    openPort(c.port);
    exchange("?", c.answer);
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("settings"), ElementsAre(c.settings));
    EXPECT_EQ(reportLines("warning"), c.warnings);
    for (const std::string& w : c.warnings) EXPECT_THAT(sim_->err(), HasSubstr("warning: " + w));
  }
}

// As the manual has it: once "Synchronized" is out, the chip takes the next line as the
// client's reply, and any other line (a "?" begins one) sends it back to waiting for "?".
TEST_F(lpc810Sim, aWrongReplyToSynchronizedMeansWaitingForQuestionMarkAgain) {
  start({});
  openPort();
  exchange("?", "Synchronized\r\n");
  exchange("?", "?");                                // echoed, not answered
  exchange("Synchronized\r\n", "Synchronized\r\n");  // no OK: an OK would spoil the next
  exchange("?", "Synchronized\r\n");
  exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
  exchange("12000\r\n", "12000\r\nOK\r\n");
  exchange("J\r\n", "J\r\n0\r\n33024\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("violation"),
              ElementsAre("handshake expected \"Synchronized\", got \"?Synchronized\"; the chip "
                          "waits for \"?\" again"));
  EXPECT_THAT(reportLines("answer"),
              ElementsAre("Synchronized", "Synchronized", "OK", "OK", "0", "33024"));
}

// Every byte goes back as it arrives, whatever ends the line, and the answer follows the
// whole echo: a line ended by CR alone is answered once no LF has come for a while. The
// LF of "A 1" CR LF does not come back: echo was off when its CR arrived.
TEST_F(lpc810Sim, echoComesBeforeTheAnswerWhateverEndsTheLine) {
  const step steps[] = {
      {"J\r", "J\r0\r\n33024\r\n"},
      {"K\n", "K\n0\r\n1\r\n0\r\n"},
      {"\r\n\nJ\r\n", "\r\n\nJ\r\n0\r\n33024\r\n"},
      {"A 0\r\n", "A 0\r\n0\r\n"},
      {"A 1\r\n", ok},
      {"J\r\n", "J\r\n0\r\n33024\r\n"},
      {"W " + std::to_string(stage) + " 4\r", "W " + std::to_string(stage) + " 4\r" + ok},
      {"\nabc", "\nabc"},  // the LF of the W line's CR LF, then data
      {"d", "d"},
      {"R " + std::to_string(stage) + " 4\r\n",
       "R " + std::to_string(stage) + " 4\r\n" + ok + "abcd"},
  };
  start({});
  openPort();
  handshake();
  for (const step& st : steps) exchange(st.send, st.answer);
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("violation"), IsEmpty());
  EXPECT_THAT(reportLines("echo"), ElementsAre("Synchronized", "12000", "J", "K", "J", "A 0", "J",
                                               "W 268436224 4", "R 268436224 4"));
  EXPECT_THAT(reportLines("data-echo"), ElementsAre("4"));
}

TEST_F(lpc810Sim, silentChipHearsButNeverAnswers) {
  start({"--silent"});
  openPort();
  send("?");
  send("?");
  send("Synchronized\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("line"), ElementsAre("?", "?", "Synchronized"));
  EXPECT_THAT(reportLines("answer"), IsEmpty());
  EXPECT_THAT(reportLines("violation"), ElementsAre(HasSubstr("before synchronisation")));
  EXPECT_THAT(reportLines("end"), ElementsAre("client-closed"));
}

TEST_F(lpc810Sim, noiseHandshakeNeverSynchronises) {
  start({"--noise-handshake"});
  openPort();
  exchange("?", "noise 1\r\nnoise 2\r\nnoise 3\r\n");
  send("Synchronized\r\n");
  // Whatever the client says, only more noise comes.
  const std::string more = recv(100);
  EXPECT_THAT(more, AllOf(HasSubstr("noise 4\r\n"), ::testing::Not(HasSubstr("OK"))));
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("answer"), ::testing::Not(Contains("Synchronized")));
}

TEST_F(lpc810Sim, noiseBeforeSyncThenAnOrdinaryHandshake) {
  start({"--noise-before-sync", "3"});
  openPort();
  exchange("?", "noise 1\r\nnoise 2\r\nnoise 3\r\nSynchronized\r\n");
  exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
  exchange("12000\r\n", "12000\r\nOK\r\n");
  EXPECT_EQ(finish(), 0);
}

// A chip still synchronised takes a lone "?" as the start of a command line: "J" ends it
// as "?J" (INVALID_COMMAND), and a second "J" gets 0 and the part id, echoed while echo is
// on. The tool's resync relies on exactly these bytes.
TEST_F(lpc810Sim, aSynchronizedChipAnswersQuestionMarkJThenJ) {
  start({});
  openPort();
  handshake();
  send("?");
  exchange("J\r\n", "?J\r\n1\r\n");
  exchange("J\r\n", "J\r\n0\r\n33024\r\n");
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  send("?");
  exchange("J\r\n", "1\r\n");
  exchange("J\r\n", "0\r\n33024\r\n");
  EXPECT_EQ(finish(), 0);
}

TEST_F(lpc810Sim, refusesTheNthCommandInsteadOfRunningIt) {
  const std::string w4 = "W " + std::to_string(stage) + " 4\r\n";
  const step steps[] = {
      {"A 0\r\n", "A 0\r\n0\r\n"},
      {"U 23130\r\n", ok},
      {w4, "13\r\n"},  // refused: no data phase follows
      {w4, ok},
      {"abcd", ""},
      {"P 0 0\r\n", ok},
      {"E 0 0\r\n", ok},
      {"P 0 0\r\n", "9\r\n"},  // refused, so nothing is prepared...
      {"E 0 0\r\n", "9\r\n"},  // ...as the erase shows
      {"P 0 0\r\n", ok},
      {"E 0 0\r\n", ok},
  };
  start({"--refuse", "P:2:9", "--refuse", "W:1:13"});
  openPort();
  handshake();
  for (const step& s : steps) exchange(s.send, s.answer);
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("data-in"), ElementsAre("4"));
}

TEST_F(lpc810Sim, deviceVanishesAfterNBytes) {
  start({"--vanish-after", "20"});  // the 20th byte is in the clock line
  openPort();
  exchange("?", "Synchronized\r\n");
  exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
  send("12000\r\n");
  EXPECT_EQ(recvUntilGone(), "");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("end"), ElementsAre("vanished"));
  EXPECT_THAT(reportLines("line"), ::testing::Not(Contains("12000")));
  EXPECT_EQ(flash_.size(), 4096u);
}

TEST_F(lpc810Sim, corruptsTheByteAfterEachCopyCoveringIt) {
  const std::string data = pattern(128, 4);
  std::string bad = data;
  bad[70] = static_cast<char>(bad[70] ^ 0x01);
  const step steps[] = {
      {"A 0\r\n", "A 0\r\n0\r\n"},
      {"U 23130\r\n", ok},
      {"W " + std::to_string(stage) + " 128\r\n", ok},
      {data, ""},
      {"P 0 0\r\n", ok},
      {"C 0 " + std::to_string(stage) + " 64\r\n", ok},  // page 0: byte 70 untouched
      {"R 0 128\r\n", ok + data.substr(0, 64) + std::string(64, '\xff')},
      {"P 0 0\r\n", ok},
      {"C 64 " + std::to_string(stage + 64) + " 64\r\n", ok},
      {"R 0 128\r\n", ok + bad},
  };
  start({"--corrupt", "70"});
  openPort();
  handshake();
  for (const step& s : steps) exchange(s.send, s.answer);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(flash_.substr(0, 128) == bad);
}

TEST_F(lpc810Sim, chunkedAnswersArriveWholeInManyPieces) {
  const std::string image = pattern(256, 5);
  writeAll(path("flash-in.bin"), image);
  start({"--chunked", "--flash-in", path("flash-in.bin")});
  openPort();
  handshake();
  const int before = reads_;
  exchange("R 0 256\r\n", "R 0 256\r\n" + ok + image);
  // About 130 pieces a millisecond or more apart cannot all land in one read.
  EXPECT_GT(reads_ - before, 1);
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("data-out"), ElementsAre("256"));
}

// Only lower bounds: a paced chip may be late on a busy machine, never early.
TEST_F(lpc810Sim, pacedChipTakesWireAndFlashTime) {
  start({"--pace"});
  openPort({B9600, 0, 0});
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  exchange("U 23130\r\n", ok);
  exchange("P 0 1\r\n", ok);
  auto t0 = subprocess::clock::now();
  exchange("E 0 1\r\n", ok);
  EXPECT_GE(subprocess::clock::now() - t0, 200ms) << "two sectors take 100 ms each";
  t0 = subprocess::clock::now();
  exchange("R 0 240\r\n", ok + std::string(240, '\xff'));
  EXPECT_GE(subprocess::clock::now() - t0, 253ms) << "243 bytes at 9600 baud";
  exchange("W " + std::to_string(stage) + " 240\r\n", ok);
  t0 = subprocess::clock::now();
  send(pattern(240, 6));
  exchange("J\r\n", ok + "33024\r\n");
  EXPECT_GE(subprocess::clock::now() - t0, 253ms) << "the chip takes 243 bytes in at 9600 baud";
  EXPECT_EQ(finish(), 0);
}

// The echo of a W data block keeps pace with the bytes coming in, as a UART's does: it
// ends a byte or two after the last byte is in, however late the chip gets round to each
// byte on a busy machine. (The bound is loose; an echo that lost a fraction of a byte time
// per byte was seen 50 ms late for 256 bytes at 9600 baud, 250 ms for 1024.)
TEST_F(lpc810Sim, pacedEchoOfDataKeepsPaceWithTheBytesComingIn) {
  start({"--pace", "--part", "lpc812"});
  openPort({B9600, 0, 0});
  handshake();
  const std::string w = "W " + std::to_string(stage) + " 1024\r\n";
  exchange(w, w + ok);
  const std::string data = pattern(1024, 9);
  const auto t0 = subprocess::clock::now();
  send(data);
  EXPECT_TRUE(recv(data.size()) == data);
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(subprocess::clock::now() - t0).count();
  EXPECT_GE(tookMs, 1066) << "1024 bytes at 9600 baud";
  EXPECT_LT(tookMs, 1066 + 120) << "the echo fell behind the bytes coming in";
  EXPECT_EQ(finish(), 0);
}

std::string le32(uint32_t w) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((w >> (8 * i)) & 0xff);
  return s;
}

uint32_t wordOf(const std::string& s, size_t at) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return w;
}

// Echo of W data, M and the refusals of B, on an LPC810 whose flash starts with a pattern.
TEST_F(lpc810Sim, echoesWDataComparesAndChecksRates) {
  const std::string image = pattern(1100, 7);
  writeAll(path("flash-in.bin"), image);
  const std::string data(
      "\r\n\x11\x13\xff\x00"
      "ab",
      8);
  std::string near = image.substr(0, 8);
  near[5] = static_cast<char>(near[5] ^ 0x40);
  const std::string w8 = "W " + std::to_string(stage) + " 8\r\n";
  const std::string s = std::to_string(stage);
  const step steps[] = {
      // Echo on: the data comes back byte for byte, no "OK" after it.
      {w8, w8 + ok},
      {data, data},
      {"R " + s + " 8\r\n", "R " + s + " 8\r\n" + ok + data},
      {"A 0\r\n", "A 0\r\n0\r\n"},
      {w8, ok},
      {near, ""},  // echo off: nothing
      // M: equal, different (then the offset of the first differing byte), the rules.
      {"M 0 " + s + " 4\r\n", ok},
      {"M 0 " + s + " 8\r\n", "10\r\n5\r\n"},
      {"M " + s + " 0 8\r\n", "10\r\n5\r\n"},
      {"M 0 " + s + " 0\r\n", ok},
      {"M 0 1024 4\r\n", "10\r\n0\r\n"},
      {"M 1024 1024 64\r\n", ok},
      {"M 2 " + s + " 4\r\n", "13\r\n"},
      {"M 0 268436226 4\r\n", "13\r\n"},
      {"M 0 " + s + " 6\r\n", "6\r\n"},
      {"M 4096 " + s + " 4\r\n", "14\r\n"},
      {"M 4092 " + s + " 8\r\n", "14\r\n"},
      {"M 0 268436480 4\r\n", "14\r\n"},
      {"M 0 4\r\n", "12\r\n"},
      // B: the rates and stop bits the boot ROM takes.
      {"B 4800 1\r\n", "17\r\n"},
      {"B 115201 1\r\n", "17\r\n"},
      {"B 4800 3\r\n", "17\r\n"},
      {"B 115200 0\r\n", "18\r\n"},
      {"B 115200 3\r\n", "18\r\n"},
      {"B 115200\r\n", "12\r\n"},
      {"B 115200 1\r\n", ok},  // the client's own rate: nothing changes
      {"J\r\n", ok + "33024\r\n"},
  };
  start({"--flash-in", path("flash-in.bin")});
  openPort();
  handshake();
  for (const step& st : steps) exchange(st.send, st.answer);
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("violation"), IsEmpty());
  EXPECT_THAT(reportLines("data-echo"), ElementsAre("8"));
  EXPECT_THAT(reportLines("data-in"), ElementsAre("8", "8"));
}

// After B the chip speaks and listens at the new rate only: bytes at the old one are
// garbage, reported and dropped, never read as a command.
TEST_F(lpc810Sim, baudRateSwitchAfterTheAnswer) {
  start({});
  openPort();
  handshake();
  exchange("B 9600 1\r\n", "B 9600 1\r\n0\r\n");
  send("J\r\n");  // still at 115200
  waitForReport("violation ");
  setSpeed(B9600);
  exchange("K\r\n", "K\r\n0\r\n1\r\n0\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("violation"),
              ElementsAre("bytes sent at 115200 baud while the chip listens at 9600: garbage to "
                          "the chip, dropped"));
  EXPECT_THAT(reportLines("baud"), ElementsAre("115200 stopbits=1", "9600 stopbits=1"));
  EXPECT_THAT(reportLines("line"), ::testing::Not(Contains("J")));
}

// Only a lower bound: 243 bytes at 9600 baud with two stop bits take 278 ms at least.
TEST_F(lpc810Sim, pacedChipTakesTheNewRatesTime) {
  start({"--pace"});
  openPort();
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  exchange("B 9600 2\r\n", ok);
  setSpeed(B9600);
  const auto t0 = subprocess::clock::now();
  exchange("R 0 240\r\n", ok + std::string(240, '\xff'));
  EXPECT_GE(subprocess::clock::now() - t0, 278ms);
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("baud"), ElementsAre("115200 stopbits=1", "9600 stopbits=2"));
}

// Every answer the client waits for is one of its turns, timed from the answer's last byte
// written to the client's next byte; a client that thinks 50 ms before one command shows
// there. The least time is every byte both ways at 115200 baud plus one erase and one page,
// but for the echo, which goes back while the client's line comes in.
TEST_F(lpc810Sim, pacedSessionMeasuresTheClientsTurns) {
  start({"--pace"});
  openPort();
  size_t bytes = 0;
  const auto talk = [&](const std::string& out, const std::string& answer) {
    exchange(out, answer);
    const bool echoed = answer.compare(0, out.size(), out) == 0;
    bytes += out.size() + answer.size() - (echoed ? out.size() : 0);
  };
  const std::string s = std::to_string(stage);
  talk("?", "Synchronized\r\n");
  talk("Synchronized\r\n", "Synchronized\r\nOK\r\n");
  talk("12000\r\n", "12000\r\nOK\r\n");
  talk("A 0\r\n", "A 0\r\n0\r\n");
  talk("U 23130\r\n", ok);
  talk("P 0 0\r\n", ok);
  std::this_thread::sleep_for(50ms);  // not a wait for the sim: the client's slow turn
  talk("E 0 0\r\n", ok);
  talk("W " + s + " 64\r\n", ok);
  talk(pattern(64, 3) + "P 0 0\r\n", ok);  // no answer between the data and the line
  talk("C 0 " + s + " 64\r\n", ok);
  EXPECT_EQ(finish(), 0);

  const std::string modelled = strfmt("%.3f", static_cast<double>(bytes) * 10 / 115200 + 0.101);
  // The summary, then the chip's reset verdict.
  const std::string pace = sim_->out().substr(0, sim_->out().find('\n') + 1);
  EXPECT_THAT(sim_->out().substr(pace.size()), StartsWith("at reset the chip would "));
  ASSERT_THAT(pace, ::testing::MatchesRegex("9 turns, turnaround median [0-9.]+ ms, p99 "
                                            "[0-9.]+ ms, sum [0-9.]+ ms; modelled " +
                                            modelled + " s, wall [0-9.]+ s\n"));
  double median = 0, p99 = 0, sum = 0, model = 0, wall = 0;
  ASSERT_EQ(std::sscanf(pace.c_str(),
                        "9 turns, turnaround median %lf ms, p99 %lf ms, sum %lf ms; modelled %lf "
                        "s, wall %lf s",
                        &median, &p99, &sum, &model, &wall),
            5);
  EXPECT_LT(median, 50);
  EXPECT_GE(p99, 50);  // nine turns: the 99th percentile is the slowest
  EXPECT_GE(sum, p99);
  EXPECT_GE(wall, model + 0.050);
  EXPECT_EQ(reportLines("turn").size(), 9u);
  EXPECT_THAT(reportLines("pace"), ElementsAre(pace.substr(0, pace.size() - 1)));
}

// Unpaced, the sim measures nothing and prints nothing more than its reset verdict.
TEST_F(lpc810Sim, unpacedSessionReportsNoTurns) {
  start({});
  openPort();
  handshake();
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(lines(sim_->out()), ElementsAre(StartsWith("at reset the chip would ")));
  EXPECT_THAT(reportLines("turn"), IsEmpty());
  EXPECT_THAT(reportLines("pace"), IsEmpty());
}

// Only lower bounds again. Bursts at most every 200 ms: the answer to the second line cannot
// leave with the first answer's burst, and a long answer comes whole in a burst. With 1 ms
// bursts at 9600 baud, bytes still arrive no earlier than the wire allows.
TEST_F(lpc810Sim, usbLatencyDeliversInSpacedBurstsNoEarlierThanTheWire) {
  start({"--pace", "--usb-latency", "200"});
  openPort();
  const auto t0 = subprocess::clock::now();
  exchange("?", "Synchronized\r\n");
  exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
  EXPECT_GE(subprocess::clock::now() - t0, 200ms);
  exchange("12000\r\n", "12000\r\nOK\r\n");
  const int before = reads_;
  exchange("R 0 240\r\n", "R 0 240\r\n" + ok + std::string(240, '\xff'));
  EXPECT_LT(reads_ - before, 5) << "13 paced pieces, one burst";
  EXPECT_EQ(finish(), 0);

  start({"--pace", "--usb-latency", "1"});
  openPort({B9600, 0, 0});
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  const auto t1 = subprocess::clock::now();
  exchange("R 0 240\r\n", ok + std::string(240, '\xff'));
  EXPECT_GE(subprocess::clock::now() - t1, 253ms) << "243 bytes at 9600 baud";
  EXPECT_EQ(finish(), 0);
}

TEST_F(lpc810Sim, eachPartHasItsOwnLimits) {
  struct partCase {
    std::string name;
    uint32_t flash;
    uint32_t ram;
    std::string id;
  };
  const partCase cases[] = {
      {"lpc810", 4096, 1024, "33024"},
      {"lpc811", 8192, 2048, "33040"},
      {"lpc812", 16384, 4096, "33058"},
      {"lpc824", 32768, 8192, "33346"},
  };
  for (const partCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string last = std::to_string(c.flash / 1024 - 1);
    const std::string beyond = std::to_string(c.flash / 1024);
    const std::string ramEnd = std::to_string(0x10000000u + c.ram);
    const std::string ramLast = std::to_string(0x10000000u + c.ram - 4);
    const std::string image = pattern(c.flash, 8);
    writeAll(path("flash-in.bin"), image);
    const step steps[] = {
        {"A 0\r\n", "A 0\r\n0\r\n"},
        {"J\r\n", ok + c.id + "\r\n"},
        {"R " + std::to_string(c.flash - 4) + " 4\r\n", ok + image.substr(c.flash - 4)},
        {"R " + std::to_string(c.flash) + " 4\r\n", "14\r\n"},
        {"W " + ramLast + " 4\r\n", ok},
        {"wxyz", ""},
        {"R " + ramLast + " 4\r\n", ok + "wxyz"},
        {"W " + ramEnd + " 4\r\n", "14\r\n"},
        {"P 0 " + beyond + "\r\n", "7\r\n"},
        {"I " + last + " " + beyond + "\r\n", "7\r\n"},
        {"U 23130\r\n", ok},
        {"P 0 " + last + "\r\n", ok},
        {"E 0 " + last + "\r\n", ok},
        {"I 0 " + last + "\r\n", ok},
        {"P " + last + " " + last + "\r\n", ok},
        {"C " + std::to_string(c.flash - 64) + " " + std::to_string(stage) + " 64\r\n", ok},
    };
    start({"--part", c.name, "--flash-in", path("flash-in.bin"), "--corrupt",
           std::to_string(c.flash - 1)});
    openPort();
    handshake();
    for (const step& st : steps) exchange(st.send, st.answer);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(flash_.size(), c.flash);
    // The last page came from zeroed RAM; its last byte, the part's last, went bad as
    // --corrupt asked.
    EXPECT_TRUE(flash_.substr(c.flash - 64) == std::string(63, '\0') + "\x01");
    EXPECT_THAT(reportLines("violation"), IsEmpty());
  }
}

// Every package by its marking, and the short names, answers J with the id NXP gives it
// and has its flash size: the last word reads, the next address is refused.
TEST_F(lpc810Sim, eachPackageAnswersItsOwnPartId) {
  struct packageCase {
    const char* name;
    const char* id;
    uint32_t flash;
  };
  const packageCase cases[] = {
      {"lpc810m021fn8", "33024", 4096},    {"lpc811m001jdh16", "33040", 8192},
      {"lpc812m101jdh16", "33056", 16384}, {"lpc812m101jd20", "33057", 16384},
      {"lpc812m101jdh20", "33058", 16384}, {"LPC812M101JTB16", "33058", 16384},
      {"lpc822m101jhi33", "33313", 16384}, {"lpc822m101jdh20", "33314", 16384},
      {"lpc824m201jhi33", "33345", 32768}, {"lpc824m201jdh20", "33346", 32768},
      {"lpc810", "33024", 4096},           {"lpc811", "33040", 8192},
      {"lpc812", "33058", 16384},          {"lpc822", "33314", 16384},
      {"lpc824", "33346", 32768},
  };
  for (const packageCase& c : cases) {
    SCOPED_TRACE(c.name);
    start({"--part", c.name});
    openPort();
    handshake();
    exchange("A 0\r\n", "A 0\r\n0\r\n");
    exchange("J\r\n", ok + c.id + "\r\n");
    exchange("R " + std::to_string(c.flash - 4) + " 4\r\n", ok + "\xff\xff\xff\xff");
    exchange("R " + std::to_string(c.flash) + " 4\r\n", "14\r\n");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(flash_.size(), c.flash);
  }
}

// N answers the id --uid sets; without it, two instances on the same link differ.
TEST_F(lpc810Sim, uniqueIdIsSetOrMadeUpPerInstance) {
  const std::string given = "0x01020304 0xa0b0c0d0 0xffffffff 0x00000000";
  const std::string words = "16909060\r\n2695938256\r\n4294967295\r\n0\r\n";
  std::vector<std::string> seen;
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--uid", "01020304a0b0c0d0ffffffff00000000"},
        std::vector<std::string>{}, std::vector<std::string>{}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    start(extra);
    openPort();
    handshake();
    exchange("A 0\r\n", "A 0\r\n0\r\n");
    send("N\r\n");
    std::string got = recv(3);
    while (std::count(got.begin(), got.end(), '\n') < 5) got += recvOnce();
    EXPECT_EQ(finish(), 0);
    ASSERT_THAT(got, StartsWith(ok));
    seen.push_back(got.substr(ok.size()));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], words) << given;
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[1], words);
}

TEST_F(lpc810Sim, flashFilesFollowThePart) {
  writeAll(path("flash-in.bin"), pattern(4097, 9));
  subprocess big({SIM_EXE, "--link", path("tty"), "--flash-in", path("flash-in.bin")});
  EXPECT_EQ(big.wait(patience), 1);
  EXPECT_THAT(big.err(), HasSubstr("has 4097 bytes; the chip holds 4096"));
  start({"--part", "lpc811", "--flash-in", path("flash-in.bin")});
  openPort();
  exchange("?", "Synchronized\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(flash_ == pattern(4097, 9) + std::string(8192 - 4097, '\xff'));
}

struct crpCase {
  const char* name;
  uint32_t pattern;
  std::vector<step> steps;  // after the handshake
};

TEST_F(lpc810Sim, codeReadProtectionRefusesWhatItsLevelForbids) {
  const std::string s = std::to_string(stage);
  const std::string data = pattern(64, 10);
  const crpCase cases[] = {
      {"CRP1",
       0x12345678,
       {{"A 0\r\n", "A 0\r\n0\r\n"},
        {"J\r\n", ok + "33024\r\n"},
        {"K\r\n", ok + "1\r\n0\r\n"},
        {"U 23130\r\n", ok},
        {"B 115200 1\r\n", ok},
        {"R 1024 4\r\n", "19\r\n"},
        {"M 1024 2048 4\r\n", "19\r\n"},
        {"I 1 1\r\n", "19\r\n"},
        {"G 0 T\r\n", "19\r\n"},
        {"W 268436220 4\r\n", "19\r\n"},
        {"W " + s + " 64\r\n", ok},
        {data, ""},
        {"P 0 1\r\n", ok},
        {"C 0 " + s + " 64\r\n", "19\r\n"},
        {"C 1024 " + s + " 64\r\n", ok},
        {"P 0 3\r\n", ok},
        {"E 0 0\r\n", "19\r\n"},
        {"E 0 2\r\n", "19\r\n"},
        {"E 1 2\r\n", ok},
        {"P 0 3\r\n", ok},
        {"E 0 3\r\n", ok},
        {"R 0 4\r\n", "19\r\n"}}},  // erased, still protected until the next start
      {"CRP2",
       0x87654321,
       {{"A 0\r\n", "A 0\r\n0\r\n"},
        {"N\r\n", ok + "1280328504\r\n825250633\r\n1291845632\r\n2064\r\n"},
        {"U 23130\r\n", ok},
        {"W " + s + " 4\r\n", "19\r\n"},
        {"P 0 3\r\n", ok},
        {"C 1024 " + s + " 64\r\n", "19\r\n"},
        {"E 1 1\r\n", "19\r\n"},
        {"E 0 2\r\n", "19\r\n"},
        {"E 0 3\r\n", ok},
        {"M 0 0 4\r\n", "19\r\n"}}},
  };
  for (const crpCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = pattern(2048, 11);
    image.replace(0x2FC, 4, le32(c.pattern));
    writeAll(path("flash-in.bin"), image);
    start({"--flash-in", path("flash-in.bin"), "--uid", oldUid});
    openPort();
    handshake();
    for (const step& st : c.steps) exchange(st.send, st.answer);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(flash_, erased());
    EXPECT_THAT(reportLines("crp"), ElementsAre(c.name));
  }
}

// The port closing does not reset the chip: the next client finds it synchronised, with
// echo off, and its "?" is the first byte of a command line.
TEST_F(lpc810Sim, sessionsShareOneChipThatIsNeverReset) {
  start({"--sessions", "3"});
  openPort();
  closePort();  // a client that sends nothing still ends its session
  openPort();
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  exchange("U 23130\r\n", ok);
  exchange("W " + std::to_string(stage) + " 4\r\n", ok);
  send("ab");  // half of the data phase
  waitForReport("line W");
  closePort();
  openPort();
  exchange("cd", "");
  exchange("R " + std::to_string(stage) + " 4\r\n", ok + "abcd");
  exchange("?\r\n", "1\r\n");
  exchange("J\r\n", ok + "33024\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("session"), ElementsAre("1", "2", "3"));
  EXPECT_THAT(reportLines("end"), ElementsAre("client-closed"));
}

// The port's settings outlive the client that made them, as a real port's do: the next
// client that sets nothing finds them, and the chip checks them again.
TEST_F(lpc810Sim, theNextClientFindsThePortAsTheLastLeftIt) {
  start({"--sessions", "2"});
  openPort({B57600, 0, 0});
  exchange("?", "Synchronized\r\n");
  closePort();
  std::string verdict;
  ASSERT_TRUE(sim_->readLine(verdict, patience)) << "the first session did not end";
  openPort({B57600, 0, 0, true});
  exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
  EXPECT_EQ(finish(), 0);
  const std::string raw57600 =
      "baud=57600 databits=8 parity=none stopbits=1 crtscts=0 ixon=0 ixoff=0 ixany=0 icanon=0 "
      "echo=0 isig=0 opost=0 icrnl=0 inlcr=0 igncr=0 istrip=0";
  EXPECT_THAT(reportLines("settings"), ElementsAre(raw57600, raw57600));
  EXPECT_THAT(reportLines("warning"), IsEmpty());
}

// A line the client left unended when it closed the port stays with the chip, which has
// not been reset: the next client's bytes go on with it. A line ended by CR is answered
// when its client closes the port, to nobody.
TEST_F(lpc810Sim, aLineCutByTheClientsCloseStaysWithTheChip) {
  struct cutCase {
    std::string first;  // the last bytes of the first client
    step next;          // the next client's
  };
  const cutCase cases[] = {
      {"J", {"\r\n", "\r\n0\r\n33024\r\n"}},
      {"J\r", {"K\r\n", "K\r\n0\r\n1\r\n0\r\n"}},
  };
  for (const cutCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.first));
    start({"--sessions", "2"});
    openPort();
    handshake();
    exchange(c.first, c.first);  // echoed: the chip has it
    closePort();
    std::string verdict;
    ASSERT_TRUE(sim_->readLine(verdict, patience)) << "the first session did not end";
    openPort();
    exchange(c.next.send, c.next.answer);
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("session"), ElementsAre("1", "2"));
  }
}

// Each client gets its own summary line: turns, least time and wall time of its session.
TEST_F(lpc810Sim, pacedSessionsEachGetTheirOwnSummary) {
  start({"--pace", "--sessions", "2"});
  openPort();
  handshake();
  closePort();
  openPort();
  waitForReport("session 2");  // what the new client sends now is its own
  exchange("J\r\n", "J\r\n0\r\n33024\r\n");
  exchange("K\r\n", "K\r\n0\r\n1\r\n0\r\n");
  EXPECT_EQ(finish(), 0);
  // Every byte both ways at 115200 baud but the echoes: the handshake's 44, then 25.
  const std::string first = strfmt("%.3f", 44.0 * 10 / 115200);
  const std::string second = strfmt("%.3f", 25.0 * 10 / 115200);
  // Each session's summary, then what the chip would do at reset (its flash is erased).
  const std::string reset =
      "at reset the chip would stay in the boot ROM \\(vector checksum invalid: words 0-7 sum "
      "to 0xfffffff8, not 0\\), no code read protection\n";
  EXPECT_THAT(sim_->out(),
              ::testing::MatchesRegex("2 turns, turnaround median [0-9.]+ ms, p99 [0-9.]+ ms, "
                                      "sum [0-9.]+ ms; modelled " +
                                      first + " s, wall [0-9.]+ s\n" + reset +
                                      "1 turn, turnaround median [0-9.]+ ms, p99 [0-9.]+ ms, "
                                      "sum [0-9.]+ ms; modelled " +
                                      second + " s, wall [0-9.]+ s\n" + reset));
  EXPECT_EQ(reportLines("pace").size(), 2u);
}

// What the chip sent that its client never read goes nowhere, as on a real line once the
// port is closed: the next client hears only the answers to what it sends.
TEST_F(lpc810Sim, whatAClientLeftUnreadNeverReachesTheNext) {
  start({"--sessions", "2"});
  openPort();
  handshake();
  send("J\r\n");
  waitForReport("answer 33024");
  waitReadable();  // the answer waits in the port, and its client leaves
  closePort();
  std::string verdict;
  ASSERT_TRUE(sim_->readLine(verdict, patience)) << "the first session did not end";
  openPort();
  exchange("K\r\n", "K\r\n0\r\n1\r\n0\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("session"), ElementsAre("1", "2"));
}

TEST_F(lpc810Sim, aClientThatSendsNothingEndsTheSession) {
  start({});
  openPort();
  const auto t0 = subprocess::clock::now();
  EXPECT_EQ(finish(), 0);
  EXPECT_LT(subprocess::clock::now() - t0, 5s) << "not the idle time-out";
  EXPECT_THAT(reportLines("end"), ElementsAre("client-closed"));
}

// CRP3 and NO_ISP keep the chip out of ISP only when it has valid user code to start;
// without it the chip enters ISP: NO_ISP restricts nothing, CRP3 what CRP2 does.
TEST_F(lpc810Sim, highestProtectionKeepsTheChipSilentOnlyWithValidCode) {
  struct levelCase {
    std::string name;
    uint32_t word;
    bool validCode;
    std::string readAnswer;  // to "R 0 4"; empty: the chip never answers at all
  };
  const levelCase cases[] = {
      {"CRP3", 0x43218765, true, ""},
      {"NO_ISP", 0x4E697370, true, ""},
      {"CRP3", 0x43218765, false, "19\r\n"},
      {"NO_ISP", 0x4E697370, false, ok},
  };
  for (const levelCase& c : cases) {
    SCOPED_TRACE(c.name + (c.validCode ? ", valid code" : ", no valid code"));
    std::string image = pattern(1024, 12);
    image.replace(0x2FC, 4, le32(c.word));
    if (c.validCode) {
      uint32_t sum = 0;
      for (size_t at = 0; at < 28; at += 4) sum += wordOf(image, at);
      image.replace(0x1C, 4, le32(0u - sum));
    }
    writeAll(path("flash-in.bin"), image);
    start({"--flash-in", path("flash-in.bin")});
    openPort();
    if (c.readAnswer.empty()) {
      send("?");
      send("?");
    } else {
      handshake();
      exchange("A 0\r\n", "A 0\r\n0\r\n");
      std::string answer = c.readAnswer;
      if (answer == ok) answer += image.substr(0, 4);
      exchange("R 0 4\r\n", answer);
    }
    EXPECT_EQ(finish(), 0);
    if (c.readAnswer.empty()) {
      EXPECT_THAT(reportLines("line"), ElementsAre("?", "?"));
      EXPECT_THAT(reportLines("answer"), IsEmpty());
    }
    EXPECT_THAT(reportLines("crp"), Contains(c.name));
    EXPECT_EQ(flash_, image + std::string(3072, '\xff'));
  }
}

// As on the chip, the pattern is read at start: programming it changes nothing until the
// next session, which then refuses to read.
TEST_F(lpc810Sim, protectionProgrammedNowCountsFromTheNextStart) {
  std::string block(64, '\xa5');
  block.replace(0x3C, 4, le32(0x12345678));  // lands at 0x2FC
  const std::string s = std::to_string(stage);
  const step steps[] = {
      {"A 0\r\n", "A 0\r\n0\r\n"},
      {"U 23130\r\n", ok},
      {"W " + s + " 64\r\n", ok},
      {block, ""},
      {"P 0 0\r\n", ok},
      {"C 704 " + s + " 64\r\n", ok},
      {"R 764 4\r\n", ok + le32(0x12345678)},
  };
  start({});
  openPort();
  handshake();
  for (const step& st : steps) exchange(st.send, st.answer);
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("crp"), IsEmpty());
  // What the next reset would find is the flash as it is now.
  EXPECT_THAT(reportLines("reset"), ElementsAre(HasSubstr("code read protection CRP1")));
  writeAll(path("flash-in.bin"), flash_);
  start({"--flash-in", path("flash-in.bin")});
  openPort();
  handshake();
  exchange("R 764 4\r\n", "R 764 4\r\n19\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("crp"), ElementsAre("CRP1"));
}

// At the end of a session, one line on stdout and in the report: would the chip start
// the flash at reset (words 0-7 sum to 0), and what protection does it hold.
TEST_F(lpc810Sim, saysWhatTheChipWouldDoAtReset) {
  std::string valid = pattern(1024, 14);
  valid.replace(0x1C, 4, le32(0));
  uint32_t sum = 0;
  for (size_t at = 0; at < 32; at += 4) sum += wordOf(valid, at);
  valid.replace(0x1C, 4, le32(0u - sum));
  std::string locked = valid;
  locked.replace(0x2FC, 4, le32(0x43218765));
  std::string badCrp1 = pattern(1024, 14);
  badCrp1.replace(0x2FC, 4, le32(0x12345678));
  struct resetCase {
    const char* what;
    std::string flashIn;  // none: erased flash
    std::string verdict;
  };
  const resetCase cases[] = {
      {"erased", "",
       "at reset the chip would stay in the boot ROM (vector checksum invalid: words 0-7 sum to "
       "0xfffffff8, not 0), no code read protection"},
      {"valid", valid,
       "at reset the chip would start the flash (vector checksum valid: words 0-7 sum to 0), no "
       "code read protection"},
      {"valid, CRP3", locked,
       "at reset the chip would start the flash (vector checksum valid: words 0-7 sum to 0), "
       "code read protection CRP3 (0x43218765 at 0x2FC)"},
      {"no checksum, CRP1", badCrp1,
       strfmt("at reset the chip would stay in the boot ROM (vector checksum invalid: words 0-7 "
              "sum to 0x%08x, not 0), code read protection CRP1 (0x12345678 at 0x2FC)",
              static_cast<unsigned>(sum + wordOf(badCrp1, 0x1C)))},
  };
  for (const resetCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    if (!c.flashIn.empty()) {
      writeAll(path("flash-in.bin"), c.flashIn);
      args = {"--flash-in", path("flash-in.bin")};
    }
    start(args);
    openPort();
    send("?");  // any byte: the session is on, and ends when the port closes
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("reset"), ElementsAre(c.verdict));
    EXPECT_EQ(sim_->out(), c.verdict + "\n");  // after the device line start() read
  }
}

// With the boot ROM re-mapped, R and M of flash 0-63 see its vector table; blank check,
// erase and programming still work on the flash itself.
TEST_F(lpc810Sim, bootRemapShowsTheRomsVectorsToReadsOnly) {
  std::string image = pattern(128, 13);
  image.replace(64, 64, image.substr(0, 64));  // so that M 0 64 64 compares equal flash
  writeAll(path("flash-in.bin"), image);
  start({"--part", "lpc812", "--boot-remap", "--flash-in", path("flash-in.bin")});
  openPort();
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  send("R 0 64\r\n");
  const std::string table = recv(67).substr(3);
  ASSERT_EQ(table.size(), 64u);
  EXPECT_EQ(wordOf(table, 0), 0x10001000u) << "stack pointer at the top of the lpc812's RAM";
  const uint32_t reset = wordOf(table, 4);
  EXPECT_EQ(reset & 1, 1u) << "a Thumb address";
  EXPECT_TRUE(reset >= 0x1FFF0000 && reset < 0x20000000) << std::hex << reset;
  for (size_t at = 8; at < 64; at += 4) {
    const uint32_t v = wordOf(table, at);
    EXPECT_TRUE(v == 0 || ((v & 1) == 1 && v >= 0x1FFF0000 && v < 0x20000000)) << at;
  }
  const uint32_t word0 = wordOf(image, 0);
  const step steps[] = {
      {"R 60 8\r\n", ok + table.substr(60) + image.substr(64, 4)},
      {"R 64 4\r\n", ok + image.substr(64, 4)},
      {"M 0 64 64\r\n", "10\r\n0\r\n"},
      {"M 8 72 4\r\n", "10\r\n0\r\n"},
      {"I 0 0\r\n", "8\r\n0\r\n" + std::to_string(word0) + "\r\n"},
      {"U 23130\r\n", ok},
      {"P 0 0\r\n", ok},
      {"E 0 0\r\n", ok},
      {"I 0 0\r\n", ok},
      {"R 0 64\r\n", ok + table},
      {"W " + std::to_string(stage) + " 64\r\n", ok},
      {image.substr(0, 64), ""},
      {"P 0 0\r\n", ok},
      {"C 0 " + std::to_string(stage) + " 64\r\n", ok},
      {"R 0 4\r\n", ok + table.substr(0, 4)},
  };
  for (const step& st : steps) exchange(st.send, st.answer);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(flash_.substr(0, 64) == image.substr(0, 64)) << "programming 0-63 reached flash";
}

// --boot-flash is a reset with PIO0_1 high: valid user code runs and the port stays
// silent; a flash the boot ROM would not start (a wrong checksum, or blank) means ISP mode.
TEST_F(lpc810Sim, bootFlashRunsValidCodeAndEntersIspOtherwise) {
  struct bootCase {
    std::string name;
    bool validCode;
    bool blank;
  };
  const bootCase cases[] = {
      {"valid user code", true, false},
      {"checksum one bit off", false, false},
      {"blank flash", false, true},
  };
  for (const bootCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = c.blank ? std::string(1024, '\xff') : pattern(1024, 15);
    if (!c.blank) {
      uint32_t sum = 0;
      for (size_t at = 0; at < 28; at += 4) sum += wordOf(image, at);
      image.replace(0x1C, 4, le32((0u - sum) ^ (c.validCode ? 0u : 1u)));
    }
    writeAll(path("flash-in.bin"), image);
    start({"--boot-flash", "--flash-in", path("flash-in.bin")});
    openPort();
    if (c.validCode) {
      send("?");
      send("?");
    } else {
      handshake();
      exchange("A 0\r\n", "A 0\r\n0\r\n");
      exchange("R 64 4\r\n", ok + image.substr(64, 4));
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("boot"),
                ElementsAre(c.validCode
                                ? "valid user code: the chip runs the flash, it never answers"
                                : "no valid user code: the chip enters ISP"));
    if (c.validCode) {
      EXPECT_THAT(reportLines("line"), ElementsAre("?", "?"));
      EXPECT_THAT(reportLines("answer"), IsEmpty());
    }
    EXPECT_EQ(flash_, image + std::string(3072, '\xff')) << "the flash is kept as it was";
  }
}

// Without the switch the plain chip shows its flash at 0-63.
TEST_F(lpc810Sim, withoutBootRemapFlashReadsAsProgrammed) {
  const std::string image = pattern(64, 14) + pattern(64, 14);
  writeAll(path("flash-in.bin"), image);
  start({"--flash-in", path("flash-in.bin")});
  openPort();
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  exchange("R 0 64\r\n", ok + image.substr(0, 64));
  exchange("M 0 64 64\r\n", ok);
  EXPECT_EQ(finish(), 0);
}

// The unsolicited line rides in the same write as the status line it follows, and the
// count covers status lines only: handshake lines, echoes and J's id line do not count.
TEST_F(lpc810Sim, strayLineComesWithTheNthStatusLine) {
  start({"--stray-after", "3"});
  openPort();
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  exchange("J\r\n", ok + "33024\r\n");
  send("U 23130\r\n");
  EXPECT_EQ(recvOnce(), ok + ok);
  exchange("J\r\n", ok + "33024\r\n");  // once only
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("stray"), ElementsAre("0"));
}

// The boot ROM sends the lines after a status line, and R's data after its "0", straight
// after it. A client that takes what one read brings once the status line is there (one
// third-party programmer does just that after a blank check) must find them whole: paced,
// unpaced and through a USB adapter. Each answer here is shorter than a paced piece at
// 115200 baud (2 ms of the line), so the sim has no reason to split it.
TEST_F(lpc810Sim, linesAfterAStatusLineComeWithIt) {
  std::string image = erased();
  image.replace(1028, 4, le32(2020674147));
  writeAll(path("flash-in.bin"), image);
  const step answers[] = {
      {"I 1 1\r\n", "8\r\n1028\r\n2020674147\r\n"},
      {"M 0 1024 8\r\n", "10\r\n4\r\n"},
      {"J\r\n", ok + "33024\r\n"},
      {"K\r\n", ok + "1\r\n0\r\n"},
      {"R 1028 4\r\n", ok + le32(2020674147)},
  };
  const std::vector<std::string> wires[] = {{}, {"--pace"}, {"--pace", "--usb-latency", "1"}};
  for (const std::vector<std::string>& w : wires) {
    SCOPED_TRACE(::testing::PrintToString(w));
    std::vector<std::string> args = {"--flash-in", path("flash-in.bin")};
    args.insert(args.end(), w.begin(), w.end());
    start(args);
    openPort();
    handshake();
    exchange("A 0\r\n", "A 0\r\n0\r\n");
    for (const step& a : answers) {
      SCOPED_TRACE(::testing::PrintToString(a.send));
      send(a.send);
      EXPECT_EQ(recvOnce(), a.answer);
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("answer"), ::testing::IsSupersetOf({"8", "1028", "2020674147"}));
    EXPECT_THAT(reportLines("data-out"), ElementsAre("4"));
  }
}

TEST_F(lpc810Sim, junkComesRightBeforeTheNthStatusLine) {
  struct junkCase {
    std::string kind;
    std::string junk;
  };
  const char control[] = {'\x1b', '[', '2', 'J', '\0', '\x07', 'A', '\x7f', '\r', '\n'};
  const junkCase cases[] = {
      {"control", std::string(control, sizeof control)},
      {"digits", std::string(100000, '7') + "\r\n"},
      {"long", std::string(1048576, 'x')},  // far more than the pty holds: the sim must wait
  };
  for (const junkCase& c : cases) {
    SCOPED_TRACE(c.kind);
    start({"--junk-before", "2:" + c.kind});
    openPort();
    handshake();
    exchange("A 0\r\n", "A 0\r\n0\r\n");
    send("J\r\n");
    EXPECT_TRUE(recv(c.junk.size() + 10) == c.junk + ok + "33024\r\n");
    exchange("J\r\n", ok + "33024\r\n");
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("junk"), ElementsAre(c.kind));
  }
}

// A hung chip: the status line that hangs it still goes out, then nothing, also not the
// rest of that command's answer; what the client sends is heard but not carried out.
TEST_F(lpc810Sim, mutedChipHearsButNeverAnswersAgain) {
  start({"--mute-after", "2"});
  openPort();
  handshake();
  exchange("A 0\r\n", "A 0\r\n0\r\n");
  exchange("J\r\n", ok);
  send("U 23130\r\nJ\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("answer"), ElementsAre("Synchronized", "OK", "OK", "0", "0"));
  EXPECT_THAT(reportLines("echo"), ElementsAre("Synchronized", "12000", "A 0"));
  EXPECT_THAT(reportLines("line"), ::testing::IsSupersetOf({"U 23130", "J"}));
  EXPECT_EQ(reportLines("end"), std::vector<std::string>{"client-closed"});
}

// Two descriptors closed together reach the sim as one merged close event; the kernel's
// word that nobody holds the port any more ends the session at once, not the idle time-out.
TEST_F(lpc810Sim, twoClosesMergedIntoOneEventStillEndTheSession) {
  start({});
  openPort();
  exchange("?", "Synchronized\r\n");  // the sim has taken in the first open
  const int second = ::open(path("tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::write(second, "Synchronized\r\n", 14), 14);
  EXPECT_EQ(recv(18), "Synchronized\r\nOK\r\n");  // ... and the second
  ASSERT_TRUE(sim_->stop());
  ::close(second);
  closePort();
  sim_->signal(SIGCONT);
  const auto t0 = subprocess::clock::now();
  EXPECT_EQ(sim_->wait(patience), 0) << sim_->err();
  EXPECT_LT(subprocess::clock::now() - t0, 5s) << "the idle time-out (20 s) ended it";
  report_ = readAll(path("report.txt"));
  EXPECT_THAT(reportLines("end"), ElementsAre("client-closed"));
}

// Two opens that reach the sim as one merged event, then a close of one of them: the
// client still holds the port on the other, and its session goes on until that closes.
TEST_F(lpc810Sim, twoOpensMergedIntoOneEventKeepTheSessionWhenOneCloses) {
  start({});
  ASSERT_TRUE(sim_->stop());
  openPort();
  const int second = ::open(path("tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(second, 0);
  sim_->signal(SIGCONT);
  exchange("?", "Synchronized\r\n");
  ::close(second);
  exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
  exchange("12000\r\n", "12000\r\nOK\r\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(reportLines("session"), ElementsAre("1"));
  EXPECT_THAT(reportLines("end"), ElementsAre("client-closed"));
}

// Client after client, each on two descriptors closed one right after the other: every
// session ends when its client has gone, whether the sim saw one close event or two.
TEST_F(lpc810Sim, manyShortSessionsInARowEachEndWhenTheirClientCloses) {
  constexpr int clients = 40;
  start({"--sessions", "0"});
  for (int i = 1; i <= clients; ++i) {
    SCOPED_TRACE(i);
    openPort();
    const int second = ::open(path("tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(second, 0);
    if (i == 1) exchange("?", "Synchronized\r\n");
    ::close(second);
    closePort();
    // Each session ends with the reset verdict on stdout; a missed close would hold it
    // back until the idle time-out, 20 s.
    std::string verdict;
    ASSERT_TRUE(sim_->readLine(verdict, 5s)) << "session " << i << " did not end";
    EXPECT_THAT(verdict, StartsWith("at reset the chip would "));
  }
  sim_->signal(SIGTERM);
  EXPECT_EQ(sim_->wait(patience), 0);
  report_ = readAll(path("report.txt"));
  EXPECT_EQ(reportLines("session").size(), static_cast<size_t>(clients)) << report_;
  EXPECT_THAT(reportLines("end"), ElementsAre("signal"));
}

// Root's client, running before the simulator (run as nobody, which may not look at root's
// descriptors) and pausing a second between lines: its session lasts until it closes the
// port, whether that ends the simulator or it goes on to the next client.
TEST_F(lpc810Sim, aPausingClientOfAnotherUserStartedFirstKeepsItsSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the simulator as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no user nobody";
  ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "no /usr/bin/setpriv (util-linux)";
  ASSERT_EQ(::chown(path(".").c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
  runAs_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
  struct sessionsCase {
    const char* sessions;
    const char* end;
  };
  const sessionsCase cases[] = {{"1", "client-closed"}, {"0", "signal"}};
  for (const sessionsCase& c : cases) {
    SCOPED_TRACE(std::string("--sessions ") + c.sessions);
    start({"--sessions", c.sessions});  // this test, as root, is the client started first
    openPort();
    pause(1s);
    exchange("?", "Synchronized\r\n");
    pause(1s);
    exchange("Synchronized\r\n", "Synchronized\r\nOK\r\n");
    pause(1s);
    exchange("12000\r\n", "12000\r\nOK\r\n");
    closePort();
    std::string verdict;
    EXPECT_TRUE(sim_->readLine(verdict, patience)) << "the session did not end";
    EXPECT_THAT(verdict, StartsWith("at reset the chip would "));
    if (std::string(c.sessions) == "0") sim_->signal(SIGTERM);
    EXPECT_EQ(sim_->wait(patience), 0) << sim_->err();
    report_ = readAll(path("report.txt"));
    EXPECT_THAT(reportLines("session"), ElementsAre("1")) << report_;
    EXPECT_THAT(reportLines("end"), ElementsAre(c.end));
  }
}

TEST_F(lpc810Sim, idleTimeoutEndsWithStatus3) {
  start({"--idle-timeout", "0.2"});
  EXPECT_EQ(sim_->wait(patience), 3);
  EXPECT_THAT(sim_->err(), HasSubstr("no traffic for 0.2 s: idle time-out"));
  report_ = readAll(path("report.txt"));
  EXPECT_THAT(reportLines("end"), ElementsAre("idle-timeout"));
  EXPECT_EQ(readAll(path("flash.bin")), erased());
  struct stat st {};
  EXPECT_NE(::lstat(path("tty").c_str(), &st), 0) << "the link outlived the sim";
}

TEST_F(lpc810Sim, sigtermEndsCleanly) {
  start({});
  openPort();
  exchange("?", "Synchronized\r\n");
  sim_->signal(SIGTERM);
  EXPECT_EQ(sim_->wait(patience), 0);
  report_ = readAll(path("report.txt"));
  EXPECT_THAT(reportLines("end"), ElementsAre("signal"));
  EXPECT_EQ(readAll(path("flash.bin")), erased());
}

TEST_F(lpc810Sim, linkReplacesOnlyASymlink) {
  ASSERT_EQ(::symlink("/nonexistent", path("tty").c_str()), 0);
  start({});
  char target[256] = {};
  EXPECT_GT(::readlink(path("tty").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), slave_);
  sim_->signal(SIGTERM);
  EXPECT_EQ(sim_->wait(patience), 0);
  struct stat st {};
  ASSERT_NE(::lstat(path("tty").c_str(), &st), 0) << "the link outlived the sim";

  writeAll(path("tty"), "not a link");
  subprocess refused({SIM_EXE, "--link", path("tty")});
  EXPECT_EQ(refused.wait(patience), 1);
  EXPECT_THAT(refused.err(), HasSubstr("is not a symlink"));
  EXPECT_EQ(readAll(path("tty")), "not a link");
}

// A flash file that cannot be written is a failure with the system's reason, never
// "Success" (a full disk often shows only when the file is closed).
TEST_F(lpc810Sim, flashOutThatCannotBeWrittenFails) {
  start({"--flash-out", "/dev/full"});
  openPort();
  exchange("?", "Synchronized\r\n");
  EXPECT_EQ(finish(), 1);
  EXPECT_THAT(sim_->err(), HasSubstr("write /dev/full: No space left on device"));
  EXPECT_THAT(sim_->err(), ::testing::Not(HasSubstr("Success")));
}

TEST_F(lpc810Sim, badCommandLineIsExit2WithOneClearLine) {
  struct badCase {
    std::vector<std::string> args;
    std::string error;
  };
  const badCase cases[] = {
      {{"--bogus"}, "unknown switch: --bogus"},
      {{"--report", "r.txt"}, "missing --link PATH"},
      {{"--link"}, "switch needs a value: --link"},
      {{"--link", "x", "--vanish-after", "0"}, "bad value \"0\" for --vanish-after"},
      {{"--link", "x", "--idle-timeout", "-1"}, "bad value \"-1\" for --idle-timeout"},
      {{"--link", "x", "--refuse", "P:0:7"}, "bad value \"P:0:7\" for --refuse"},
      {{"--link", "x", "--refuse", "P3:7"}, "bad value \"P3:7\" for --refuse"},
      {{"--link", "x", "--corrupt", "4096"}, "bad value \"4096\" for --corrupt"},
      {{"--link", "x", "--corrupt", "8192", "--part", "lpc811"},
       "bad value \"8192\" for --corrupt"},
      {{"--link", "x", "--part", "lpc813"}, "bad value \"lpc813\" for --part"},
      {{"--link", "x", "--unlock-code", "12a"}, "bad value \"12a\" for --unlock-code"},
      {{"--link", "x", "--stray-after", "0"}, "bad value \"0\" for --stray-after"},
      {{"--link", "x", "--mute-after", "x"}, "bad value \"x\" for --mute-after"},
      {{"--link", "x", "--junk-before", "0:long"}, "bad value \"0:long\" for --junk-before"},
      {{"--link", "x", "--junk-before", "2:lines"}, "bad value \"2:lines\" for --junk-before"},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {SIM_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    subprocess sim(argv);
    EXPECT_EQ(sim.wait(patience), 2);
    EXPECT_THAT(sim.err(),
                StartsWith("lpc810-sim: " + c.error + "\nusage: lpc810-sim --link PATH"));
    EXPECT_EQ(sim.out(), "");
  }
}

}  // namespace

namespace {

// Code the chip model never runs, then the two words of the reset stub (the AIRCR
// register's address and the word that asks it for a system reset) at byte `at`.
std::string stubWithWordsAt(size_t at) {
  std::string s(at, '\0');
  for (size_t i = 0; i < at; ++i) s[i] = static_cast<char>(0x40 + i);
  s += le32(0xE000ED0C) + le32(0x05FA0004);
  s.resize((s.size() + 3) / 4 * 4, '\0');
  return s;
}

}  // namespace

// G into RAM where the reset stub lies is a system reset with the ISP pin high: valid user
// code runs and the chip answers nothing, a flash without it means ISP mode afresh (not
// synchronised, locked). G into other RAM runs unknown code: the chip falls silent. The stub
// is told by its words within its first 32 bytes.
TEST_F(lpc810Sim, goIntoTheResetStubRestartsTheChip) {
  std::string program = pattern(1024, 15);
  uint32_t sum = 0;
  for (size_t at = 0; at < 28; at += 4) sum += wordOf(program, at);
  program.replace(0x1C, 4, le32(0u - sum));
  struct stubCase {
    const char* what;
    std::string flash;
    std::string stub;
    std::string go;    // the report's "go" line
    std::string boot;  // its "boot" lines after the start's
  };
  const std::string stubGo = "the reset stub at 0x10000300: a system reset, the ISP pin high";
  const stubCase cases[] = {
      {"valid user code", program, stubWithWordsAt(12), stubGo,
       "valid user code: the chip runs the flash, it never answers"},
      {"blank flash, the words at 24", erased(), stubWithWordsAt(24), stubGo,
       "no valid user code: the chip enters ISP"},
      {"the words at 28, past the stub's first 32 bytes", program, stubWithWordsAt(28),
       "unknown code in RAM at 0x10000300: the chip falls silent", ""},
  };
  for (const stubCase& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(path("flash-in.bin"), c.flash);
    start({"--flash-in", path("flash-in.bin"), "--strict-go"});
    openPort();
    handshake();
    exchange("A 0\r\n", "A 0\r\n0\r\n");
    exchange("U 23130\r\n", ok);
    const std::string w = "W " + std::to_string(stage) + " " + std::to_string(c.stub.size());
    exchange(w + "\r\n", ok);
    send(c.stub);
    exchange("G " + std::to_string(stage) + " T\r\n", ok);
    if (c.boot == "no valid user code: the chip enters ISP") {
      // Afresh: "?" locks on again, the echo is on, and the unlock is gone.
      handshake();
      exchange("G 512 T\r\n", "G 512 T\r\n15\r\n");
    } else {
      send("?");
      send("J\r\n");
      // Heard: as a line by a chip that runs its flash (and waits for "?" in vain), as bytes
      // after G by one that runs unknown code.
      waitForReport(c.boot.empty() ? "violation bytes after G" : "line J");
      pause(300ms);
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("go"), ElementsAre(c.go));
    if (c.boot.empty()) {
      EXPECT_THAT(reportLines("boot"), IsEmpty());
    } else {
      EXPECT_THAT(reportLines("boot"), ElementsAre(c.boot));
    }
    EXPECT_TRUE(flash_.substr(0, 1024) == c.flash.substr(0, 1024));
  }
}

// --strict-go: G below 0x200 or off a word boundary is refused with 13 ADDR_ERROR (as the
// manuals and NXP's support suggest); without it, a handler at 0xC2 is taken.
TEST_F(lpc810Sim, strictGoRefusesLowAndUnalignedAddresses) {
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "--strict-go" : "lenient");
    std::vector<std::string> args;
    if (strict) args.push_back("--strict-go");
    start(args);
    openPort();
    handshake();
    exchange("A 0\r\n", "A 0\r\n0\r\n");
    exchange("U 23130\r\n", ok);
    if (strict) {
      for (const char* g : {"G 194 T\r\n", "G 0 T\r\n", "G 510 T\r\n", "G 514 T\r\n"}) {
        exchange(g, "13\r\n");
      }
      exchange("G 512 T\r\n", ok);
    } else {
      exchange("G 194 T\r\n", ok);
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(reportLines("go"), ElementsAre(strict ? "the program in flash at 0x00000200"
                                                      : "the program in flash at 0x000000c2"));
  }
}
