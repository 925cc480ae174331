// Third-party ISP programmers, run unchanged as black boxes against lpc810-sim: each must
// flash an image the way it would flash a real LPC810. They patch the vector checksum at
// 0x1C-0x1F, so that word is the only place where the chip's flash may differ.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "support/files.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto patience = 60s;  // a whole run; only a hung client or sim misses it
constexpr size_t checksumAt = 0x1C;

// The program's full path from PATH, or "" when it is not installed.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Bytes a serial line must not touch (CR, LF, XON, XOFF, 0xFF, NUL) among a counter.
std::string image(size_t n, unsigned seed) {
  const char tricky[] = {'\x0D', '\x0A', '\x11', '\x13', '\xFF', '\x00'};
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    data[i] = i % 5 == 0 ? tricky[(i / 5) % 6] : static_cast<char>(i * 7 + seed);
  }
  return data;
}

class thirdPartyClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }

  std::string path(const char* name) const { return dir_ / name; }

  // Starts the sim on a flash full of old contents, so the client has to erase, then runs
  // the client to its end. Afterwards the client's output is in clientOut, the sim's
  // report in report_ and its flash in flash_.
  void flashWith(const std::vector<std::string>& client, const std::string& data) {
    std::string old = image(4096, 99);
    old.replace(0x2FC, 4, "\xFF\xFF\xFF\xFF");  // no read protection
    writeAll(path("flash-in.bin"), old);
    writeAll(path("image.bin"), data);
    subprocess sim({SIM_EXE, "--link", path("tty"), "--report", path("report.txt"), "--flash-in",
                    path("flash-in.bin"), "--flash-out", path("flash.bin"), "--pace",
                    "--idle-timeout", "20"});
    std::string slave;
    ASSERT_TRUE(sim.readLine(slave, patience)) << "no slave path; stderr: " << sim.err();
    subprocess run(client);
    const int status = run.wait(patience);
    clientOut = run.out() + run.err();
    EXPECT_EQ(status, 0) << clientOut;
    // The client has closed the port: the sim's session is over.
    EXPECT_EQ(sim.wait(patience), 0) << sim.err();
    report_ = readAll(path("report.txt"));
    flash_ = readAll(path("flash.bin"));
  }

  std::vector<std::string> reportLines(const std::string& kind) const {
    return ::reportLines(report_, kind);
  }

  // The image is in flash, checksum word aside, and the dialogue broke no rule.
  void expectFlashed(const std::string& data) {
    ASSERT_EQ(flash_.size(), 4096u);
    std::string got = flash_.substr(0, data.size());
    std::string want = data;
    got.replace(checksumAt, 4, 4, '\0');
    want.replace(checksumAt, 4, 4, '\0');
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(got == want) << "flash differs from the image outside 0x1C-0x1F, first at "
                             << (diff.first - got.begin()) << "\nclient said:\n"
                             << clientOut << "\nthe chip's report:\n"
                             << report_;
    EXPECT_THAT(reportLines("violation"), IsEmpty());
    EXPECT_THAT(reportLines("end"), ElementsAre("client-closed"));
  }

  std::string clientOut;
  std::string report_;
  std::string flash_;

 private:
  tempDir dir_{"lpc810-clients"};
};

const size_t imageSizes[] = {1100, 4096};

// lpc21isp keeps echo on, so it reads every W data byte back; it verifies with M.
TEST_F(thirdPartyClient, lpc21ispFlashesAndVerifies) {
  const std::string exe = findProgram("lpc21isp");
  if (exe.empty()) GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp)";
  for (const size_t size : imageSizes) {
    SCOPED_TRACE(size);
    const std::string data = image(size, static_cast<unsigned>(size));
    flashWith(
        {exe, "-bin", "-verify", "-donotstart", path("image.bin"), path("tty"), "115200", "12000"},
        data);
    expectFlashed(data);
    EXPECT_THAT(reportLines("data-echo"), Contains("256"));
    EXPECT_THAT(reportLines("line"), Contains(::testing::StartsWith("M ")));
  }
}

// lpcprog turns echo off and checks each sector with I before erasing it. After I's "8" it
// takes what one read brings 5 ms later as the two lines that follow, and reads any rest as
// the next command's return code ("Error (202) when trying to prepare sector N"), exiting
// 0 all the same: the flash is what tells whether it worked.
TEST_F(thirdPartyClient, lpcprogFlashes) {
  const std::string exe = findProgram("lpcprog");
  if (exe.empty()) GTEST_SKIP() << "lpcprog is not installed (Debian package lpctools)";
  for (const size_t size : imageSizes) {
    SCOPED_TRACE(size);
    const std::string data = image(size, static_cast<unsigned>(size) + 1);
    flashWith({exe, "-d", path("tty"), "-c", "flash", path("image.bin")}, data);
    expectFlashed(data);
    EXPECT_THAT(reportLines("line"), Contains("A 0"));
  }
}

// A client as some that work on real LPC81x boards are: it writes each byte alone and
// waits at most half a second for that byte's echo before it writes the next. A chip that
// echoes whole lines only fails it at the first byte of "Synchronized".
class byteByByteClient {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr auto echoWait = 500ms;

  explicit byteByByteClient(const std::string& port, speed_t speed) {
    fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      failure_ = "open " + port + ": " + std::strerror(errno);
      return;
    }
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) failure_ = "tcsetattr failed";
  }
  ~byteByByteClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  byteByByteClient(const byteByByteClient&) = delete;
  byteByByteClient& operator=(const byteByByteClient&) = delete;

  // Each byte out alone, and back before the next; false after the first that is not.
  bool sendEchoed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size() && failure_.empty(); ++i) {
      const auto t0 = clock::now();
      write(bytes[i]);
      std::string back;
      const bool came = read(back, 1, echoWait);
      fastestEcho_ = std::min(fastestEcho_, clock::now() - t0);
      if (!came || back[0] != bytes[i]) {
        failure_ =
            strfmt("no echo of byte %zu of %s within 0.5 s; got %s", i,
                   ::testing::PrintToString(bytes).c_str(), ::testing::PrintToString(back).c_str());
      }
    }
    return failure_.empty();
  }

  // "?" is not echoed: the chip is not synchronised yet.
  void sendAlone(char b) { write(b); }

  // The next line without its CR LF, or "" with failure() set.
  std::string line() {
    std::string got;
    while (failure_.empty() && (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0)) {
      if (!read(got, 1, 2s)) failure_ = "no whole line; got " + ::testing::PrintToString(got);
    }
    return failure_.empty() ? got.substr(0, got.size() - 2) : "";
  }

  std::string raw(size_t n) {
    std::string got;
    if (!read(got, n, 2s)) failure_ = strfmt("only %zu of %zu raw bytes", got.size(), n);
    return got;
  }

  const std::string& failure() const { return failure_; }
  // From a byte's write to its echo, the least time seen.
  clock::duration fastestEcho() const { return fastestEcho_; }

 private:
  void write(char b) {
    if (failure_.empty() && ::write(fd_, &b, 1) != 1) failure_ = "write failed";
  }
  // Appends n more bytes to got; false when they did not all come in time.
  bool read(std::string& got, size_t n, clock::duration limit) {
    const auto deadline = clock::now() + limit;
    const size_t want = got.size() + n;
    while (got.size() < want) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char c[4096];
      const ssize_t r = ::read(fd_, c, std::min(sizeof c, want - got.size()));
      if (r <= 0) return false;
      got.append(c, static_cast<size_t>(r));
    }
    return true;
  }

  int fd_ = -1;
  std::string failure_;
  clock::duration fastestEcho_ = clock::duration::max();
};

// Through the handshake, an erase, a write and its read-back, at 9600 baud on a paced
// chip and on an unpaced one. Every answer the client waits for is a turn; the echoes,
// which it waits for too, are not: a pause between two bytes of a line is not the chip's.
TEST(byteByByteClient, flashesAndReadsBackPacedOrNot) {
  const std::string s = std::to_string(0x10000300);
  const std::string data = image(64, 5);
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced at 9600 baud" : "unpaced");
    tempDir dir("lpc810-byte-client");
    ASSERT_TRUE(dir.made());
    std::vector<std::string> argv = {SIM_EXE,           "--link",           dir / "tty",
                                     "--report",        dir / "report.txt", "--flash-out",
                                     dir / "flash.bin", "--idle-timeout",   "20"};
    if (paced) argv.push_back("--pace");
    subprocess sim(argv);
    std::string slave;
    ASSERT_TRUE(sim.readLine(slave, patience)) << "no slave path; stderr: " << sim.err();
    {
      byteByByteClient c(dir / "tty", B9600);
      const auto expect = [&c](const std::string& line, const std::vector<std::string>& answer) {
        SCOPED_TRACE(::testing::PrintToString(line));
        ASSERT_TRUE(c.sendEchoed(line)) << c.failure();
        for (const std::string& a : answer) EXPECT_EQ(c.line(), a) << c.failure();
      };
      c.sendAlone('?');
      ASSERT_EQ(c.line(), "Synchronized") << c.failure();
      expect("Synchronized\r\n", {"OK"});
      expect("12000\r\n", {"OK"});
      expect("U 23130\r\n", {"0"});
      expect("W " + s + " 64\r\n", {"0"});
      expect(data, {});
      expect("P 0 0\r\n", {"0"});
      expect("E 0 0\r\n", {"0"});
      expect("P 0 0\r\n", {"0"});
      expect("C 0 " + s + " 64\r\n", {"0"});
      expect("R 0 64\r\n", {"0"});
      EXPECT_TRUE(c.raw(64) == data) << c.failure();
      expect("J\r\n", {"0", "33024"});
      // Paced, a byte takes 1.04 ms to come in and its echo as long to go back: never less.
      if (paced) {
        EXPECT_GE(c.fastestEcho(), 2ms);
      }
    }
    EXPECT_EQ(sim.wait(patience), 0) << sim.err();
    const std::string report = readAll(dir / "report.txt");
    EXPECT_TRUE(readAll(dir / "flash.bin").substr(0, 64) == data);
    EXPECT_THAT(::reportLines(report, "violation"), IsEmpty());
    EXPECT_THAT(::reportLines(report, "data-echo"), ElementsAre("64"));
    EXPECT_THAT(::reportLines(report, "echo"), Contains("R 0 64"));
    EXPECT_THAT(::reportLines(report, "answer"), ::testing::Not(Contains("R 0 64")));
    // Synchronized, two OKs, the W data's echo, and eight status lines but J's.
    if (paced) {
      EXPECT_THAT(sim.out(), ::testing::StartsWith("11 turns, ")) << report;
      EXPECT_EQ(::reportLines(report, "turn").size(), 11u);
    }
  }
}

}  // namespace
