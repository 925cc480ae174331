#pragma once

#include <string>
#include <vector>

// The serial settings the client left on the pty, as the chip's side sees them.
struct lineSettings {
  long long baud = 0;
  int dataBits = 8;
  std::string parity = "none";
  int stopBits = 1;
  bool crtscts = false;
  bool ixon = false;
  bool ixoff = false;
  bool ixany = false;
  bool icanon = false;
  bool echo = false;
  bool isig = false;
  bool opost = false;
  bool icrnl = false;
  bool inlcr = false;
  bool igncr = false;
  bool istrip = false;
};

// Reads the settings through the master. On failure returns false and sets err.
bool readLineSettings(int masterFd, lineSettings& s, std::string& err);

// "baud=115200 databits=8 ..." for the report's settings line.
std::string settingsText(const lineSettings& s);

// One sentence per setting that would garble or stall a binary dialogue with the chip.
std::vector<std::string> settingsWarnings(const lineSettings& s);
