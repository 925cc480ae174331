#include "link/latency.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace fs = std::filesystem;

// What sysfs says of an FTDI adapter's latency timer, also through its udev name; nothing
// for a device without one (a CP210x, a pseudo-terminal), a port that is not there, or a
// value no timer holds.
TEST(adapterLatencyMs, theTimerSysfsShowsOrNothing) {
  tempDir root("flash810-latency");
  ASSERT_TRUE(root.made());
  fs::create_directories(root / "dev/serial/by-id");
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3"}) {
    std::ofstream(root / ("dev/" + std::string(name)));
  }
  fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
  const auto timer = [&root](const char* dev, const char* text) {
    fs::create_directories(root / ("sys/class/tty/" + std::string(dev) + "/device"));
    std::ofstream(root / ("sys/class/tty/" + std::string(dev) + "/device/latency_timer")) << text;
  };
  timer("ttyUSB0", "1\n");
  timer("ttyUSB2", "16\n");
  timer("ttyUSB3", "many\n");
  EXPECT_EQ(adapterLatencyMs("/dev/ttyUSB0", root.path()), 1);
  EXPECT_EQ(adapterLatencyMs("/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0", root.path()), 1);
  EXPECT_EQ(adapterLatencyMs("/dev/ttyUSB2", root.path()), 16);
  EXPECT_EQ(adapterLatencyMs("/dev/ttyUSB1", root.path()), std::nullopt);
  EXPECT_EQ(adapterLatencyMs("/dev/ttyUSB3", root.path()), std::nullopt);
  EXPECT_EQ(adapterLatencyMs("/dev/ttyUSB9", root.path()), std::nullopt);
}
