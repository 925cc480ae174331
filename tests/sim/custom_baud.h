#pragma once

// Sets a rate that may have no B constant, the way a client does for odd rates (BOTHER).
bool setCustomBaud(int fd, unsigned rate);
