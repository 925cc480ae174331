// Bounds the programs keep whatever the device does: memory under a flood of lines, a
// stray line never taken for an answer, a refusal never taken for success, and the exit
// status the manual page gives.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/simulator.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string lastOf(const std::string& err) {
  const auto l = lines(err);
  return l.empty() ? "" : l.back();
}

// A device on a pseudo-terminal that sends "noise" lines as fast as the pty takes them,
// and reads (and drops) whatever comes, until stopped.
class floodingDevice {
 public:
  floodingDevice() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    name_ = name;
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { flood(); });
  }
  ~floodingDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  floodingDevice(const floodingDevice&) = delete;
  floodingDevice& operator=(const floodingDevice&) = delete;

  const std::string& port() const { return name_; }
  long linesSent() const { return sent_ / 7; }

 private:
  void flood() {
    std::string chunk;
    for (int i = 0; i < 512; ++i) chunk += "noise\r\n";
    char in[256];
    while (!stop_) {
      pollfd p{master_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // What the program sends is of no interest: read only so that its writes go through.
      if ((p.revents & POLLIN) != 0 && ::read(master_, in, sizeof in) < 0) continue;
      if ((p.revents & POLLOUT) != 0) {
        const ssize_t n = ::write(master_, chunk.data(), chunk.size());
        if (n > 0) sent_ += n;
      }
      // A slave with no reader left reports a hang-up: wait for the next one.
      if ((p.revents & (POLLHUP | POLLERR)) != 0) std::this_thread::sleep_for(1ms);
    }
  }

  int master_ = -1;
  int slave_ = -1;  // held open, so the master stays usable between the tool's opens
  std::string name_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
};

// The last few KB of a file: a flooded log is too large to hold (the next child's peak
// memory would count it).
std::string tail(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > 4096 ? size - 4096 : 0;
  in.seekg(from);
  std::string out(static_cast<size_t>(size - from), '\0');
  in.read(&out[0], static_cast<std::streamsize>(out.size()));
  return out;
}

}  // namespace

// A device that floods lines for the whole answer time: the run ends at its bound, and the
// memory the program holds does not grow with what it was sent (a count and a few lines;
// the transcript still logs every line).
TEST(bounds, memoryStaysBoundedUnderAFloodOfLines) {
  tempDir dir("lpc8xx-flood");
  ASSERT_TRUE(dir.made());
  writeAll(dir / "app.bin",
           std::string("\x00\x04\x00\x10\xC1\x00\x00\x00", 8) + std::string(56, 'x'));
  struct programCase {
    const char* what;
    std::vector<std::string> args;  // PORT stands for the device
  };
  const programCase cases[] = {
      {"flash810", {FLASH810_EXE, "-port", "PORT", "-baud", "115200", dir / "app.bin"}},
      {"lpc8xx", {LPC8XX_EXE, "-p", "PORT", "info"}},
  };
  for (const programCase& c : cases) {
    SCOPED_TRACE(c.what);
    floodingDevice device;
    ASSERT_FALSE(device.port().empty()) << "no pseudo-terminal";
    std::vector<std::string> argv = c.args;
    for (std::string& a : argv) {
      if (a == "PORT") a = device.port();
    }
    // Its log goes to a file: a child's peak memory counts what its parent held when it
    // started, and the test holding megabytes of an earlier log would count here.
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", dir / "log.txt"});
    subprocess tool(argv);
    EXPECT_EQ(tool.wait(60s), 1);
    EXPECT_THAT(lastOf(tail(dir / "log.txt")), HasSubstr("other lines received"));
    // Far more lines than a UART could carry in the time, and little memory for them.
    EXPECT_GT(device.linesSent(), 100000);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer holds freed memory back for a while, so only the plain build checks.)
    EXPECT_LT(tool.maxRssKb(), 16 * 1024) << device.linesSent() << " lines sent";
#endif
  }
}

namespace {

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string flash;
  std::string report;
};

// lpc8xx against a fresh LPC810 holding `flash` and started with simArgs.
outcome against(const std::vector<std::string>& simArgs, const std::vector<std::string>& args,
                const std::string& flash, const std::string& app = "") {
  tempDir dir("lpc8xx-bounds");
  outcome o;
  if (!dir.made()) return o;
  writeAll(dir / "in.bin", flash);
  writeAll(dir / "app.bin", app);
  std::vector<std::string> simArgv = {
      SIM_EXE,       "--link",        dir / "tty", "--flash-in",       dir / "in.bin",
      "--flash-out", dir / "out.bin", "--report",  dir / "report.txt", "--idle-timeout",
      "20"};
  simArgv.insert(simArgv.end(), simArgs.begin(), simArgs.end());
  subprocess sim(simArgv);
  if (!simulatorUp(sim)) return o;
  std::vector<std::string> argv = {LPC8XX_EXE, "-p", dir / "tty"};
  for (const std::string& a : args) argv.push_back(a == "APP" ? dir / "app.bin" : a);
  subprocess tool(argv);
  o.status = tool.wait(60s);
  o.out = tool.out();
  o.err = tool.err();
  sim.signal(SIGTERM);
  sim.wait(30s);
  o.flash = readAll(dir / "out.bin");
  o.report = readAll(dir / "report.txt");
  return o;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 11 + 5);
  return s;
}

}  // namespace

// A "0" line that comes after J's status line is a stray, not the part id.
TEST(bounds, aStrayLineIsNoPartId) {
  const outcome o = against({"--stray-after", "1"}, {"info"}, pattern(4096));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("part:        LPC810M021FN8"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("none of the LPC81x/LPC82x parts")));
}

// A chip that refuses M (as CRP1 and CRP2 do) fails the load: nothing compared is never
// "verified".
TEST(bounds, aRefusedCompareIsNoVerify) {
  std::string app = std::string("\x00\x04\x00\x10\xC1\x00\x00\x00", 8) + pattern(500);
  const outcome o = against({"--refuse", "M:1:19"}, {"load", "APP"}, pattern(4096), app);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(lastOf(o.err), StartsWith("\"M 256 268436224 "));
  EXPECT_THAT(lastOf(o.err), HasSubstr("refused by the chip: 19 CODE_READ_PROTECTION_ENABLED"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("verified")));
}

// A wrong range is a command-line error (2) found before any port is opened; a range the
// part does not have is a failure (1) found once the chip has said which part it is.
// checksum --check keeps 1 for a wrong checksum and says 3 for a file it cannot read.
TEST(bounds, exitStatusAsTheManualPageSays) {
  struct statusCase {
    std::vector<std::string> args;
    int status;
    std::string first;  // how stderr starts
  };
  const statusCase cases[] = {
      {{"erase", "3-1"}, 2, "lpc8xx: erase: \"3-1\" is no sector range"},
      {{"erase", "99999999"}, 2, "lpc8xx: erase: \"99999999\" is no sector range"},
      {{"erase", "two"}, 2, "lpc8xx: erase: \"two\" is no sector range"},
      {{"erase", "32"}, 2, "lpc8xx: erase: \"32\" is no sector range"},
      {{"read", "flash.txt"}, 2, "lpc8xx: read: \"flash.txt\" has no extension that says"},
      {{"checksum", "--check", "/no/such/app.bin"}, 3, "open /no/such/app.bin: No such file"},
  };
  for (const statusCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {LPC8XX_EXE, "-p", "/no/such/port"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    subprocess tool(argv);
    EXPECT_EQ(tool.wait(30s), c.status);
    EXPECT_THAT(tool.err(), StartsWith(c.first));
  }
  // Sector 31 is one of the family's, but not of an LPC810.
  const outcome o = against({}, {"erase", "2-31"}, pattern(4096));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(lastOf(o.err),
            "erase: LPC810M021FN8 (part id 0x00008100) has sectors 0-3, no sector 31: nothing "
            "was erased");
}
