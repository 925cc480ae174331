#pragma once

#include <string>
#include <vector>

// Whether a port's name is that of a USB serial adapter (ttyUSB, ttyACM, cu.usbserial...).
// On Windows every COM port counts: its name does not tell.
bool usbSerialName(const std::string& port);

// The one USB serial adapter among the ports here. "" with err when there is none or more
// than one, naming the ports that exist.
std::string defaultPort(const std::vector<std::string>& ports, std::string& err);
