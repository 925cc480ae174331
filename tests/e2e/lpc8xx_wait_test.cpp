// lpc8xx --wait: started before the chip is there, it finds the chip when it comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "user_side.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

constexpr const char* waitingLine = "press RESET with ISP held";

class waitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }
  std::string port() const { return dir_ / "ttyLPC"; }

  void startChip(const std::vector<std::string>& simArgs) {
    std::vector<std::string> argv = {SIM_EXE, "--link", port(), "--idle-timeout", "20"};
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<subprocess>(argv);
    std::string slave;
    ASSERT_TRUE(sim_->readLine(slave, 10s)) << sim_->err();
  }
  void endChip() {
    if (!sim_) return;
    sim_->signal(SIGTERM);
    sim_->wait(30s);
    sim_.reset();
  }
  std::unique_ptr<user> lpc8xx(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LPC8XX_EXE, "-p", port()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<user>(argv, user::seat::pipe);
  }

 private:
  tempDir dir_{"lpc8xx-wait"};
  std::unique_ptr<subprocess> sim_;
};

// The user starts the command, then (2 s later) plugs the adapter in, or resets a chip
// that ran its program (silent) into the boot ROM: --wait finds it, and says once what it
// waits for.
TEST_F(waitTest, findsAChipThatComesLater) {
  for (const bool portThere : {false, true}) {
    SCOPED_TRACE(portThere ? "a silent chip reset later" : "a port that appears later");
    const auto start = clockType::now();
    if (portThere) startChip({"--silent", "--sessions", "0"});
    auto u = lpc8xx({"--wait", "info"});
    ASSERT_TRUE(u->waitForErr(waitingLine, 20s)) << u->err();
    // The scenario, not a synchronisation: the chip comes 2 s after the command started.
    std::this_thread::sleep_until(start + 2s);
    endChip();
    startChip({});
    EXPECT_EQ(u->wait(30s), 0) << u->err();
    EXPECT_THAT(u->seen(), HasSubstr("part:        LPC810M021FN8"));
    EXPECT_THAT(u->err(), HasSubstr("waiting until Ctrl-C for a boot ROM on " + port()));
    // One line, and nothing of the attempts that failed.
    EXPECT_EQ(u->err().find(waitingLine), u->err().rfind(waitingLine));
    EXPECT_THAT(u->err(), Not(HasSubstr("timeout")));
    endChip();
  }
}

// A bounded wait ends with the last attempt's failure; an interrupt ends any wait at once.
TEST_F(waitTest, endsAtItsLimitOrAnInterrupt) {
  const auto start = clockType::now();
  auto bounded = lpc8xx({"--wait=1", "info"});
  EXPECT_EQ(bounded->wait(30s), 1);
  EXPECT_GE(clockType::now() - start, 1s);
  EXPECT_THAT(bounded->err(), HasSubstr("waiting for 1 s for a boot ROM on " + port()));
  EXPECT_THAT(bounded->err(), HasSubstr("open " + port()));

  auto endless = lpc8xx({"--wait", "info"});
  ASSERT_TRUE(endless->waitForErr(waitingLine, 20s)) << endless->err();
  endless->signal(SIGINT);
  EXPECT_EQ(endless->wait(10s), 128 + SIGINT) << endless->err();
}

}  // namespace
