#include "base/baud.h"

#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

int setCustomBaud(int fd, unsigned long baud) {
  speed_t speed = static_cast<speed_t>(baud);
  return ::ioctl(fd, IOSSIOSPEED, &speed);
}

long long ttyBaud(int) { return -1; }

int getTtyRates(int, ttyRates&) {
  errno = ENOTSUP;
  return -1;
}

int setTtyRates(int, const ttyRates&) {
  errno = ENOTSUP;
  return -1;
}
