#pragma once

// lpc8xx's command line: GNU style, options anywhere, --name=value and --name value, short
// forms. Parsing only: nothing here opens a port or a file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/reset.h"

enum class verifyMode { echo, read, none };
// How go and load --go start the program without a reset line: a reset through a stub in
// RAM, as at power-up (check: then "?" asks whether the chip came back in ISP mode), or the
// boot ROM's G at the reset handler.
enum class goMode { reset, check, jump };

// How a serial number goes into flash: a 32-bit little-endian word, or that many ASCII
// digits (decimal or upper-case hexadecimal, zero-padded).
struct serialForm {
  enum class kind { word, decimal, hex };
  kind as = kind::word;
  unsigned digits = 0;  // decimal and hex
  uint32_t bytes() const { return as == kind::word ? 4 : digits; }
  // The bytes for `number`; nothing when it needs more digits than there are.
  std::optional<std::vector<uint8_t>> encode(uint32_t number) const;
  // "decimal 8 digits" and the like, for messages.
  std::string describe() const;
};

struct lpc8xxOptions {
  std::string command;            // info, load, read, erase, go, checksum, probe, term
  std::vector<std::string> args;  // the command's own arguments (FILE, FIRST[-LAST])
  std::string port;              // "" when not given: the one USB serial adapter present
  long long baud = 115200;
  resetWiring wiring;
  bool verbose = false;  // -v: the whole dialogue on stderr
  bool quiet = false;    // -q: only errors
  // load
  verifyMode verify = verifyMode::echo;
  bool keepChecksum = false;
  bool full = false;  // --full: erase and write every sector, as if none held the image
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
  serialForm serialAs;               // --serial-format
  std::optional<uint32_t> addr;  // --addr: where a raw binary goes
  // load --term, term: the serial terminal after the start
  bool term = false;
  long long termBaud = 0;  // 0: the rate of the load
  std::string termLog;
  bool termCrlf = false;              // the chip's LF shown as CR LF
  std::optional<double> termTimeout;  // seconds without a byte from the chip that end it
  bool reset = false;                 // term --reset: into the program first
  // --wait: ask until a boot ROM answers; waitSeconds 0 waits until interrupted
  bool wait = false;
  double waitSeconds = 0;
  // Where the port, the rate and the wiring came from: setting ("port", "baud rate", "reset
  // pin", "ISP pin", "inverted pins") to the variable or option that set it; absent: default.
  std::map<std::string, std::string> origin;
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

// The environment's variables by name, as far as lpc8xx reads them.
using environment = std::map<std::string, std::string>;
// The variables that give defaults for options (LPC8XX_PORT, ...), in the help's order.
std::vector<std::string> lpc8xxVariables();

// The command line, over the defaults that env gives.
lpc8xxParsed parseLpc8xx(const std::vector<std::string>& args, const environment& env = {});
// "port /dev/ttyUSB0 (LPC8XX_PORT), baud rate 115200 (default), ...": for -v.
std::string settingsText(const lpc8xxOptions& o);
// erase's "3" or "1-3": sectors of the family (0-31), first <= last; false for anything else.
bool parseSectorRange(const std::string& v, uint32_t& first, uint32_t& last);
// The full help (-h) and the short usage shown after a command-line error.
std::string lpc8xxHelp(const std::string& program);
std::string lpc8xxUsage(const std::string& program);
