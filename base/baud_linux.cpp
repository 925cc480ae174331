// termios2 lives in <asm/termbits.h>, which clashes with glibc's <termios.h>:
// this file includes only the kernel's header.
#include "base/baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int setCustomBaud(int fd, unsigned long baud) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
  // Both directions: the input rate has its own bits above IBSHIFT.
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  return ::ioctl(fd, TCSETS2, &tio);
}

long long ttyBaud(int fd) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
  return static_cast<long long>(tio.c_ospeed);
}

namespace {

// The output rate's bits and the input rate's bits above them.
constexpr tcflag_t rateBits = CBAUD | (CBAUD << IBSHIFT);

}  // namespace

int getTtyRates(int fd, ttyRates& r) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
  r.flags = tio.c_cflag & rateBits;
  r.in = tio.c_ispeed;
  r.out = tio.c_ospeed;
  return 0;
}

int setTtyRates(int fd, const ttyRates& r) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
  tio.c_cflag = (tio.c_cflag & ~rateBits) | (static_cast<tcflag_t>(r.flags) & rateBits);
  tio.c_ispeed = static_cast<speed_t>(r.in);
  tio.c_ospeed = static_cast<speed_t>(r.out);
  return ::ioctl(fd, TCSETS2, &tio);
}
