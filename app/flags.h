#pragma once

#include <string>
#include <vector>

struct options {
  std::string port = "COM1";
  long long baud = 9600;
  bool verify = false;
};

struct parsed {
  options opts;
  std::vector<std::string> positional;
  bool help = false;       // -h or -help: show the usage and stop
  bool portGiven = false;  // -port was given, so opts.port is no default
  std::string error;       // one line, empty when the arguments are fine
};

// Parses the arguments after the program name.
parsed parseOptions(const std::vector<std::string>& args);

// The usage summary, each line ended by LF.
std::string usageText(const std::string& program);
