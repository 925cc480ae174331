#include <cerrno>

#include "base/baud.h"

// Systems without a way to ask for an arbitrary rate take only the standard ones.
int setCustomBaud(int, unsigned long) {
  errno = EINVAL;
  return -1;
}
