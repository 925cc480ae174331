// The modem-control lines on a port whose driver has them. A pseudo-terminal has none, so
// this program stands in for the driver: its own ioctl() answers TIOCMBIS and TIOCMBIC and
// passes every other request to the kernel.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "link/serial.h"

namespace {

struct fakeLines {
  bool present = true;  // false: ENOTTY, as on a pty
  int failWith = 0;     // an errno for every change, when set
  int bits = 0;         // TIOCM_DTR | TIOCM_RTS as the driver holds them
};

fakeLines driver;

int modemCall(unsigned long request, const int* bits) {
  if (!driver.present) {
    errno = ENOTTY;
    return -1;
  }
  if (driver.failWith != 0) {
    errno = driver.failWith;
    return -1;
  }
  if (request == TIOCMBIS) {
    driver.bits |= *bits;
  } else {
    driver.bits &= ~*bits;
  }
  return 0;
}

}  // namespace

// Replaces the C library's ioctl() in this program only; the tool's port code calls it.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCMBIS || request == TIOCMBIC) {
    return modemCall(request, static_cast<const int*>(arg));
  }
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

// Each call changes its own line only, in the direction asked; the port opens with DTR
// asserted and RTS released. A driver that refuses gives one line naming the change, the
// port and the reason.
TEST(setLine, changesOnlyItsOwnLineAndNamesTheChangeThatFailed) {
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  driver = fakeLines{};
  std::string err;
  auto port = openSerial(name, 115200, err);
  ASSERT_TRUE(port) << err;
  EXPECT_EQ(driver.bits, TIOCM_DTR);

  using line = serialPort::modemLine;
  struct step {
    line l;
    bool asserted;
    int bits;  // after the call
  };
  const step steps[] = {
      {line::rts, true, TIOCM_DTR | TIOCM_RTS},
      {line::dtr, false, TIOCM_RTS},
      {line::dtr, false, TIOCM_RTS},
      {line::rts, false, 0},
      {line::dtr, true, TIOCM_DTR},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << (s.l == line::dtr ? "DTR" : "RTS") << s.asserted);
    EXPECT_TRUE(port->setLine(s.l, s.asserted, err)) << err;
    EXPECT_EQ(driver.bits, s.bits);
  }

  driver.failWith = EIO;
  EXPECT_FALSE(port->setLine(line::rts, true, err));
  EXPECT_EQ(err, std::string("assert RTS on ") + name + ": device disconnected (" +
                     std::strerror(EIO) + ")");
  driver.failWith = EPERM;
  EXPECT_FALSE(port->setLine(line::dtr, false, err));
  EXPECT_EQ(err, std::string("release DTR on ") + name + ": " + std::strerror(EPERM));
  driver.present = false;
  EXPECT_FALSE(port->setLine(line::dtr, true, err));
  EXPECT_EQ(
      err.rfind(std::string("assert DTR on ") + name + ": the port has no modem-control lines", 0),
      0u)
      << err;
  port.reset();
  ::close(slave);
  ::close(master);
}
