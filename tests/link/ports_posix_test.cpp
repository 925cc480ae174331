// The ports named when the one given does not exist, from a /dev-like folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/serial.h"
#include "support/tempdir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

namespace {

void touch(const std::string& path) { std::ofstream(path) << ""; }

// openSerial's error for `path`, as a user without root sees it: when the tests run as
// root, from a child that has given up root first.
std::string openErrorUnprivileged(const std::string& path) {
  std::string err;
  if (::geteuid() != 0) {
    openSerial(path, 9600, err);
    return err;
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) openSerial(path, 9600, err);
    const ssize_t put = ::write(fds[1], err.data(), err.size());
    ::_exit(put == static_cast<ssize_t>(err.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return err;
}

}  // namespace

TEST(serialPortsHere, usbAdaptersAndWhatUdevNamesNotTheLegacyPorts) {
  tempDir root("flash810-ports");
  ASSERT_TRUE(root.made());
  fs::create_directories(root / "dev/serial/by-id");
  for (const char* name : {"ttyS0", "ttyS1", "ttyS31", "tty0", "console", "ttyUSB10", "ttyUSB2",
                           "ttyACM0", "ttyUSB0"}) {
    touch(root / ("dev/" + std::string(name)));
  }
  // One adapter twice (its udev name and its device), one with an unusual driver name,
  // one link that points elsewhere with an absolute path.
  fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
  fs::create_symlink("../../ttyCH341USB0", root / "dev/serial/by-id/usb-1a86_USB_Serial-if00");
  fs::create_symlink("/dev/ttyXRUSB1", root / "dev/serial/by-id/usb-Exar-if01");
  EXPECT_THAT(serialPortsHere(root.path()),
              ElementsAre("/dev/ttyACM0", "/dev/ttyCH341USB0", "/dev/ttyUSB0", "/dev/ttyUSB2",
                          "/dev/ttyUSB10", "/dev/ttyXRUSB1"));
}

TEST(serialPortsHere, noneWithoutAdaptersOrWithoutTheFolders) {
  tempDir root("flash810-ports");
  ASSERT_TRUE(root.made());
  EXPECT_THAT(serialPortsHere(root.path()), IsEmpty());  // no dev/ at all
  fs::create_directories(root / "dev");
  touch(root / "dev/ttyS0");
  EXPECT_THAT(serialPortsHere(root.path()), IsEmpty());
}

TEST(portsNote, namesThePortsOrSaysThereAreNone) {
  EXPECT_EQ(portsNote({}), " (no serial port found here)");
  EXPECT_EQ(portsNote({"/dev/ttyUSB0"}), " (serial ports here: /dev/ttyUSB0)");
  EXPECT_EQ(portsNote({"COM3", "COM4"}), " (serial ports here: COM3, COM4)");
}

// The line keeps its start, and what follows is what this machine has, or the remedy.
TEST(openSerial, aMissingPortNamesThoseThatExistAndAForbiddenOneTheRemedy) {
  std::string err;
  EXPECT_FALSE(openSerial("/nonexistent/ttyUSB9", 9600, err));
  EXPECT_EQ(err,
            "open /nonexistent/ttyUSB9: No such file or directory" + portsNote(serialPortsHere()));
  tempDir dir("flash810-ports");
  ASSERT_TRUE(dir.made());
  touch(dir / "ttyUSB0");
  fs::permissions(dir / "ttyUSB0", fs::perms::none);
  EXPECT_EQ(openErrorUnprivileged(dir / "ttyUSB0"),
            "open " + (dir / "ttyUSB0") +
                ": Permission denied (add yourself to the dialout group: sudo usermod -aG "
                "dialout $USER, then log in again)");
}
