#include <cerrno>

#include "base/baud.h"

// Systems without a way to ask for an arbitrary rate take only the standard ones.
int setCustomBaud(int, unsigned long) {
  errno = EINVAL;
  return -1;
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
