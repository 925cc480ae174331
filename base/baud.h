#pragma once

// Rates without a Bxxx constant on a POSIX tty, one file per system.
// Shared, so it lives here rather than in link/: link/ sets a port's rate and puts its
// rates back, and the simulated chip (sim/, which does not link link/) reads the rate a
// client set on its pseudo-terminal. Like the rest of base/, it depends on nothing.

// Sets the rate on an open, configured tty. Returns 0, or -1 with errno set.
int setCustomBaud(int fd, unsigned long baud);

// The output rate a tty is set to, also one without a Bxxx constant (seen from either
// side of a pseudo-terminal); -1 when the system cannot tell. Linux only.
long long ttyBaud(int fd);

// Both rates of a tty exactly as the kernel keeps them: the rate bits of c_cflag and
// the two rates in bits per second. On Linux the termios calls cannot carry a rate
// without a Bxxx constant, nor an input rate of its own, so saving and restoring a
// tty's settings takes these as well.
struct ttyRates {
  unsigned long flags = 0;  // the c_cflag bits that encode the rates
  unsigned long in = 0;
  unsigned long out = 0;
};

// Linux only (termios2); elsewhere -1 with errno ENOTSUP, and termios covers the rates.
// Both return 0, or -1 with errno set.
int getTtyRates(int fd, ttyRates& r);
int setTtyRates(int fd, const ttyRates& r);
