// The ports named when the one given does not exist, from a /dev-like folder.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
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

// A PC with one real UART among the 8250 driver's placeholders, a Raspberry Pi's UARTs
// and their links, and a FreeBSD USB adapter with its settings devices.
TEST(serialPortsHere, realUartsPiLinksAndFreeBsdAdapters) {
  tempDir root("flash810-ports");
  ASSERT_TRUE(root.made());
  fs::create_directories(root / "dev");
  for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS31", "ttyAMA0",
                           "ttyAMA1", "cuaU0", "cuaU0.init", "cuaU0.lock", "cuau0", "ttyU0"}) {
    touch(root / ("dev/" + std::string(name)));
  }
  // What the kernel shows: ttyS1 and ttyS4 have a 16550A (type 4), ttyS0 and ttyS2 found
  // nothing (type 0), ttyS3 has no type to read, ttyS31 no entry at all.
  const std::pair<const char*, const char*> types[] = {
      {"ttyS0", "0\n"}, {"ttyS1", "4\n"}, {"ttyS2", "0\n"}, {"ttyS4", "4\n"}};
  for (const auto& [name, type] : types) {
    fs::create_directories(root / ("sys/class/tty/" + std::string(name)));
    std::ofstream(root / ("sys/class/tty/" + std::string(name) + "/type")) << type;
  }
  fs::create_directories(root / "sys/class/tty/ttyS3");
  // serial0 leads to the real ttyS1 and serial1 to ttyAMA0: each device is named once,
  // by the link.
  fs::create_symlink("ttyS1", root / "dev/serial0");
  fs::create_symlink("ttyAMA0", root / "dev/serial1");
  EXPECT_THAT(
      serialPortsHere(root.path()),
      ElementsAre("/dev/cuaU0", "/dev/serial0", "/dev/serial1", "/dev/ttyAMA1", "/dev/ttyS4"));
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

// The remedy for a refused open comes from the device's mode and group: the group to
// join where joining would let the user in, else who may open it.
TEST(accessHint, joinsTheDevicesGroupOnlyWhereThatHelps) {
  struct accessCase {
    deviceAccess d;
    std::string hint;  // "join G" for the join remedy with group G
  };
  const accessCase cases[] = {
      {{0660, "root", "dialout", false}, "join dialout"},  // Debian, Ubuntu
      {{0660, "root", "uucp", false}, "join uucp"},        // Arch, Fedora
      {{0660, "root", "dialer", false}, "join dialer"},    // FreeBSD's cuaU*
      {{0660, "root", "20", false}, "join 20"},            // a group without a name
      {{0600, "root", "root", true}, " (mode 600, owner root, group root: only root may open it)"},
      // macOS: the group is wheel, id 0; nobody joins it to use a port.
      {{0660, "root", "wheel", true},
       " (mode 660, owner root, group wheel: only root may open it)"},
      // Another user's pseudo-terminal: its group may only write to it.
      {{0620, "alice", "tty", false},
       " (mode 620, owner alice, group tty: only alice or root may open it)"},
      {{0640, "root", "dialout", false},
       " (mode 640, owner root, group dialout: only root may open it)"},
      {{0000, "bob", "bob", false},
       " (mode 000, owner bob, group bob: only bob or root may open it)"},
      // Everyone may: an ACL or a security module refused, which the bits cannot explain.
      {{0666, "root", "root", true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    const std::string hint = accessHint(c.d);
    if (c.hint.rfind("join ", 0) != 0) {
      EXPECT_EQ(hint, c.hint);
      continue;
    }
    const std::string group = c.hint.substr(5);
#ifdef __linux__
    EXPECT_EQ(hint, " (add yourself to the " + group + " group: sudo usermod -aG " + group +
                        " $USER, then log in again)");
#else
    EXPECT_THAT(hint, ::testing::StartsWith(" (add yourself to the " + group + " group: "));
#endif
  }
}

// The line keeps its start, and what follows is what this machine has, or the remedy
// that the device's own owner, group and mode call for.
TEST(openSerial, aMissingPortNamesThoseThatExistAndAForbiddenOneTheRemedy) {
  std::string err;
  EXPECT_FALSE(openSerial("/nonexistent/ttyUSB9", 9600, err));
  EXPECT_EQ(err,
            "open /nonexistent/ttyUSB9: No such file or directory" + portsNote(serialPortsHere()));
  tempDir dir("flash810-ports");
  ASSERT_TRUE(dir.made());
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const std::string dev = dir / "ttyUSB0";
  touch(dev);
  deviceAccess d;
  if (::geteuid() == 0) {
    // As a serial device is: root's, read and write for a group the user is not in.
    ASSERT_EQ(::chown(dev.c_str(), 0, 65533), 0);
    ASSERT_EQ(::chmod(dev.c_str(), 0660), 0);
    const group* gr = ::getgrgid(65533);
    d = {0660, "root", gr != nullptr ? gr->gr_name : "65533", false};
    EXPECT_THAT(accessHint(d), ::testing::StartsWith(" (add yourself to the " + d.group));
  } else {
    ASSERT_EQ(::chmod(dev.c_str(), 0), 0);
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    ASSERT_TRUE(pw != nullptr && gr != nullptr);
    d = {0, pw->pw_name, gr->gr_name, ::getegid() == 0};
  }
  EXPECT_EQ(openErrorUnprivileged(dev), "open " + dev + ": Permission denied" + accessHint(d));
}
