#pragma once

// Rates without a Bxxx constant on a POSIX tty, one file per system.

// Sets the rate on an open, configured tty. Returns 0, or -1 with errno set.
int setCustomBaud(int fd, unsigned long baud);

// The output rate a tty is set to, also one without a Bxxx constant (seen from either
// side of a pseudo-terminal); -1 when the system cannot tell. Linux only.
long long ttyBaud(int fd);
