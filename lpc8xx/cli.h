#pragma once

// lpc8xx's command line: GNU style, options anywhere, --name=value and --name value, short
// forms. Parsing only: nothing here opens a port or a file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/reset.h"

enum class verifyMode { echo, read, none };

struct lpc8xxOptions {
  std::string command;           // info, load, read, erase, go, checksum, probe
  std::vector<std::string> args;  // the command's own arguments (FILE, FIRST[-LAST])
  std::string port;              // "" when not given: the one USB serial adapter present
  long long baud = 115200;
  resetWiring wiring;
  bool verbose = false;  // -v: the whole dialogue on stderr
  bool quiet = false;    // -q: only errors
  // load
  verifyMode verify = verifyMode::echo;
  bool keepChecksum = false;
  bool allowCrp = false;
  bool go = false;
  bool raw = false;  // the file's bytes as they are, from 0, whatever they look like
  // read
  std::optional<size_t> size;
  // checksum
  std::string out;  // -o OUT; "" writes in place
  bool check = false;
};

struct lpc8xxParsed {
  lpc8xxOptions opts;
  bool help = false;
  bool version = false;
  std::string error;  // one line; the caller adds the short usage and exits 2
};

lpc8xxParsed parseLpc8xx(const std::vector<std::string>& args);
// erase's "3" or "1-3": sectors of the family (0-31), first <= last; false for anything else.
bool parseSectorRange(const std::string& v, uint32_t& first, uint32_t& last);
// The full help (-h) and the short usage shown after a command-line error.
std::string lpc8xxHelp(const std::string& program);
std::string lpc8xxUsage(const std::string& program);
