// termios2 clashes with glibc's <termios.h>, so it gets a file of its own.
#include "sim/custom_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool setCustomBaud(int fd, unsigned rate) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = rate;
  tio.c_ospeed = rate;
  return ::ioctl(fd, TCSETS2, &tio) == 0;
}
