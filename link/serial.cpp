/*
 * Holds the parts of a serial port that need no system call: refusals a port class inherits unless
 * it overrides them, the rate check and message wording.
 */
#include "link/serial.h"

#include <string>
#include <vector>

#include "base/strfmt.h"

std::string serialPort::disconnected(const char* op, const std::string& reason) const {
  std::string text = std::string(op) + " " + name_ + ": device disconnected";
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

bool serialPort::setLine(modemLine, bool, std::string& err) {
  err = "set modem lines on " + name_ + ": the port has no modem-control lines";
  return false;
}

// Leaves baud_ alone, so baud() still gives the earlier rate after the refusal.
bool serialPort::setRate(long long baud, std::string& err) {
  err = strfmt("set baud rate %lld on %s: the port cannot change its rate", baud, name_.c_str());
  return false;
}

// Both systems take the rate as a 32-bit number; nothing at or below zero is a rate.
bool checkRate(const std::string& name, long long baud, std::string& err) {
  // The wide type lets an oversized rate reach this test whole: cut to 32 bits, 4294976896 would
  // become 9600 and look valid.
  if (baud > 0 && baud <= 0xFFFFFFFFLL) return true;
  err = strfmt("set baud rate %lld on %s: not a rate a serial port can run at", baud, name.c_str());
  return false;
}

std::string portsText(const std::vector<std::string>& ports) {
  if (ports.empty()) return "no serial port found here";
  std::string text = "serial ports here: ";
  // The separator goes before a name, so one port gets none.
  for (size_t i = 0; i < ports.size(); ++i) text += (i > 0 ? ", " : "") + ports[i];
  return text;
}

std::string portsNote(const std::vector<std::string>& ports) {
  return " (" + portsText(ports) + ")";
}
