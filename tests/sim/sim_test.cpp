// lpc810-sim seen from the client's side of its pseudo-terminal: every test starts the
// built program, talks to it through the slave device, and checks the bytes it answers,
// its exit status, its report and the flash it leaves behind.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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
#include <vector>

#include "sim/custom_baud.h"
#include "support/subprocess.h"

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

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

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
};

class lpc810Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/lpc810-sim-XXXXXX";
    ASSERT_NE(::mkdtemp(&templ[0]), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    closePort();
    sim_.reset();
    for (const char* f : {"tty", "report.txt", "flash.bin", "flash-in.bin"}) {
      std::remove(path(f).c_str());
    }
    ::rmdir(dir_.c_str());
  }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Starts the sim on the test's files and waits for the slave's path on its stdout.
  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {SIM_EXE,           "--link",           path("tty"),
                                     "--report",        path("report.txt"), "--flash-out",
                                     path("flash.bin"), "--idle-timeout",   "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<subprocess>(argv);
    ASSERT_TRUE(sim_->readLine(slave_, patience)) << "no slave path; stderr: " << sim_->err();
    EXPECT_THAT(slave_, StartsWith("/dev/pts/"));
  }

  void openPort(const portSetup& s = {}) {
    fd_ = ::open(path("tty").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << "open " << path("tty") << ": " << std::strerror(errno);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd_, &tio), 0);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag |= s.iflagOn;
    ::cfsetispeed(&tio, s.speed);
    ::cfsetospeed(&tio, s.speed);
    ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &tio), 0);
    if (s.customRate != 0) {
      ASSERT_TRUE(setCustomBaud(fd_, s.customRate));
    }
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
    std::vector<std::string> out;
    std::istringstream in(report_);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(kind + " ", 0) == 0) out.push_back(l.substr(kind.size() + 1));
    }
    return out;
  }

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

  std::string dir_;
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
  start({"--flash-in", path("flash-in.bin")});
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
  EXPECT_THAT(reportLines("answer"),
              ElementsAre("Synchronized", "Synchronized", "OK", "12000", "OK", "A 0", "0", "0"));
  EXPECT_THAT(reportLines("line"), ::testing::IsSupersetOf({"U 23130", "J"}));
  EXPECT_EQ(reportLines("end"), std::vector<std::string>{"client-closed"});
}

TEST_F(lpc810Sim, idleTimeoutEndsWithStatus3) {
  start({"--idle-timeout", "0.2"});
  EXPECT_EQ(sim_->wait(patience), 3);
  EXPECT_THAT(sim_->err(), HasSubstr("idle time-out"));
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
