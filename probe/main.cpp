// isp-probe PORT BAUD: see probe.h.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/interrupt.h"
#include "link/serial.h"
#include "probe/probe.h"

// Probes a chip the user has already put into ISP mode. Exit status: 0 when the probe ran to its
// end, 1 when the port failed, 2 for a bad command line or rate.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: isp-probe PORT BAUD\n", stderr);
    return 2;
  }
  char* end = nullptr;
  const long long baud = std::strtoll(argv[2], &end, 10);
  std::string err;
  if (*end != '\0' || !checkRate(argv[1], baud, err)) {
    // err is empty when text after the number stopped the test before checkRate ran.
    std::fprintf(stderr, "isp-probe: bad baud rate %s%s%s\n", argv[2], err.empty() ? "" : ": ",
                 err.c_str());
    return 2;
  }
  catchInterrupts();
  {
    const std::unique_ptr<serialPort> p = openSerial(argv[1], baud, err);
    if (p && probeChip(*p, err)) return 0;
  }  // the port is put back before a signal ends us
  if (const int sig = interruptSignal()) endByInterrupt(sig);
  std::fprintf(stderr, "isp-probe: %s\n", err.c_str());
  return 1;
}
