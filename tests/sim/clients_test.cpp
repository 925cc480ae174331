// Third-party ISP programmers, run unchanged as black boxes against lpc810-sim: each must
// flash an image the way it would flash a real LPC810. They patch the vector checksum at
// 0x1C-0x1F, so that word is the only place where the chip's flash may differ.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// lpcprog turns echo off and checks each sector with I before erasing it.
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

}  // namespace
