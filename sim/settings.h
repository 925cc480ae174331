#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// The on/off line settings the chip checks, in the order the report lists them.
inline constexpr std::array<const char*, 12> lineFlagNames = {
    "crtscts", "ixon",  "ixoff", "ixany", "icanon", "echo",
    "isig",    "opost", "icrnl", "inlcr", "igncr",  "istrip",
};

// The serial settings the client left on the pty, as the chip's side sees them.
struct lineSettings {
  long long baud = 0;
  int dataBits = 8;
  std::string parity = "none";
  int stopBits = 1;
  std::array<bool, lineFlagNames.size()> flags{};  // by lineFlagNames
};

// Reads the settings through the master. On failure returns false and sets err.
bool readLineSettings(int masterFd, lineSettings& s, std::string& err);

// "baud=115200 databits=8 ..." for the report's settings line.
std::string settingsText(const lineSettings& s);

// One sentence per setting that would garble or stall a binary dialogue with the chip.
std::vector<std::string> settingsWarnings(const lineSettings& s);
