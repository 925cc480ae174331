/*
 * Picks a default serial port by its name alone. The list is filtered by the marks below, and a
 * port is returned only when exactly one is left; otherwise the result is empty and err says why.
 */
#include "lpc8xx/ports.h"

#include <string>
#include <vector>

#include "link/serial.h"

bool usbSerialName(const std::string& port) {
  static const char* const marks[] = {"ttyUSB",    "ttyACM",  "cuaU", "cu.usb",
                                      "cu.wchusb", "cu.SLAB", "COM"};
  for (const char* m : marks) {
    // Matches anywhere in the name, so a path such as /dev/ttyUSB0 counts too.
    if (port.find(m) != std::string::npos) return true;
  }
  return false;
}

std::string defaultPort(const std::vector<std::string>& ports, std::string& err) {
  std::vector<std::string> usb;
  for (const std::string& p : ports) {
    if (usbSerialName(p)) usb.push_back(p);
  }
  if (usb.size() == 1) return usb.front();
  if (usb.empty()) {
    err = "no USB serial adapter found: plug one in, or name the port with -p PORT (" +
          portsText(ports) + ")";
  } else {
    err = "more than one USB serial adapter: name the one to use with -p PORT (" + portsText(usb) +
          ")";
  }
  return "";
}
