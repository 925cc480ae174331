/*
 * Turns the command line into a simOptions, and supplies the usage text and a made-up unique id.
 * parseSimOptions walks the arguments once: flagField finds the switches that stand alone,
 * takesValue those that need a value, and setValue converts the value with the small parsers and
 * stores it. The parsers report bad input by an empty optional or false, and parseSimOptions alone
 * words the error, stopping at the first one. Checks that depend on several switches wait until
 * the loop has ended.
 */
#include "sim/options.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "base/readfile.h"

namespace {

// Decimal, or hex after "0x". No sign, no spaces, nothing after the digits.
std::optional<uint64_t> parseNumber(const std::string& s, uint64_t max) {
  // A bare "0x" is too short to count as hex, so it is checked as decimal and fails on the "x".
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::string digits = hex ? s.substr(2) : s;
  const std::string allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // This check lets the loop below assume valid digits; an empty string has to be refused here, or
  // it would come out as 0.
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) return std::nullopt;
  uint64_t v = 0;
  const uint64_t base = hex ? 16 : 10;
  for (const char ch : digits) {
    // Letters are folded to lower case first, so both "F" and "f" give 'f' - 'a' + 10 = 15.
    const uint64_t d = std::isdigit(static_cast<unsigned char>(ch)) != 0
                           ? static_cast<uint64_t>(ch - '0')
                           : static_cast<uint64_t>(std::tolower(ch) - 'a' + 10);
    // Tests before multiplying, so v never passes max or wraps. With max 255, "256" stops at v =
    // 25, d = 6, since (255 - 6) / 10 = 24; "255" passes, since (255 - 5) / 10 = 25. max must be
    // at least the largest digit, 15 for hex, or max - d would itself wrap.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::optional<double> parseSeconds(const std::string& s) {
  // Letting through only digits and dots keeps out forms strtod would accept: signs, leading
  // spaces, exponents, hex, "inf" and "nan".
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at a second dot, so "1.2.3" leaves end on ".3" and is refused, as is a lone ".".
  // Zero is refused as well, so a time-out cannot be turned off this way.
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e6) return std::nullopt;
  return v;
}

// "P:3:7": letter, occurrence from 1, code from 1.
std::optional<refusal> parseRefusal(const std::string& s) {
  const size_t c1 = s.find(':');
  // Without a first colon the search starts at npos and finds nothing, which avoids npos + 1
  // wrapping round to 0.
  const size_t c2 = s.find(':', c1 == std::string::npos ? c1 : c1 + 1);
  // The first colon must be at index 1, so exactly one character precedes it. That test comes
  // first and also covers an empty string before s[0] is looked at.
  if (c1 != 1 || c2 == std::string::npos || !std::isupper(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  // For "P:3:7" the colons are at 1 and 3, so this takes one character from index 2, "3", and the
  // code is what follows index 3, "7". A third colon would land in the code and make parseNumber
  // fail.
  const auto nth = parseNumber(s.substr(2, c2 - 2), UINT32_MAX);
  const auto code = parseNumber(s.substr(c2 + 1), 255);
  if (!nth || !code || *nth == 0 || *code == 0) return std::nullopt;
  return refusal{s[0], *nth, static_cast<int>(*code)};
}

// "3:digits": status line from 1, then the kind of junk.
std::optional<junkFault> parseJunk(const std::string& s) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto nth = parseNumber(s.substr(0, colon), UINT32_MAX);
  const std::string kind = s.substr(colon + 1);
  // Status lines count from 1 and 0 means no fault, so a 0 given here is an error rather than a
  // way to switch the junk off.
  if (!nth || *nth == 0) return std::nullopt;
  if (kind == "digits") return junkFault{*nth, junkKind::digits};
  if (kind == "long") return junkFault{*nth, junkKind::longLine};
  if (kind == "control") return junkFault{*nth, junkKind::control};
  return std::nullopt;
}

// 32 hex digits, as lpc8xx info shows the id (spaces allowed between the words).
bool setUid(std::array<uint32_t, 4>& uid, const std::string& v) {
  // Spaces are dropped wherever they stand, so only the 32 digits that remain matter.
  std::string digits;
  for (const char ch : v) {
    if (ch != ' ') digits += ch;
  }
  if (digits.size() != 32 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  for (size_t i = 0; i < 4; ++i) {
    // Eight hex digits fill one 32-bit word, most significant digit first: "4c504338" at the start
    // gives uid[0] = 0x4c504338. uid is written only after the whole text has passed, so a bad
    // value leaves it unchanged.
    uid[i] = static_cast<uint32_t>(std::strtoul(digits.substr(i * 8, 8).c_str(), nullptr, 16));
  }
  return true;
}

// Stores v in field if it lies in min to max, both included; otherwise field keeps its value. The
// cast does not check anything, so max must fit in T.
template <typename T>
bool setNumber(T& field, const std::string& v, uint64_t min, uint64_t max) {
  const auto n = parseNumber(v, max);
  if (!n || *n < min) return false;
  field = static_cast<T>(*n);
  return true;
}

// An empty value is stored too, but the false return makes the parse end with an error.
bool setText(std::string& field, const std::string& v) {
  field = v;
  return !v.empty();
}

// Each name here or in programSwitches needs its own branch in setValue, except --refuse: a name
// without one would fall through to the end and have its value read as a refusal.
constexpr const char* valuedSwitches[] = {
    "--link",         "--flash-in",   "--flash-out",    "--report",  "--unlock-code",
    "--idle-timeout", "--refuse",     "--vanish-after", "--corrupt", "--noise-before-sync",
    "--stray-after",  "--mute-after", "--junk-before",  "--part",    "--sessions",
    "--usb-latency",  "--sync-late",  "--uid",
};
// The talking program's.
constexpr const char* programSwitches[] = {"--program-says", "--program-says-file",
                                           "--program-baud"};

bool takesValue(const std::string& name) {
  return std::find(std::begin(valuedSwitches), std::end(valuedSwitches), name) !=
             std::end(valuedSwitches) ||
         std::find(std::begin(programSwitches), std::end(programSwitches), name) !=
             std::end(programSwitches);
}

// False for a bad value.
bool setValue(simOptions& o, const std::string& name, const std::string& v) {
  if (name == "--link") return setText(o.link, v);
  if (name == "--flash-in") return setText(o.flashIn, v);
  if (name == "--flash-out") return setText(o.flashOut, v);
  if (name == "--report") return setText(o.reportPath, v);
  if (name == "--unlock-code") return setNumber(o.chip.unlockCode, v, 0, UINT32_MAX);
  if (name == "--noise-before-sync") return setNumber(o.chip.noiseBeforeSync, v, 0, 1000000);
  // The minimum of 1 keeps out 0, which is the field's own mark for "never"; --stray-after and
  // --mute-after do the same. For --sessions 0 is allowed, as it has a meaning there.
  if (name == "--vanish-after") return setNumber(o.vanishAfter, v, 1, UINT64_MAX);
  if (name == "--sessions") return setNumber(o.sessions, v, 0, UINT64_MAX);
  if (name == "--stray-after") return setNumber(o.chip.strayAfter, v, 1, UINT64_MAX);
  if (name == "--mute-after") return setNumber(o.chip.muteAfter, v, 1, UINT64_MAX);
  if (name == "--usb-latency") return setNumber(o.wire.usbLatencyMs, v, 0, 1000);
  if (name == "--sync-late") return setNumber(o.chip.syncLateMs, v, 1, 60000);
  // The result is both remembered and returned, so uidGiven is true only after a valid id has been
  // stored.
  if (name == "--uid") return o.uidGiven = setUid(o.chip.uniqueId, v);
  if (name == "--program-says") return setText(o.chip.programSays, v);
  if (name == "--program-baud") return setNumber(o.chip.programBaud, v, 1, 4000000);
  if (name == "--program-says-file") {
    std::vector<uint8_t> text;
    std::string err;
    // Accepts up to 1 MiB and refuses an empty file. The text in err goes no further: the user
    // sees the general "bad value" message with the file name.
    if (!readFile(v, 1 << 20, text, err) || text.empty()) return false;
    o.chip.programSays.assign(text.begin(), text.end());
    return true;
  }
  if (name == "--junk-before") {
    const auto j = parseJunk(v);
    // On a bad value value_or puts the present setting back, so the field changes only when the
    // parse succeeded.
    o.chip.junkBefore = j.value_or(o.chip.junkBefore);
    return j.has_value();
  }
  if (name == "--corrupt") {
    uint32_t addr = 0;  // checked against the part's flash once all switches are read
    if (!setNumber(addr, v, 0, UINT32_MAX)) return false;
    o.chip.corruptAddr = addr;
    return true;
  }
  if (name == "--part") {
    const part* p = partByName(v);
    // Copies the whole table entry into the configuration, so flash size and the rest of the model
    // change together.
    if (p != nullptr) o.chip.model = *p;
    return p != nullptr;
  }
  if (name == "--idle-timeout") {
    const auto seconds = parseSeconds(v);
    o.idleTimeout = seconds.value_or(o.idleTimeout);
    return seconds.has_value();
  }
  const auto r = parseRefusal(v);  // --refuse, the last one takesValue knows
  // Refusals add up when the switch is repeated; for the other switches a later value replaces the
  // earlier one.
  if (r) o.chip.refusals.push_back(*r);
  return r.has_value();
}

// Returns the field a stand-alone switch sets, or nullptr if the name is no such switch. The
// pointer leads into o and is good only while o exists.
bool* flagField(simOptions& o, const std::string& name) {
  if (name == "--pace") return &o.wire.pace;
  if (name == "--chunked") return &o.wire.chunked;
  if (name == "--silent") return &o.chip.silent;
  if (name == "--noise-handshake") return &o.chip.noiseHandshake;
  if (name == "--boot-remap") return &o.chip.bootRemap;
  if (name == "--boot-flash") return &o.chip.bootFlash;
  if (name == "--strict-go") return &o.chip.strictGo;
  if (name == "--program-echo") return &o.chip.programEcho;
  if (name == "--help" || name == "-h") return &o.help;
  return nullptr;
}

}  // namespace

parsedOptions parseSimOptions(const std::vector<std::string>& args) {
  parsedOptions r;
  std::string corruptValue;  // as given: the range depends on --part, which may come later
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the first "=" splits, so a value may contain more of them. With none, eq is npos and
    // the next line takes the whole argument as the name.
    const size_t eq = args[i].find('=');
    const std::string name = args[i].substr(0, eq);
    // A flag written with "=" is not looked up here, so "--pace=1" goes on to takesValue and is
    // reported as an unknown switch.
    if (bool* flag = eq == std::string::npos ? flagField(r.opts, name) : nullptr) {
      *flag = true;
      continue;
    }
    if (!takesValue(name)) {
      r.error = "unknown switch: " + args[i];
      return r;
    }
    // "--link=" passes this test, since it has a value, though an empty one; setText then refuses
    // it as a bad value.
    if (eq == std::string::npos && i + 1 == args.size()) {
      r.error = "switch needs a value: " + name;
      return r;
    }
    // The next argument is taken as it is, even if it starts with dashes: "--link --pace" makes
    // "--pace" the path. Advancing i here keeps the loop from reading the value as a switch.
    const std::string value = eq == std::string::npos ? args[++i] : args[i].substr(eq + 1);
    if (name == "--corrupt") corruptValue = value;
    if (!setValue(r.opts, name, value)) {
      r.error = "bad value \"" + value + "\" for " + name;
      return r;
    }
  }
  // Checked after the loop so that the order of switches does not matter: 0x1000 is out of range
  // for a part with 4096 bytes, but fine with 16384, even if --part comes after --corrupt.
  const std::optional<uint32_t> corrupt = r.opts.chip.corruptAddr;
  if (corrupt && *corrupt >= r.opts.chip.model.flashSize) {
    r.error = "bad value \"" + corruptValue + "\" for --corrupt";
    return r;
  }
  // Asking for help waives the missing link only; an error found earlier has already returned,
  // even with --help on the line.
  if (r.opts.link.empty() && !r.opts.help) r.error = "missing --link PATH";
  return r;
}

// One string built from adjacent literals. The defaults it names, such as 23130 and 60, are typed
// in by hand and must be kept equal to the initial values in chipConfig and simOptions; a new
// switch needs its lines here too.
std::string simUsage() {
  return "usage: lpc810-sim --link PATH [--flash-in FILE] [--flash-out FILE] [--report FILE]\n"
         "                  [--unlock-code N] [--pace] [--idle-timeout SECONDS]\n"
         "                  [--silent] [--noise-handshake] [--noise-before-sync N]\n"
         "                  [--refuse LETTER:N:CODE] [--vanish-after N] [--corrupt ADDR]\n"
         "                  [--chunked] [--stray-after N] [--junk-before N:KIND]\n"
         "                  [--mute-after N] [--part NAME] [--boot-remap] [--sessions N]\n"
         "                  [--usb-latency MS] [--boot-flash] [--strict-go]\n"
         "                  [--sync-late MS] [--uid HEX] [--program-says TEXT]\n"
         "                  [--program-says-file FILE] [--program-baud RATE] [--program-echo]\n"
         "Plays an LPC810's boot ROM (UART ISP) on a pseudo-terminal; PATH becomes a symlink\n"
         "to its slave device, whose path is printed on stdout. Serves one client session (or\n"
         "several, with --sessions N: the chip keeps its state from one to the next, as a real\n"
         "chip does while nobody resets it).\n"
         "  --link PATH            symlink to create (an existing symlink is replaced)\n"
         "  --part NAME            lpc810 (default; 4 KB flash, 1 KB RAM, ISP pin PIO0_1),\n"
         "                         lpc811 (8 KB, 2 KB), lpc812 or lpc822 (16 KB, 4 KB), lpc824\n"
         "                         (32 KB, 8 KB), these with ISP pin PIO0_12; or a package,\n"
         "                         for the id it answers: lpc810m021fn8,\n"
         "                         lpc811m001jdh16, lpc812m101jdh16, lpc812m101jd20,\n"
         "                         lpc812m101jdh20, lpc812m101jtb16, lpc822m101jhi33,\n"
         "                         lpc822m101jdh20, lpc824m201jhi33, lpc824m201jdh20\n"
         "  --flash-in FILE        initial flash, up to the part's size (the rest reads 0xFF);\n"
         "                         its word at 0x2FC sets the code read protection\n"
         "  --flash-out FILE       the flash at exit, the part's whole size\n"
         "  --boot-remap           R and M of flash 0-63 see the boot ROM's vector table\n"
         "  --boot-flash           start as after a reset with the ISP pin high: valid\n"
         "                         user code runs (the chip never answers), else ISP mode\n"
         "  --strict-go            refuse G (13 ADDR_ERROR) at an address below 0x200 or not\n"
         "                         on a word boundary\n"
         "  --program-says TEXT    the program in flash sends TEXT the moment the chip starts it\n"
         "                         (--boot-flash with valid user code, G into the flash, or a\n"
         "                         reset through the reset stub)\n"
         "  --program-says-file FILE  the same with the bytes of FILE\n"
         "  --program-baud RATE    the program runs its UART at RATE (default: the line's rate)\n"
         "  --program-echo         the program sends back each byte it receives\n"
         "  --report FILE          what the chip saw and said, one event a line\n"
         "  --uid HEX              the unique id N answers, 32 hex digits (default: one of this\n"
         "                         instance's own, from its process id, link and start time)\n"
         "  --unlock-code N        the code U accepts (default 23130)\n"
         "  --pace                 wire time at the client's baud rate, real erase/program times;\n"
         "                         after each session, one line on stdout: the client's turns\n"
         "                         (answer out to its next byte in), the modelled least time,\n"
         "                         the wall time\n"
         "  --usb-latency MS       the chip's bytes reach the client in bursts at most every MS\n"
         "                         ms, as through a USB adapter (1: USB frames; 16: FTDI's\n"
         "                         default latency timer); never before the wire allows\n"
         "  --sessions N           serve N clients in a row, one after the other closes the\n"
         "                         port (default 1; 0: until the idle time-out or a signal)\n"
         "  --idle-timeout SECONDS exit with status 3 after this long without traffic (default "
         "60)\n"
         "  --silent               never answer\n"
         "  --noise-handshake      answer \"?\" with noise lines for ever\n"
         "  --noise-before-sync N  send N noise lines before \"Synchronized\"\n"
         "  --sync-late MS         send \"Synchronized\" only MS ms after the \"?\" it answers,\n"
         "                         as through a slow adapter or network bridge\n"
         "  --refuse LETTER:N:CODE answer the Nth command LETTER with CODE instead (repeatable)\n"
         "  --vanish-after N       the device disappears after N bytes from the client\n"
         "  --corrupt ADDR         flip bit 0 of flash byte ADDR after each copy covering it\n"
         "  --chunked              deliver answers 1 to 3 bytes at a time, about 1 ms apart\n"
         "  --stray-after N        send an extra line \"0\" together with the Nth status line\n"
         "                         (status lines: return codes of commands, counted from 1)\n"
         "  --junk-before N:KIND   send junk right before the Nth status line; KIND is digits\n"
         "                         (100000 '7's and CR LF), long (1 MiB of 'x', no line end)\n"
         "                         or control (ESC [2J NUL BEL A DEL CR LF)\n"
         "  --mute-after N         after the Nth status line, hear everything, answer nothing\n"
         "Exit status: 0 served (client closed, device vanished, SIGTERM/SIGINT),\n"
         "1 failure, 2 bad command line, 3 idle time-out.\n";
}

// The first word is fixed and equals the first word of chipConfig's default id. The process id
// tells apart instances running at the same time, and the clock makes the id change from one start
// to the next, so a repeatable id has to come from --uid.
std::array<uint32_t, 4> instanceUid(const std::string& link) {
  uint32_t h = 2166136261u;  // FNV-1a of the link's path
  // The multiplication is meant to wrap modulo 2^32. Casting to uint8_t matters where char is
  // signed: a byte above 0x7F would otherwise be sign-extended and flip the upper 24 bits of h as
  // well.
  for (const char ch : link) h = (h ^ static_cast<uint8_t>(ch)) * 16777619u;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Mixing nanoseconds with seconds lets both parts of the time affect the last word.
  return {0x4c504338, static_cast<uint32_t>(::getpid()), h,
          static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec)};
}
