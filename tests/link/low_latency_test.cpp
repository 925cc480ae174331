// Low-latency mode on a port whose driver has it. A pseudo-terminal refuses
// TIOCGSERIAL, so this program stands in for the driver: its own ioctl() answers the
// two serial-info requests and passes every other one to the kernel.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "link/serial.h"

namespace {

// What the pretended driver holds and allows.
struct fakeDriver {
  bool present = false;     // false: TIOCGSERIAL fails with ENOTTY, as on a pty
  bool mayChange = true;    // false: TIOCSSERIAL fails with EPERM, as for a plain user
  int flags = 0;            // serial_struct.flags
  int changes = 0;          // TIOCSSERIAL calls that changed the flags
};

fakeDriver driver;

int serialInfo(unsigned long request, serial_struct* ss) {
  if (!driver.present) {
    errno = ENOTTY;
    return -1;
  }
  if (request == TIOCGSERIAL) {
    *ss = serial_struct{};
    ss->flags = driver.flags;
    return 0;
  }
  if (!driver.mayChange) {
    errno = EPERM;
    return -1;
  }
  driver.flags = ss->flags;
  ++driver.changes;
  return 0;
}

}  // namespace

// Replaces the C library's ioctl() in this program only; the tool's port code calls it.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
    return serialInfo(request, static_cast<serial_struct*>(arg));
  }
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

// Switched on for the run where the driver allows it, and put back as it was when the
// port is let go; a mode that was on already, a refusal and a driver without the
// request all leave the flags alone.
TEST(lowLatency, isSwitchedOnForTheRunAndPutBackAsItWas) {
  constexpr int other = ASYNC_SKIP_TEST | ASYNC_SPD_HI;  // must survive untouched
  constexpr int low = ASYNC_LOW_LATENCY;
  struct latencyCase {
    const char* what;
    fakeDriver start;
    int during;
    int changes;  // changes made over open and close
  };
  const latencyCase cases[] = {
      {"off before", {true, true, other, 0}, other | low, 2},
      {"on before", {true, true, other | low, 0}, other | low, 0},
      {"change refused", {true, false, other, 0}, other, 0},
      {"no such request", {false, true, other, 0}, other, 0},
  };
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver = c.start;
    std::string err;
    auto port = openSerial(name, 115200, err);
    ASSERT_TRUE(port) << err;
    EXPECT_EQ(driver.flags, c.during);
    port.reset();
    EXPECT_EQ(driver.flags, c.start.flags);
    EXPECT_EQ(driver.changes, c.changes);
  }
  driver = fakeDriver{};
  ::close(slave);
  ::close(master);
}
