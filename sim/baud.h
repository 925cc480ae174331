#pragma once

// The output rate the client set on the pty, in bits per second, also for a rate that
// has no B constant. -1 when the system cannot tell.
long long clientBaud(int fd);
