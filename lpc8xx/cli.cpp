/*
 * Turns the command line and the environment's defaults into one lpc8xxParsed: the options, the
 * help and version marks, or a one-line error. parseLpc8xx drives it: applyEnvironment goes first,
 * then the arguments are split into words and options. Both sources pass their options through
 * apply, so a value is judged by the same rules wherever it came from, and a later setting
 * overrides an earlier one. Once the whole line is read, checkWhole and checkStation test what no
 * single option can show, such as options that belong to another command. Errors travel as
 * strings, with "" for success, and the first one ends the parse. The tables at the top decide
 * which options exist, what they take and where they belong, so a new option usually needs an
 * entry there as well as a branch in apply.
 */
#include "lpc8xx/cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "image/parts.h"
#include "lpc8xx/files.h"

namespace {

// The names checkWhole accepts. Each one also needs its row in arities: without a row the argument
// count goes unchecked, and later checks read args[0] relying on that count.
constexpr const char* commands[] = {"info", "load",     "read",  "erase",
                                    "go",   "checksum", "probe", "term"};

// How many arguments each command takes after its name: at least, at most.
struct arity {
  const char* command;
  size_t least;
  size_t most;
  const char* what;  // for the error when they do not fit
};
// least and most count the words after the command, and what completes both errors: "load needs
// FILE", or "load takes only FILE, not ...". With most at 0 the text says "no arguments", so what
// stays empty there.
constexpr arity arities[] = {
    {"info", 0, 0, ""},     {"load", 1, 1, "FILE"},
    {"read", 1, 1, "FILE"}, {"erase", 0, 1, "[FIRST[-LAST]]"},
    {"go", 0, 0, ""},       {"checksum", 1, 1, "FILE"},
    {"probe", 0, 0, ""},    {"term", 0, 0, ""},
};

// Options that mean something to one command only; given to another they are a mistake
// worth hearing about (a "--go" on read would otherwise pass unnoticed).
struct ownOption {
  // The long name with its dashes. Short letters are turned into long names by longFor before the
  // comparison, so "-o" is caught as "--out".
  const char* name;
  const char* command;
};
// One row ties an option to a single command. "--go" is absent because load and go both take it,
// and the terminal's options because load --term and term share them; checkWhole tests those
// separately.
constexpr ownOption ownOptions[] = {
    {"--no-verify", "load"},  {"--verify", "load"},     {"--keep-checksum", "load"},
    {"--allow-crp", "load"},  {"--size", "read"},       {"--out", "checksum"},
    {"--check", "checksum"},  {"--all", "load"},        {"--repeat", "load"},
    {"--log", "load"},        {"--log-format", "load"}, {"--serial-at", "load"},
    {"--serial-file", "load"}, {"--serial-format", "load"}, {"--addr", "load"},      {"--term", "load"},
    {"--reset", "term"},      {"--raw", "load"},         {"--full", "load"},
};

// The terminal's own options: for load --term and for term.
constexpr const char* terminalOptions[] = {"--term-baud", "--term-log", "--term-crlf",
                                           "--term-timeout"};

// The settings a variable of the environment gives a default for.
struct envDefault {
  const char* variable;
  const char* option;
  // Serves as the key in lpc8xxOptions::origin and in the values of settingsText, so the spelling
  // must be the same in all of these places.
  const char* setting;
};
// The order here is the order in which lpc8xxVariables lists the names and settingsText prints the
// settings.
constexpr envDefault envDefaults[] = {
    {"LPC8XX_PORT", "--port", "port"},
    {"LPC8XX_BAUD", "--baud", "baud rate"},
    {"LPC8XX_RESET_PIN", "--reset-pin", "reset pin"},
    {"LPC8XX_ISP_PIN", "--isp-pin", "ISP pin"},
    {"LPC8XX_INVERT_PINS", "--invert-pins", "inverted pins"},
};

// Long options that take a value, and the short letters for them.
constexpr const char* valued[] = {"--port",        "--baud",      "--reset-pin", "--isp-pin",
                                  "--verify",      "--size",      "--out",       "--log",
                                  "--log-format",  "--serial-at", "--serial-file", "--addr",
                                  "--term-baud",   "--term-log",  "--term-timeout",
                                  "--serial-format"};

// An empty result means there is no such letter; the caller turns that into its "unknown option"
// error. Whether the letter takes a value is then asked of takesValue under the long name, so both
// spellings behave alike.
std::string longFor(char c) {
  switch (c) {
  case 'p': return "--port";
  case 'b': return "--baud";
  case 'v': return "--verbose";
  case 'q': return "--quiet";
  case 'h': return "--help";
  case 'o': return "--out";
  default: return "";
  }
}

// Decides whether parseLpc8xx may consume the next argument as a value. An option missing from the
// table would leave its value behind as a word, to be taken for the command or a file.
bool takesValue(const std::string& name) {
  return std::find(std::begin(valued), std::end(valued), name) != std::end(valued);
}

// Decimal or 0x-hexadecimal, no sign, with an optional k/K (times 1024) for sizes.
bool parseCount(const std::string& v, bool allowK, uint64_t max, uint64_t& out) {
  // Works on a copy so that suffix and prefix can be cut off in turn; out is written only on
  // success. max must be at least 15, the largest digit, or the subtraction in the overflow test
  // would wrap.
  std::string digits = v;
  uint64_t scale = 1;
  if (allowK && !digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
    digits.pop_back();
    scale = 1024;
  }
  // A bare "0x" has size 2 and so does not count as hexadecimal; it then fails the decimal test on
  // its "x". More than two characters guarantees at least one left after the prefix.
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (hex) digits = digits.substr(2);
  const std::string allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Also refuses a lone "k", which is empty once the suffix is gone, and signs or blanks, since
  // none of them are in the allowed set.
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) return false;
  uint64_t value = 0;
  for (const char ch : digits) {
    // The characters were checked above, so anything past '9' is a letter a-f or A-F. Setting bit
    // 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61), giving 10.
    const uint64_t d =
        ch <= '9' ? static_cast<uint64_t>(ch - '0') : static_cast<uint64_t>((ch | 0x20) - 'a' + 10);
    // Tests value * base + d > max without computing it. With max 4294967295 and value 429496729,
    // a next digit 5 gives a limit of 429496729 and passes; a 6 gives 429496728 and is refused.
    if (value > (max - d) / (hex ? 16 : 10)) return false;
    value = value * (hex ? 16 : 10) + d;
  }
  // The same test for the suffix, before multiplying: with max 0xFFFFFFFF the limit is 4194303, so
  // "4194303k" passes and "4194304k" does not. "4k" gives 4 * 1024 = 4096.
  if (value > max / scale) return false;
  out = value * scale;
  return true;
}

// Seconds as a decimal number above 0, such as 2 or 0.5; at most a million.
bool parseSeconds(const std::string& v, double& out) {
  // Only digits and at most one point reach strtod, which would otherwise also take signs,
  // exponents, "inf" and "nan". Forms such as "5." and ".5" pass.
  if (v.empty() || v.find_first_not_of("0123456789.") != std::string::npos ||
      v.find('.') != v.rfind('.') || v == ".") {
    return false;
  }
  const double seconds = std::strtod(v.c_str(), nullptr);
  // Refuses "0" and "0.0" as well. That keeps 0 free in waitSeconds, where it means waiting
  // without a limit.
  if (!(seconds > 0) || seconds > 1e6) return false;
  out = seconds;
  return true;
}

// "u32", "dec:N" or "hex:N".
bool parseSerialForm(const std::string& v, serialForm& out) {
  // Assigns a fresh serialForm so that a digit count from an earlier --serial-format does not
  // linger. On a false return out keeps its former value.
  if (v == "u32") {
    out = serialForm{};
    return true;
  }
  const bool dec = v.rfind("dec:", 0) == 0;
  if (!dec && v.rfind("hex:", 0) != 0) return false;
  // Both prefixes are four characters long, so one offset serves dec: and hex:.
  const std::string n = v.substr(4);
  const unsigned most = dec ? 10 : 8;  // a 32-bit number's digits
  // Two digits are enough for the largest count, 10, and the length limit keeps stoul from
  // throwing on a number out of range. "dec:08" is accepted and means 8.
  if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const auto digits = static_cast<unsigned>(std::stoul(n));
  if (digits < 1 || digits > most) return false;
  out.as = dec ? serialForm::kind::decimal : serialForm::kind::hex;
  out.digits = digits;
  return true;
}

// Returns false with out untouched for any other word. Only the all-lower and all-upper spellings
// count, so "Dtr" is refused.
bool parseLine(const std::string& v, std::optional<serialPort::modemLine>& out) {
  if (v == "none") {
    out.reset();  // overrides a line the environment names
  } else if (v == "dtr" || v == "DTR") {
    out = serialPort::modemLine::dtr;
  } else if (v == "rts" || v == "RTS") {
    out = serialPort::modemLine::rts;
  } else {
    return false;
  }
  return true;
}

// Applies one option; "" or the error line.
std::string apply(lpc8xxParsed& r, const std::string& name, const std::string& value) {
  // name must be the long form with its dashes. value is "" for flags and for a bare --go or
  // --wait; branches of plain flags do not look at it, so the caller has to refuse a value given
  // to them.
  lpc8xxOptions& o = r.opts;
  const std::string bad = "invalid value \"" + value + "\" for " + name;
  if (name == "--port") {
    if (value.empty()) return bad + ": the port's name is empty";
    o.port = value;
    // port keeps the last name given while ports collects each one, which is how repeated -p
    // options name a station's boards. checkStation later refuses several ports for commands other
    // than load.
    o.ports.push_back(value);
  } else if (name == "--baud") {
    uint64_t baud = 0;
    if (!parseCount(value, false, 0xFFFFFFFF, baud) || baud == 0) {
      return bad + ": a rate in bits per second, such as 115200";
    }
    o.baud = static_cast<long long>(baud);
  } else if (name == "--reset-pin" || name == "--isp-pin") {
    // The conditional picks which of the two optionals parseLine writes to, so both pins share one
    // set of accepted words and one error.
    if (!parseLine(value, name == "--reset-pin" ? o.wiring.reset : o.wiring.isp)) {
      return bad + ": dtr, rts or none";
    }
  } else if (name == "--verify") {
    if (value == "read") {
      o.verify = verifyMode::read;
    } else if (value == "echo") {
      o.verify = verifyMode::echo;
    } else {
      return bad + ": read (read the flash back) or echo (the default)";
    }
  } else if (name == "--size") {
    uint64_t size = 0;
    if (!parseCount(value, true, 0xFFFFFFFF, size) || size == 0) {
      return bad + ": a byte count such as 4096, 0x1000 or 4k";
    }
    o.size = static_cast<size_t>(size);
  } else if (name == "--out") {
    if (value.empty()) return bad + ": the file's name is empty";
    o.out = value;
  } else if (name == "--log" || name == "--serial-file") {
    if (value.empty()) return bad + ": the file's name is empty";
    (name == "--log" ? o.logFile : o.serialFile) = value;
  } else if (name == "--log-format") {
    if (value != "json" && value != "csv") return bad + ": json (the default) or csv";
    o.logCsv = value == "csv";
  } else if (name == "--serial-at") {
    uint64_t addr = 0;
    // An aligned address can fall into the protection word only at 0x2FC itself, so equality is
    // enough here. Whether a longer number starting below reaches into it depends on
    // --serial-format, which may still follow; checkStation tests that.
    if (!parseCount(value, false, 0xFFFFFFFF, addr) || addr % 4 != 0 || addr < 0x20 ||
        addr == 0x2FC) {
      return bad +
             ": a word-aligned flash address outside the vector table (0x00-0x1F) and the "
             "code read protection word (0x2FC)";
    }
    o.serialAt = static_cast<uint32_t>(addr);
  } else if (name == "--serial-format") {
    if (!parseSerialForm(value, o.serialAs)) {
      return bad + ": u32 (a 32-bit little-endian word, the default), dec:N (N decimal digits, "
                   "1-10) or hex:N (N hexadecimal digits, 1-8)";
    }
  } else if (name == "--all") {
    o.allPorts = true;
  } else if (name == "--repeat") {
    o.repeat = true;
  } else if (name == "--addr") {
    uint64_t addr = 0;
    if (!parseCount(value, false, 0xFFFFFFFF, addr)) {
      return bad + ": a flash address such as 0x800 or 2048";
    }
    o.addr = static_cast<uint32_t>(addr);
  } else if (name == "--term-baud") {
    uint64_t baud = 0;
    if (!parseCount(value, false, 0xFFFFFFFF, baud) || baud == 0) {
      return bad + ": a rate in bits per second, such as 115200";
    }
    o.termBaud = static_cast<long long>(baud);
  } else if (name == "--term-log") {
    if (value.empty()) return bad + ": the file's name is empty";
    o.termLog = value;
  } else if (name == "--term-timeout" || (name == "--wait" && !value.empty())) {
    // The second half takes --wait only with a value; a bare --wait falls through to its own
    // branch below. An empty value there can only mean a bare option, because parseLpc8xx has
    // already refused "--wait=".
    double seconds = 0;
    if (!parseSeconds(value, seconds)) return bad + ": seconds, such as 2 or 0.5";
    if (name == "--wait") {
      o.waitSeconds = seconds;
    } else {
      o.termTimeout = seconds;
    }
    // The shared branch must not switch waiting on for --term-timeout, nor off when an earlier
    // --wait set it.
    o.wait = o.wait || name == "--wait";
  } else if (name == "--wait") {
    o.wait = true;
    // Clears a limit from an earlier --wait=SECONDS, so the last one given decides.
    o.waitSeconds = 0;
  } else if (name == "--term") {
    o.term = true;
    // Leaves goHow alone, so --term combines with --go=check or --go=jump in either order.
    o.go = true;  // the terminal watches the program it starts
  } else if (name == "--term-crlf") {
    o.termCrlf = true;
  } else if (name == "--reset") {
    o.reset = true;
  } else if (name == "--invert-pins") {
    o.wiring.inverted = true;
  } else if (name == "--verbose") {
    o.verbose = true;
  } else if (name == "--quiet") {
    o.quiet = true;
  } else if (name == "--no-verify") {
    o.verify = verifyMode::none;
  } else if (name == "--keep-checksum") {
    o.keepChecksum = true;
  } else if (name == "--full") {
    o.full = true;
  } else if (name == "--allow-crp") {
    o.allowCrp = true;
  } else if (name == "--go") {
    o.go = true;
    // A bare --go sets reset again, even after an earlier --go=jump. On an invalid word go is
    // already true, but the returned error ends the parse.
    if (value == "jump") {
      o.goHow = goMode::jump;
    } else if (value == "check") {
      o.goHow = goMode::check;
    } else if (value == "reset" || value.empty()) {
      o.goHow = goMode::reset;
    } else {
      return bad +
             ": reset (the default: a reset as at power-up), check (the same, then ask "
             "whether the chip is in ISP mode) or jump (G at the reset handler)";
    }
  } else if (name == "--raw") {
    o.raw = true;
  } else if (name == "--check") {
    o.check = true;
  } else if (name == "--help") {
    r.help = true;
  } else if (name == "--version") {
    r.version = true;
  } else {
    // Reached when a name passes the tables of the parser but has no branch here.
    return "unknown option " + name;
  }
  return "";
}

// parseLpc8xx uses this to tell a flag, which must not carry "=value", from an unknown option. A
// new flag needs its name here and a branch in apply.
bool isFlag(const std::string& name) {
  static const char* const flags[] = {"--invert-pins",   "--verbose",   "--quiet", "--no-verify",
                                      "--keep-checksum", "--allow-crp", "--go",    "--check",
                                      "--help",          "--version",   "--all",   "--repeat",
                                      "--term",          "--reset",     "--term-crlf", "--wait",
                                      "--raw",           "--full"};
  return std::find(std::begin(flags), std::end(flags), name) != std::end(flags);
}

// A serial port's name, as a user may give it in the place of an argument.
bool looksLikePort(const std::string& arg) {
  // Only feeds the hint in checkWhole's error and does not turn the argument into a port. "COM3"
  // matches; "COM" is too short, and "com1.bin" fails because more than digits follow the prefix.
  if (arg.rfind("/dev/", 0) == 0) return true;
  const bool com =
      arg.size() > 3 && (arg.compare(0, 3, "COM") == 0 || arg.compare(0, 3, "com") == 0);
  return com && arg.find_first_not_of("0123456789", 3) == std::string::npos;
}

// A station's options fit together: ports named or --all, a serial number both where and
// from what file.
std::string checkStation(const lpc8xxOptions& o) {
  // Runs last in checkWhole, so the command is known to be valid here. ports holds only names from
  // the command line, so a port from the environment does not conflict with --all.
  if (o.ports.size() > 1 && o.command != "load") {
    return "-p given " + std::to_string(o.ports.size()) + " times: only load takes several ports";
  }
  if (o.allPorts && !o.ports.empty()) return "--all and -p exclude each other";
  // True when exactly one of the two was given: has_value() is compared with "the file's name is
  // not empty".
  if (o.serialAt.has_value() != !o.serialFile.empty()) {
    return "--serial-at and --serial-file go together: where the number goes and the file "
           "that holds the next one";
  }
  // An explicit "--serial-format u32" passes alone, since it leaves the same state as the default.
  if (o.serialAs.as != serialForm::kind::word && !o.serialAt) {
    return "--serial-format goes with --serial-at and --serial-file";
  }
  // The vector table and the code read protection word are never a serial number's.
  if (o.serialAt) {
    // 64 bits keep the end from wrapping: 0xFFFFFFFC plus 4 bytes is 0x100000000, where 32 bits
    // would give 0.
    const uint64_t from = *o.serialAt;
    const uint64_t to = from + o.serialAs.bytes();
    // Overlap test against the bytes 0x2FC-0x2FF, with to one past the last byte. At 0x2F8 a u32
    // ends at 0x2FC and passes; hex:8 ends at 0x300 and is refused.
    if (from < 0x20 || (from < 0x300 && to > 0x2FC)) {
      return strfmt("--serial-at 0x%X with %s reaches into %s", static_cast<unsigned>(from),
                    o.serialAs.describe().c_str(),
                    from < 0x20 ? "the vector table (0x00-0x1F)"
                                : "the code read protection word (0x2FC)");
    }
  }
  // Compares each port with those before it. Names are compared as text, so two different
  // spellings of one device are not recognised as the same.
  for (size_t i = 0; i < o.ports.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (o.ports[i] == o.ports[k]) return "-p " + o.ports[i] + " given twice";
    }
  }
  return "";
}

// The checks that need the whole command line.
std::string checkWhole(const lpc8xxParsed& r, const std::vector<std::string>& given) {
  // The order matters: the command is validated first, then its argument count, and only then do
  // the erase and read checks look at args[0]. given holds the long names seen on the command
  // line, without those from the environment, so settings made there do not count as misplaced
  // options.
  const lpc8xxOptions& o = r.opts;
  if (o.command.empty()) {
    return "missing the command (info, load, read, erase, go, checksum, probe or term)";
  }
  if (std::find(std::begin(commands), std::end(commands), o.command) == std::end(commands)) {
    return "unknown command \"" + o.command +
           "\" (info, load, read, erase, go, checksum, probe or term)";
  }
  for (const arity& a : arities) {
    if (o.command != a.command) continue;
    if (o.args.size() < a.least) return o.command + " needs " + a.what;
    if (o.args.size() > a.most) {
      // The first argument beyond the limit. "info COM3" gives: info takes no arguments, not
      // "COM3": name the port with -p COM3.
      const std::string& extra = o.args[a.most];
      return strfmt("%s takes %s%s, not \"%s\"%s", o.command.c_str(),
                    a.most == 0 ? "no arguments" : "only ", a.what, extra.c_str(),
                    looksLikePort(extra) ? (": name the port with -p " + extra).c_str() : "");
    }
  }
  for (const std::string& name : given) {
    for (const ownOption& own : ownOptions) {
      if (name == own.name && o.command != own.command) {
        return name + " is an option of " + own.command + ", not of " + o.command;
      }
    }
  }
  // Tests the setting rather than the name, and --term sets it too. With another command --term
  // has already been refused above by its row in ownOptions, so this message is left for --go
  // itself.
  if (o.go && o.command != "load" && o.command != "go") {
    return "--go is an option of load and go, not of " + o.command;
  }
  for (const std::string& name : given) {
    const bool terminal = std::find(std::begin(terminalOptions), std::end(terminalOptions), name) !=
                          std::end(terminalOptions);
    // Judged by the names given, not by the resulting values, so an option that merely repeats a
    // default is still reported.
    if (terminal && !o.term && o.command != "term") {
      return name + " is an option of the terminal (load --term, term), not of " + o.command;
    }
  }
  if (o.verbose && o.quiet) return "--verbose and --quiet exclude each other";
  if (o.reset && !o.wiring.reset) return "--reset needs --reset-pin: the line wired to RESET";
  uint32_t first = 0;
  uint32_t last = 0;
  // Only validates: the two numbers are dropped, and args[0] remains the text that carries the
  // range. Without an argument erase means every sector, so there is nothing to check.
  if (o.command == "erase" && !o.args.empty() && !parseSectorRange(o.args[0], first, last)) {
    return strfmt(
        "erase: \"%s\" is no sector range: give FIRST or FIRST-LAST, FIRST <= LAST, sectors "
        "0-%u (such as 0 or 1-3)",
        o.args[0].c_str(), static_cast<unsigned>(familyFlashSize() / 1024 - 1));
  }
  // Refuses an unusable file name while parsing, before a chip is involved. The arity check above
  // guarantees that args[0] exists.
  if (o.command == "read" && dumpFormatFor(o.args[0]) == dumpFormat::none) {
    return "read: \"" + o.args[0] +
           "\" has no extension that says the format: .bin (raw), .hex or .ihex (Intel HEX), "
           ".srec, .s19 or .mot (S-records)";
  }
  // The probe asks a chip just reset, and its first bytes go at another rate on a port of
  // its own: it leaves the lines alone.
  if (o.command == "probe" && o.wiring.any()) {
    return "probe does not move the reset and ISP lines: reset the chip into ISP mode first";
  }
  // Both optionals are tested before they are dereferenced; one line alone, or none, is a valid
  // wiring.
  if (o.wiring.reset && o.wiring.isp && *o.wiring.reset == *o.wiring.isp) {
    return "--reset-pin and --isp-pin name the same line";
  }
  return checkStation(o);
}

}  // namespace

// Takes the names from envDefaults, so a caller that collects the environment asks for the same
// variables that applyEnvironment looks up.
std::vector<std::string> lpc8xxVariables() {
  std::vector<std::string> names;
  for (const envDefault& d : envDefaults) names.emplace_back(d.variable);
  return names;
}

std::string settingsText(const lpc8xxOptions& o) {
  const auto line = [](const std::optional<serialPort::modemLine>& l) -> std::string {
    if (!l) return "none";
    return *l == serialPort::modemLine::dtr ? "dtr" : "rts";
  };
  // Needs a key for every setting in envDefaults: values.at below throws std::out_of_range for one
  // that is missing.
  const std::map<std::string, std::string> values = {
      {"port", o.port.empty() ? "the one USB serial adapter present" : o.port},
      {"baud rate", std::to_string(o.baud)},
      {"reset pin", line(o.wiring.reset)},
      {"ISP pin", line(o.wiring.isp)},
      {"inverted pins", o.wiring.inverted ? "yes" : "no"},
  };
  std::string text;
  for (const envDefault& d : envDefaults) {
    // A setting without an entry in origin was given neither by a variable nor by an option and is
    // shown as "default". For example "baud rate 9600 (--baud), reset pin none (default)".
    const auto from = o.origin.find(d.setting);
    text += (text.empty() ? "" : ", ") + std::string(d.setting) + " " + values.at(d.setting) +
            " (" + (from == o.origin.end() ? "default" : from->second) + ")";
  }
  return text;
}

namespace {

// The defaults the environment gives, before the command line: "" or the error line.
std::string applyEnvironment(lpc8xxParsed& r, const environment& env) {
  for (const envDefault& d : envDefaults) {
    const auto it = env.find(d.variable);
    // A variable set to the empty string counts as not set, so it neither raises an error nor
    // appears as an origin.
    if (it == env.end() || it->second.empty()) continue;
    const std::string& v = it->second;
    std::string err;
    // A flag's branch in apply ignores the value and switches the setting on, so "0" would invert
    // the pins. The yes/no words are therefore read here, and apply is called only for yes.
    if (std::string(d.option) == "--invert-pins") {
      if (v == "1" || v == "yes" || v == "true") {
        err = apply(r, d.option, "");
      } else if (v != "0" && v != "no" && v != "false") {
        err = "invalid value \"" + v + "\": 1 or 0 (yes or no)";
      }
    } else {
      err = apply(r, d.option, v);
    }
    if (!err.empty()) return std::string(d.variable) + " in the environment: " + err;
    // Recorded for "0" or "no" as well: the setting then has its default value, but the variable
    // is still where it came from.
    r.opts.origin[d.setting] = d.variable;
  }
  // The port from the environment is a default, not one of a station's ports.
  r.opts.ports.clear();
  return "";
}

// Called after apply succeeds, so it replaces the variable's name left by applyEnvironment. The
// probe's handling in parseLpc8xx relies on this to tell the two sources apart.
void noteOrigin(lpc8xxOptions& o, const std::string& option) {
  for (const envDefault& d : envDefaults) {
    if (option == d.option) o.origin[d.setting] = option;
  }
}

}  // namespace

lpc8xxParsed parseLpc8xx(const std::vector<std::string>& args, const environment& env) {
  lpc8xxParsed r;
  // Comes before the arguments so that they can override it. A variable with an invalid value ends
  // the parse here, before any argument is read.
  r.error = applyEnvironment(r, env);
  if (!r.error.empty()) return r;
  std::vector<std::string> given;  // the long names of the options seen
  std::vector<std::string> words;  // the command and its arguments, in order
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and so counts as a word. After "--" everything
    // does, which lets a file name start with a dash.
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    // Each option: its long name and, where it takes one, its value.
    std::vector<std::pair<std::string, std::string>> found;
    if (a[1] == '-') {
      // The first "=" splits, so a value may itself contain one: "--log=a=b" names the file "a=b".
      // Without "=", substr takes the whole argument as the name.
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (name == "--go" || name == "--wait") {
        // Their values are optional, so they come after "=" only.
        found.emplace_back(name, eq == std::string::npos ? "" : a.substr(eq + 1));
        // Tells "--go=" from a bare "--go". Both would reach apply as "", where it stands for the
        // default.
        if (eq != std::string::npos && found.back().second.empty()) {
          r.error = name == "--go" ? "invalid value \"\" for --go: reset or jump"
                                   : "invalid value \"\" for --wait: seconds, such as 2 or 0.5";
          return r;
        }
      } else if (takesValue(name)) {
        if (eq != std::string::npos) {
          found.emplace_back(name, a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          // Steps i past the value so that the loop does not read it again. The next argument is
          // taken whatever it looks like, even when it starts with a dash.
          found.emplace_back(name, args[++i]);
        } else {
          r.error = "option " + name + " needs a value";
          return r;
        }
      } else if (isFlag(name)) {
        if (eq != std::string::npos) {
          r.error = "option " + name + " takes no value";
          return r;
        }
        found.emplace_back(name, "");
      } else {
        r.error = "unknown option " + name;
        return r;
      }
    } else {
      // -vq, -p/dev/ttyUSB0, -b 9600: letters grouped, a value attached or next.
      for (size_t k = 1; k < a.size(); ++k) {
        // Walks a group such as "-vqb9600": v and q are flags, then b takes the rest, "9600". In
        // "-vb 9600" nothing follows b, so the next argument is its value.
        const std::string name = longFor(a[k]);
        if (name.empty()) {
          r.error = std::string("unknown option -") + a[k];
          return r;
        }
        if (!takesValue(name)) {
          found.emplace_back(name, "");
          continue;
        }
        if (k + 1 < a.size()) {
          found.emplace_back(name, a.substr(k + 1));
        } else if (i + 1 < args.size()) {
          found.emplace_back(name, args[++i]);
        } else {
          r.error = std::string("option -") + a[k] + " needs a value";
          return r;
        }
        // The rest of the group, if any, was the value, so its characters must not be read as
        // letters.
        break;
      }
    }
    // Options are applied one argument at a time, so the leftmost mistake is the one reported. The
    // name joins given only after its value was accepted.
    for (const auto& [name, value] : found) {
      r.error = apply(r, name, value);
      if (!r.error.empty()) return r;
      noteOrigin(r.opts, name);
      given.push_back(name);
    }
  }
  // Help and version answer whatever else the line holds.
  if (r.help || r.version) return r;
  if (!words.empty()) {
    // The first word is the command wherever it stands, so options may come before it. Without any
    // word command stays empty, and checkWhole reports that it is missing.
    r.opts.command = words.front();
    r.opts.args.assign(words.begin() + 1, words.end());
  }
  // The probe leaves the lines alone: a wiring the environment names is not for it.
  if (r.opts.command == "probe") {
    for (const envDefault& d : envDefaults) {
      const auto from = r.opts.origin.find(d.setting);
      // Skips settings whose origin is an option. A pin named on the command line therefore
      // survives and makes checkWhole refuse the probe, while one from the environment is dropped
      // silently.
      if (from == r.opts.origin.end() || from->second != d.variable) continue;
      if (std::string(d.option) == "--reset-pin") r.opts.wiring.reset.reset();
      if (std::string(d.option) == "--isp-pin") r.opts.wiring.isp.reset();
      if (std::string(d.option) == "--invert-pins") r.opts.wiring.inverted = false;
    }
  }
  r.error = checkWhole(r, given);
  return r;
}

// Lists the commands by hand, as do two errors in checkWhole and the full help; a new command has
// to be added to each.
std::string lpc8xxUsage(const std::string& program) {
  return "usage: " + program +
         " [OPTIONS] COMMAND [ARGS]  (info, load FILE, read FILE, erase [FIRST[-LAST]], go, "
         "checksum FILE, probe, term)\n"
         "Try '" +
         program + " --help' for more.\n";
}

// The defaults quoted in the text, such as 115200 baud, are written out here and set in
// lpc8xxOptions, so a change there must be repeated here.
std::string lpc8xxHelp(const std::string& program) {
  return "usage: " + program +
         " [OPTIONS] COMMAND [ARGS]\n"
         "Writes, reads and starts the flash of an NXP LPC81x/LPC82x through its serial boot\n"
         "loader.\n"
         "\n"
         "Commands:\n"
         "  info                 part name and id, boot code version, unique id, code read\n"
         "                       protection, blank sectors, whether the chip would start its\n"
         "                       flash at reset\n"
         "  load FILE            write FILE into flash and verify it (ELF, Intel HEX, S-record\n"
         "                       or raw binary)\n"
         "      --no-verify      do not verify\n"
         "      --verify=read    read the flash back and compare (default: the chip's echo of\n"
         "                       each block and a compare in the chip)\n"
         "      --keep-checksum  write the vector table checksum as the file has it\n"
         "      --full           erase and write every sector the image covers (default: only\n"
         "                       those whose flash does not hold the image already)\n"
         "      --allow-crp      write an image that sets CRP3 or NO_ISP at 0x2FC\n"
         "      --go[=HOW]       start the program afterwards: reset (the default: as at\n"
         "                       power-up), check (then ask whether the chip came back in\n"
         "                       ISP mode) or jump (the boot ROM's G at the reset handler)\n"
         "      --addr ADDR      where a raw binary goes (default 0; decimal or 0x)\n"
         "      --term           start the program and stay on the port as a terminal\n"
         "      -p PORT -p PORT  several boards at once, one per port (a station)\n"
         "      --all            every USB serial adapter present, one board on each\n"
         "      --repeat         after each board, wait for the next on its port (Ctrl-C ends)\n"
         "      --log FILE       append one record per board to FILE\n"
         "      --log-format F   json (one object a line, the default) or csv\n"
         "      --serial-at ADDR write a serial number (32-bit, little-endian) at ADDR\n"
         "      --serial-file FILE  the file that holds the next serial number\n"
         "      --serial-format F   u32 (the default), dec:N or hex:N (N ASCII digits)\n"
         "      --raw            write FILE's bytes from address 0 as they are, even when they\n"
         "                       are no program (no vector table)\n"
         "  read FILE            the flash into FILE, as its extension says: .bin raw, .hex or\n"
         "                       .ihex Intel HEX, .srec, .s19 or .mot S-records\n"
         "      --size N         bytes to read (default: the whole flash of the part)\n"
         "  erase [FIRST[-LAST]] erase sectors (default: all), then blank-check them\n"
         "  go                   start the program in flash (--go=check, --go=jump: as above)\n"
         "  checksum FILE        set the vector table checksum of a raw binary file\n"
         "      -o, --out OUT    write the result to OUT instead of FILE\n"
         "      --check          only say whether it is right (status 1 if not, 3 for a file\n"
         "                       that cannot be read or is no raw program image)\n"
         "  probe                what the boot ROM does where the manuals are silent, one\n"
         "                       question a line (for the board test's report)\n"
         "  term                 a serial terminal on the port, the chip left as it runs\n"
         "      --reset          reset the chip into its program first (--reset-pin)\n"
         "\n"
         "Terminal (load --term, term): on a terminal, keys go to the chip and Ctrl-] ends it;\n"
         "otherwise standard input goes to the chip, and its output comes until a signal or\n"
         "--term-timeout.\n"
         "  --term-baud RATE     the program's rate (default: the load's)\n"
         "  --term-log FILE      also write what the chip sends to FILE\n"
         "  --term-crlf          show the chip's LF as CR LF\n"
         "  --term-timeout SECONDS  end after this long without a byte from the chip\n"
         "\n"
         "Options:\n"
         "  -p, --port PORT      serial port (default: the one USB serial adapter present)\n"
         "  -b, --baud RATE      baud rate (default 115200)\n"
         "  --reset-pin dtr|rts  the adapter line wired to RESET\n"
         "  --isp-pin dtr|rts    the adapter line wired to the ISP pin (PIO0_1 on the\n"
         "                       LPC810, PIO0_12 on the LPC811/812/82x)\n"
         "  --invert-pins        the lines are inverted on the board (active high)\n"
         "  --wait[=SECONDS]     ask until a boot ROM answers (default: until Ctrl-C)\n"
         "  -v, --verbose        the whole dialogue on stderr\n"
         "  -q, --quiet          only errors\n"
         "  --version            the version\n"
         "  -h, --help           this help\n"
         "\n"
         "Exit status: 0 success, 1 failure, 2 bad command line, 3 the port went away\n"
         "during the terminal; checksum --check: 1 wrong, 3 a file it cannot judge.\n";
}

bool parseSectorRange(const std::string& v, uint32_t& first, uint32_t& last) {
  // A sector is 1024 bytes. The count is that of the whole family, so a range that passes may
  // still lie beyond the flash of a smaller part.
  const uint32_t sectors = familyFlashSize() / 1024;
  const auto number = [sectors](const std::string& s, uint32_t& out) {
    // Six digits at most keep stoul from throwing and the cast from losing bits; the comparison
    // with sectors then sets the real limit.
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    out = static_cast<uint32_t>(std::stoul(s));
    return out < sectors;
  };
  const size_t dash = v.find('-');
  // Without a dash substr takes the whole text. first and last may be written even when the result
  // is false, so callers must go by the return value.
  if (!number(v.substr(0, dash), first)) return false;
  if (dash == std::string::npos) {
    last = first;
    return true;
  }
  // The text after the first dash must be digits only, so "1-" and "1-2-3" are refused. "3-1"
  // fails on the order, while "2-2" is a valid range of one sector.
  return number(v.substr(dash + 1), last) && last >= first;
}

std::optional<std::vector<uint8_t>> serialForm::encode(uint32_t number) const {
  if (as == kind::word) {
    std::vector<uint8_t> out;
    // Lowest byte first, independent of the host's byte order: 0x12345678 becomes 78 56 34 12.
    for (uint32_t k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(number >> (8 * k)));
    return out;
  }
  // The width comes from digits through the "*" and pads with zeros. It is a minimum, not a limit:
  // with dec:4, 42 becomes "0042", but 12345 comes out as five characters.
  const std::string text =
      strfmt(as == kind::decimal ? "%0*u" : "%0*X", static_cast<int>(digits), number);
  // Refuses a number that outgrew its field rather than cutting it, so a result has exactly the
  // length bytes() promises. The text goes out as ASCII without a terminating zero.
  if (text.size() > digits) return std::nullopt;
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Spells the form as the user would type it, with its length in bytes, so checkStation can explain
// why an address that looks free still reaches into a reserved range.
std::string serialForm::describe() const {
  if (as == kind::word) return "--serial-format u32 (4 bytes)";
  return strfmt("--serial-format %s:%u (%u bytes)", as == kind::decimal ? "dec" : "hex", digits,
                digits);
}
