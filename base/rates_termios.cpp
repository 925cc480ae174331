#include <cerrno>

#include "base/baud.h"

// Outside Linux, termios itself carries both rates, whatever they are: there is nothing
// more to save or restore, and no second way to read the rate a client has set.
long long ttyBaud(int) { return -1; }

int getTtyRates(int, ttyRates&) {
  errno = ENOTSUP;
  return -1;
}

int setTtyRates(int, const ttyRates&) {
  errno = ENOTSUP;
  return -1;
}
