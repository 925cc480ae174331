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
// How go and load --go start the program without a reset line: a reset through a stub in
// RAM, as at power-up (check: then "?" asks whether the chip came back in ISP mode), or the
// boot ROM's G at the reset handler.
enum class goMode { reset, check, jump };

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
  goMode goHow = goMode::reset;  // go, and load --go
  // load as a station: several boards at once, each logged and numbered
  std::vector<std::string> ports;    // every -p, in order
  bool allPorts = false;             // --all: every USB serial adapter present
  bool repeat = false;               // --repeat: the next board on each port, until Ctrl-C
  std::string logFile;               // --log FILE: one record per board appended
  bool logCsv = false;               // --log-format csv
  std::optional<uint32_t> serialAt;  // --serial-at ADDR
  std::string serialFile;            // --serial-file FILE: the next serial number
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
// The full help (-h) and the short usage shown after a command-line error.
std::string lpc8xxHelp(const std::string& program);
std::string lpc8xxUsage(const std::string& program);
