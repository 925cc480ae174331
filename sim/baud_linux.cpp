// termios2 lives in the kernel's headers, which clash with glibc's <termios.h>: this file
// includes nothing else.
#include "sim/baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

long long clientBaud(int fd) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
  return static_cast<long long>(tio.c_ospeed);
}
