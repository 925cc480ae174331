#include <termios.h>

#include "base/baud.h"

// On the BSDs a speed_t is the rate itself, so any rate the driver can make goes
// through the ordinary termios calls.
int setCustomBaud(int fd, unsigned long baud) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return -1;
  if (::cfsetspeed(&tio, static_cast<speed_t>(baud)) != 0) return -1;
  return ::tcsetattr(fd, TCSANOW, &tio);
}
