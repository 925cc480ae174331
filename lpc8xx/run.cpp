#include "lpc8xx/run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/progress.h"
#include "base/readfile.h"
#include "base/strfmt.h"
#include "image/formats.h"
#include "image/hexwrite.h"
#include "image/image.h"
#include "image/parts.h"
#include "isp/fast.h"
#include "isp/isp.h"
#include "link/entry.h"
#include "link/interrupt.h"
#include "link/reset.h"
#include "link/serial.h"
#include "link/target.h"
#include "lpc8xx/checksum.h"
#include "lpc8xx/cli.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/files.h"
#include "lpc8xx/ports.h"
#include "probe/probe.h"
#include "version.h"

namespace {

using clockType = std::chrono::steady_clock;

// Far above any LPC8xx flash, yet small enough that /dev/zero ends the run at once.
constexpr size_t maxFileBytes = size_t{16} << 20;

constexpr const char* program = "lpc8xx";

// The largest flash of the family: what a file may cover before J tells the part.
uint32_t largestFlash() {
  uint32_t most = 0;
  for (const part& p : parts) most = std::max(most, p.flashSize);
  return most;
}

double secondsSince(clockType::time_point start) {
  return std::chrono::duration<double>(clockType::now() - start).count();
}

std::string sectorsText(uint32_t first, uint32_t last) {
  return first == last
             ? strfmt("sector %u", static_cast<unsigned>(first))
             : strfmt("sectors %u-%u", static_cast<unsigned>(first), static_cast<unsigned>(last));
}

uint32_t wordAt(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A line that could not be driven: the port's own text says what failed and what to do.
[[noreturn]] void linesFailed(const std::string& err) { fatal(err); }

std::string choosePort(const lpc8xxOptions& o) {
  if (!o.port.empty()) return o.port;
  std::string err;
  const std::string port = defaultPort(serialPortsHere(), err);
  if (port.empty()) fatal(err);
  return port;
}

// The open link to a chip in ISP mode, synchronised, its part known.
class chipSession {
 public:
  chipSession(const lpc8xxOptions& o, const portOpener& open)
      : wiring_(o.wiring), t_(open()), link_{t_, false} {
    std::string err;
    if (wiring_.any() && !enterIsp(*t_.p, wiring_, err)) linesFailed(err);
    const syncResult s = sync(t_, false);
    link_.echo = s.echo;
    if (wiring_.isp && !releaseIsp(*t_.p, wiring_, err)) linesFailed(err);
    facts_ = factsFor(s.partId != 0 ? s.partId : readPartId(link_));
    if (facts_.known == nullptr) {
      logLinef(
          "warning: part id %u is none of the LPC81x/LPC82x parts known here: taken for the "
          "smallest, 4 KB flash and 1 KB RAM",
          static_cast<unsigned>(facts_.id));
    }
  }
  chipSession(const chipSession&) = delete;
  chipSession& operator=(const chipSession&) = delete;

  chipLink& link() { return link_; }
  const partFacts& facts() const { return facts_; }
  const resetWiring& wiring() const { return wiring_; }
  serialPort& port() { return *t_.p; }

 private:
  resetWiring wiring_;
  target t_;
  chipLink link_;
  partFacts facts_;
};

// The program's reset handler, as G takes it: the reset vector without its Thumb bit.
uint32_t resetHandler(const std::vector<uint8_t>& table, const partFacts& facts,
                      const std::string& from) {
  const uint32_t vector = wordAt(table, 4);
  if ((vector & 1) == 0 || vector >= facts.flashSize) {
    fatalf(
        "%s reset vector is 0x%08x, no Thumb address in the %u-byte flash: there is no "
        "program to start",
        from.c_str(), static_cast<unsigned>(vector), static_cast<unsigned>(facts.flashSize));
  }
  return vector & ~1u;
}

// Starts the program: a reset with PIO0_1 released where the lines are wired, else the
// boot ROM's G at the reset handler.
void startProgram(chipSession& s, const std::optional<std::vector<uint8_t>>& table) {
  std::string err;
  if (s.wiring().reset) {
    if (!resetToRun(s.port(), s.wiring(), err)) linesFailed(err);
    logLine("reset the chip with PIO0_1 released: it starts the program in its flash");
    return;
  }
  std::vector<uint8_t> vectors;
  std::string from = "the image's";
  if (table) {
    vectors = *table;
  } else {
    vectors = readMemory(s.link(), 0, 8);
    from = "the flash's";
    if (bootRomVectors(vectors)) {
      fatal(
          "cannot start the program with G: the chip shows its boot ROM at 0x00-0x3F in ISP "
          "mode, so the program's reset handler cannot be read; reset the chip with PIO0_1 "
          "released (or wire --reset-pin)");
    }
  }
  const uint32_t addr = resetHandler(vectors, s.facts(), from);
  unlock(s.link());
  goTo(s.link(), addr);
  logLinef(
      "started the program at 0x%08x with the boot ROM's G; a reset with PIO0_1 released is "
      "the sure way (after G the interrupt vectors still point into the boot ROM, and some "
      "parts refuse G at low addresses)",
      static_cast<unsigned>(addr));
}

// ---- load ----

flashImage readImageFile(const std::string& name) {
  std::vector<uint8_t> file;
  std::string err;
  if (!readFile(name, maxFileBytes, file, err)) fatal(err);
  flashImage img;
  if (!readImage(file, name, largestFlash(), img, err)) fatal(err);
  if (img.bytes.empty()) fatal(name + ": the file holds no data: nothing to write");
  return img;
}

// Sets the vector table checksum where the image covers it, saying what it was.
void fixChecksum(flashImage& img, bool keep) {
  if (img.base != 0 || img.bytes.size() < checksumAddr + 4) return;
  const uint32_t old = checksumWord(img.bytes);
  const uint32_t right = validChecksumWord(img.bytes);
  if (keep) {
    if (old != right) {
      logLinef(
          "warning: the vector table checksum at 0x1C is 0x%08x, 0x%08x would be right: "
          "written as it is (--keep-checksum), so the boot ROM will not start this image at "
          "reset",
          static_cast<unsigned>(old), static_cast<unsigned>(right));
    }
    return;
  }
  if (old == right) return;
  for (uint32_t i = 0; i < 4; ++i)
    img.bytes[checksumAddr + i] = static_cast<uint8_t>(right >> (8 * i));
  logLinef("vector table checksum at 0x1C: 0x%08x in the file, 0x%08x written",
           static_cast<unsigned>(old), static_cast<unsigned>(right));
}

// The code read protection the image asks for: refused or warned before the port opens.
void checkCrp(const flashImage& img, bool allow) {
  const uint64_t end = uint64_t{img.base} + img.bytes.size();
  if (img.base > crpAddr || end < crpAddr + 4) return;
  std::vector<uint8_t> zeroBased(crpAddr + 4, 0);
  const std::vector<uint8_t> word = imageBytes(img, crpAddr, 4);
  std::copy(word.begin(), word.end(), zeroBased.begin() + crpAddr);
  const crpLevel level = crpOf(zeroBased);
  switch (level) {
  case crpLevel::none: return;
  case crpLevel::crp1:
  case crpLevel::crp2:
    logLinef(
        "warning: the image sets %s (0x%08x at 0x2FC): from the next reset SWD is off and ISP "
        "can no longer read the flash%s",
        crpName(level), static_cast<unsigned>(crpPattern(level)),
        level == crpLevel::crp2 ? " nor change it except by erasing all of it" : "");
    return;
  case crpLevel::crp3:
  case crpLevel::noIsp: break;
  }
  const char* effect =
      level == crpLevel::crp3
          ? "CRP3 shuts ISP and SWD out for good: nothing but the program itself can ever "
            "change this chip's flash again"
          : "NO_ISP stops the chip from entering ISP mode by PIO0_1: only a blank flash lets "
            "it in again (SWD still works)";
  if (!allow) {
    fatalf(
        "the image sets %s (0x%08x at 0x2FC): %s; nothing was written (--allow-crp writes it "
        "all the same)",
        crpName(level), static_cast<unsigned>(crpPattern(level)), effect);
  }
  logLinef("warning: the image sets %s (0x%08x at 0x2FC), written as --allow-crp asks: %s",
           crpName(level), static_cast<unsigned>(crpPattern(level)), effect);
}

void checkFits(const flashImage& img, const partFacts& facts) {
  const uint64_t end = uint64_t{img.base} + img.bytes.size();
  if (end <= facts.flashSize) return;
  fatalf(
      "the image ends at 0x%08llx, beyond the %u-byte flash of %s: nothing was erased or "
      "written",
      static_cast<unsigned long long>(end), static_cast<unsigned>(facts.flashSize),
      facts.describe().c_str());
}

std::string verifiedText(const loaded& r, verifyMode mode) {
  if (!r.verified) return "not verified";
  const char* how = mode == verifyMode::read ? "verified by reading back"
                                             : "verified (the chip's echo and its compare)";
  if (r.notCompared.empty()) return how;
  return std::string(how) + " except " + r.notCompared + ", which was not compared";
}

int loadCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  const std::string& name = o.args.at(0);
  flashImage img = readImageFile(name);
  fixChecksum(img, o.keepChecksum);
  checkCrp(img, o.allowCrp);
  chipSession s(o, open);
  checkFits(img, s.facts());
  unlock(s.link());
  const loadCheck check = o.verify == verifyMode::echo   ? loadCheck::echoAndCompare
                          : o.verify == verifyMode::read ? loadCheck::readBack
                                                         : loadCheck::none;
  loaded r;
  {
    progressLine progress(progressLine::onTerminal() && !o.quiet && !o.verbose);
    r = fastLoad(s.link(), img, s.facts(), check, progress);
  }
  logLinef("wrote %zu bytes in %zu block%s, erased %s, %s, %.1f s", img.bytes.size(), r.blocks,
           r.blocks == 1 ? "" : "s", sectorsText(r.firstSector, r.lastSector).c_str(),
           verifiedText(r, o.verify).c_str(), secondsSince(start));
  if (o.go) {
    std::optional<std::vector<uint8_t>> table;
    if (img.base == 0 && img.bytes.size() >= 8) table = imageBytes(img, 0, 8);
    startProgram(s, table);
  }
  return 0;
}

// ---- read ----

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int readCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  const std::string& name = o.args.at(0);
  chipSession s(o, open);
  const uint32_t flashSize = s.facts().flashSize;
  if (o.size && *o.size > flashSize) {
    fatalf("--size %zu is more than the %u-byte flash of %s: nothing was read", *o.size,
           static_cast<unsigned>(flashSize), s.facts().describe().c_str());
  }
  const auto size = static_cast<uint32_t>(o.size.value_or(flashSize));
  std::vector<uint8_t> data;
  {
    progressLine progress(progressLine::onTerminal() && !o.quiet && !o.verbose);
    progress.phase("read", size);
    data = readFlash(s.link(), 0, (size + 3) / 4 * 4, progress);
  }
  data.resize(size);
  if (bootRomVectors(data)) {
    logLine(
        "warning: flash 0x00-0x3F shows the boot ROM's vector table (this part maps it there in "
        "ISP mode): the file holds what the chip showed, not the program's first 64 bytes");
  }
  const bool hex = endsWith(name, ".hex") || endsWith(name, ".HEX");
  std::string err;
  const bool written = hex ? writeWholeFile(
                                 name,
                                 [&] {
                                   const std::string text = intelHex(data, 0);
                                   return std::vector<uint8_t>(text.begin(), text.end());
                                 }(),
                                 err)
                           : writeWholeFile(name, data, err);
  if (!written) fatal(err);
  logLinef("read %u bytes into %s (%s), %.1f s", static_cast<unsigned>(size), name.c_str(),
           hex ? "Intel HEX" : "raw binary", secondsSince(start));
  return 0;
}

// ---- erase ----

// "3" or "1-3"; false for anything else.
bool parseSectors(const std::string& v, uint32_t& first, uint32_t& last) {
  const size_t dash = v.find('-');
  const auto number = [](const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    out = static_cast<uint32_t>(std::stoul(s));
    return true;
  };
  if (!number(v.substr(0, dash), first)) return false;
  if (dash == std::string::npos) {
    last = first;
    return true;
  }
  return number(v.substr(dash + 1), last) && last >= first;
}

int eraseCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  uint32_t first = 0;
  uint32_t last = 0;
  const bool all = o.args.empty();
  if (!all && !parseSectors(o.args[0], first, last)) {
    fatalf("erase: \"%s\" is no sector range: give FIRST or FIRST-LAST, such as 0 or 1-3",
           o.args[0].c_str());
  }
  chipSession s(o, open);
  const uint32_t count = s.facts().sectors();
  if (all) last = count - 1;
  if (last >= count) {
    fatalf("erase: %s has sectors 0-%u, no sector %u: nothing was erased",
           s.facts().describe().c_str(), static_cast<unsigned>(count - 1),
           static_cast<unsigned>(last));
  }
  unlock(s.link());
  eraseSectors(s.link(), first, last);
  // The protection the chip started with holds until its next reset, though the flash
  // that set it is gone now.
  bool stillProtected = false;
  const std::optional<notBlank> nb = blankCheck(s.link(), first, last, &stillProtected);
  if (stillProtected) {
    logLinef(
        "erased %s, not blank-checked: the chip refuses that until it is reset (the code read "
        "protection it started with holds until then), %.1f s",
        sectorsText(first, last).c_str(), secondsSince(start));
    return 0;
  }
  if (nb) {
    fatalf(
        "erase: %s erased, but flash 0x%08x still holds 0x%08x (the blank check): erase again; "
        "if it stays, the flash there may be worn out",
        sectorsText(first, last).c_str(), static_cast<unsigned>(nb->addr),
        static_cast<unsigned>(nb->word));
  }
  logLinef("erased %s, blank-checked, %.1f s", sectorsText(first, last).c_str(),
           secondsSince(start));
  return 0;
}

// ---- go ----

int goCommand(const lpc8xxOptions& o, const portOpener& open) {
  if (o.wiring.reset) {
    // A reset needs no dialogue: open the port only to drive the lines.
    target t = open();
    std::string err;
    if (!resetToRun(*t.p, o.wiring, err)) linesFailed(err);
    logLine("reset the chip with PIO0_1 released: it starts the program in its flash");
    return 0;
  }
  chipSession s(o, open);
  startProgram(s, std::nullopt);
  return 0;
}

// ---- info ----

// R that may meet the code read protection: nothing then.
std::optional<std::vector<uint8_t>> tryRead(chipLink& c, uint32_t addr, uint32_t n) {
  const std::string line = strfmt("R %u %u", static_cast<unsigned>(addr), static_cast<unsigned>(n));
  const ispStatus st = exchange(c, line);
  if (st.is(crpEnabled)) return std::nullopt;
  if (!st.ok()) refused(line, st);
  return c.t.recv(n, strfmt("%u data bytes for \"%s\"", static_cast<unsigned>(n), line.c_str()));
}

// The flash's code read protection as the chip shows it, and whether it lets ISP read.
struct protection {
  std::string text;
  bool readable = true;
};

// The word at 0x2FC where R may read it; where it may not, CRP1 still lets W write RAM
// from 0x10000300 up, and CRP2 (or CRP3 entered for want of a program) does not.
protection protectionOf(chipLink& c) {
  if (const std::optional<std::vector<uint8_t>> word = tryRead(c, crpAddr, 4)) {
    std::vector<uint8_t> zeroBased(crpAddr + 4, 0);
    std::copy(word->begin(), word->end(), zeroBased.begin() + crpAddr);
    const crpLevel l = crpOf(zeroBased);
    if (l == crpLevel::none) return {"none", true};
    return {strfmt("%s (0x%08x at 0x2FC)", crpName(l), static_cast<unsigned>(crpPattern(l))), true};
  }
  const std::string line = strfmt("W %u 4", static_cast<unsigned>(stagingAddr));
  if (!exchange(c, line).ok()) {
    return {"CRP2 or higher (the chip refuses to read its flash or write its RAM)", false};
  }
  const std::vector<uint8_t> zero(4, 0);
  c.t.send(zero.data(), zero.size());
  if (c.echo) c.t.recv(4, "echo of the data bytes of \"" + line + "\"");
  return {"CRP1 (the chip refuses to read its flash)", false};
}

// The sectors a blank check finds blank: one I for the whole flash, and again after each
// sector it finds written.
std::vector<bool> blankSectors(chipLink& c, uint32_t count) {
  std::vector<bool> blank(count, false);
  uint32_t s = 0;
  while (s < count) {
    const std::optional<notBlank> nb = blankCheck(c, s, count - 1);
    const uint32_t written = nb ? nb->addr / flashSectorSize : count;
    for (uint32_t k = s; k < written && k < count; ++k) blank[k] = true;
    s = written + 1;
  }
  return blank;
}

std::string rangesText(const std::vector<bool>& set) {
  std::string out;
  for (uint32_t i = 0; i < set.size(); ++i) {
    if (!set[i]) continue;
    uint32_t j = i;
    while (j + 1 < set.size() && set[j + 1]) ++j;
    if (!out.empty()) out += ", ";
    out += i == j ? strfmt("%u", i) : strfmt("%u-%u", i, j);
    i = j;
  }
  return out.empty() ? "none" : out;
}

std::string atResetText(chipLink& c, const std::vector<bool>& blank, bool readable) {
  if (!blank.empty() && blank[0]) return "stays in the boot ROM (sector 0 is blank)";
  if (!readable) return "unknown (the code read protection hides the vector table)";
  const std::vector<uint8_t> table = readMemory(c, 0, 32);
  if (bootRomVectors(table)) {
    return "unknown (the chip shows its boot ROM at 0x00-0x3F in ISP mode, so the vector "
           "table cannot be read)";
  }
  const uint32_t sum = vectorSum(table);
  if (sum == 0) return "starts the program in flash (vector table checksum right)";
  return strfmt("stays in the boot ROM (vector table checksum wrong: words 0-7 sum to 0x%08x)",
                static_cast<unsigned>(sum));
}

int infoCommand(const lpc8xxOptions& o, const portOpener& open) {
  chipSession s(o, open);
  chipLink& c = s.link();
  const partFacts& f = s.facts();
  command(c, "K");
  const uint32_t major = answerNumber(c, "boot code version for \"K\"");
  const uint32_t minor = answerNumber(c, "boot code version for \"K\"");
  command(c, "N");
  uint32_t uid[4] = {};
  for (uint32_t& w : uid) w = answerNumber(c, "unique id for \"N\"");
  const protection crp = protectionOf(c);
  const bool readable = crp.readable;
  std::vector<bool> blank;
  if (readable) blank = blankSectors(c, f.sectors());
  std::string out;
  out += strfmt("part:        %s, %u KB flash (sectors 0-%u), %u KB RAM\n",
                f.known != nullptr ? f.known->fullName : "unknown part",
                static_cast<unsigned>(f.flashSize / 1024), static_cast<unsigned>(f.sectors() - 1),
                static_cast<unsigned>(f.ramSize / 1024));
  out += strfmt("part id:     0x%08x (%u)\n", static_cast<unsigned>(f.id),
                static_cast<unsigned>(f.id));
  out += strfmt("boot code:   %u.%u\n", static_cast<unsigned>(major), static_cast<unsigned>(minor));
  out += strfmt("unique id:   %08x %08x %08x %08x\n", static_cast<unsigned>(uid[0]),
                static_cast<unsigned>(uid[1]), static_cast<unsigned>(uid[2]),
                static_cast<unsigned>(uid[3]));
  out += "protection:  " + crp.text + "\n";
  out += "blank:       " +
         (readable ? rangesText(blank)
                   : std::string("unknown (the protection forbids the blank check)")) +
         "\n";
  out += "at reset:    " + atResetText(c, blank, readable) + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int runCommand(const lpc8xxOptions& o, const portOpener& open) {
  const auto start = clockType::now();
  if (o.command == "checksum") return checksumCommand(o);
  catchInterrupts();
  try {
    if (o.command == "load") return loadCommand(o, open, start);
    if (o.command == "read") return readCommand(o, open, start);
    if (o.command == "erase") return eraseCommand(o, open, start);
    if (o.command == "go") return goCommand(o, open);
    if (o.command == "probe") return probeCommand(program, choosePort(o), o.baud);
    return infoCommand(o, open);
  } catch (const fatalExit& e) {
    if (e.signal != 0) {
      logLinef("interrupted by %s: %s stopped part-way", interruptName(e.signal),
               o.command.c_str());
    }
    throw;
  }
}

namespace {

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const lpc8xxParsed r = parseLpc8xx(args);
  if (r.help) {
    std::fputs(lpc8xxHelp(program).c_str(), stdout);
    return 0;
  }
  if (r.version) {
    std::printf("%s %s\n", program, projectVersion);
    return 0;
  }
  if (!r.error.empty()) {
    plainLine(std::string(program) + ": " + r.error);
    plainLine(lpc8xxUsage(program));
    return 2;
  }
  logMode mode;
  mode.transcript = r.opts.verbose;
  mode.timestamps = r.opts.verbose;
  mode.notes = !r.opts.quiet;
  logSetMode(mode);
  const lpc8xxOptions& o = r.opts;
  return runCommand(o, [&o] {
    return newTarget(choosePort(o), o.baud,
                     o.port.empty() ? "the one USB serial adapter found, -p names another" : "");
  });
}

}  // namespace

int lpc8xxMain(int argc, char** argv) { return guardedMain(argc, argv, run); }
