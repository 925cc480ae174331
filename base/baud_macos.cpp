/*
 * Sets a tty's rate through the IOSSIOSPEED ioctl, which takes a pointer.
 */
#include "base/baud.h"

#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>

int setCustomBaud(int fd, unsigned long baud) {
  speed_t speed = static_cast<speed_t>(baud);
  return ::ioctl(fd, IOSSIOSPEED, &speed);
}
