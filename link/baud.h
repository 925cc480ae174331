#pragma once

// Sets a rate that has no Bxxx constant on an open, configured tty.
// Returns 0, or -1 with errno set. One file per system implements it.
int setCustomBaud(int fd, unsigned long baud);
