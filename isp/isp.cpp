#include "isp/isp.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "image/parts.h"
#include "isp/status.h"

namespace {

using std::chrono::milliseconds;

// The ISP protocol as this tool speaks it.
constexpr int blockSize = 64;     // bytes staged, copied and read back at a time
constexpr int sectorSize = 1024;  // flash erase unit
// Where every block is staged: 0x10000300, the first RAM byte the boot ROM leaves to
// ISP data (its own stack grows down from 0x10000270).
constexpr long ramAddr = 268436224;
// The handshake asks for the crystal frequency in kHz. The LPC81x runs its ISP handler
// from the internal 12 MHz oscillator and ignores the value, so any number does; this
// one is what the tool has always sent.
constexpr const char* clockLine = "12284";

// The tool's unlock code comes first, as it always has. The LPC8xx boot ROM documents
// only 23130 and answers anything else with INVALID_CODE; then it gets its own code.
constexpr const char* unlockCmd = "U 31705";
constexpr const char* unlockFallbackCmd = "U 23130";
constexpr int invalidCode = 16;  // the boot ROM's INVALID_CODE

// Where the boot ROM lives in the address map.
constexpr uint32_t bootRomBase = 0x1FFF0000;
constexpr uint32_t bootRomEnd = 0x1FFFFFFF;

// After the last command has its answer the line must stay quiet for this long, plus the
// wire time of that command and of a status line: long enough for the chip to program a
// page (1 ms) and for an adapter to hand on a few bytes it holds back (an FTDI chip's
// default latency timer is 16 ms).
constexpr int quietAllowanceMs = 20;
constexpr size_t statusWireBytes = 6;  // two digits, CR LF, and some slack

// How to reset into ISP mode while the part is not known.
const std::string ispHold = holdIspPin(nullptr);

// What to do when the handshake gets no answer.
const std::string handshakeHint =
    "reset the chip into ISP mode (" + ispHold +
    "), and check the port, the baud rate, the wiring (TXD and RXD) and that no other program "
    "is reading the port";

// What to do when something answers, but not as the boot ROM does.
const std::string notBootRomHint =
    "reset the chip into ISP mode (" + ispHold + "); it may be running its own program";

// Shared with lpc8xx's operations: the status line's number and the boot ROM's name for it.
using status = ispStatus;
status parseStatus(const std::string& digits) { return parseIspStatus(digits); }
const char* statusName(unsigned long code) { return ispStatusName(code); }

status exchange(target& t, const std::string& line) {
  t.sendln(line);
  return parseStatus(t.waitln(lineIs::number(), "status line for \"" + line + "\""));
}

[[noreturn]] void refused(const std::string& line, const status& st) {
  failed(failKind::refused, strfmt("\"%s\" refused by the chip: %s %s", line.c_str(),
                                   st.digits.c_str(), st.fits ? statusName(st.code) : "UNKNOWN"));
}

// The second word of a vector table is the reset vector: Thumb code, so odd.
uint32_t resetVector(const uint8_t* table) {
  return static_cast<uint32_t>(table[4]) | static_cast<uint32_t>(table[5]) << 8 |
         static_cast<uint32_t>(table[6]) << 16 | static_cast<uint32_t>(table[7]) << 24;
}

bool inBootRom(uint32_t vector) {
  return (vector & 1) != 0 && vector >= bootRomBase && vector <= bootRomEnd;
}

// In ISP mode some parts map their boot ROM's vector table over flash 0-63, so `R 0 64`
// shows that table rather than what was programmed. Recognised by its reset vector,
// unless the image itself points there.
bool showsBootRom(const std::vector<uint8_t>& readBack, const std::vector<uint8_t>& data) {
  uint8_t programmed[8] = {};  // the first block went in padded with zeros
  std::copy(data.begin(),
            data.begin() + std::min<std::ptrdiff_t>(8, static_cast<std::ptrdiff_t>(data.size())),
            programmed);
  return inBootRom(resetVector(readBack.data())) && !inBootRom(resetVector(programmed));
}

// The part a "J" answer names, or nullptr for an id of no part we know.
const part* partOf(const std::string& id) {
  const status st = parseStatus(id);
  return st.fits && st.code <= UINT32_MAX ? partById(static_cast<uint32_t>(st.code)) : nullptr;
}

// What asking the chip found: "?", and when that got no "Synchronized", two "J" lines.
enum class found {
  fresh,         // it answered "?": the handshake goes on
  synchronized,  // a boot ROM between commands, from an earlier run; partId says which part
  autoBaud,      // a boot ROM waiting for "?" again: a handshake cut short, or a late answer
  silent,        // nothing came
  notBootRom,    // what came is nothing a boot ROM in any state sends
};
struct chipState {
  found what = found::silent;
  std::string why;  // autoBaud: how it showed; notBootRom: what came
  bool echo = false;
  std::string partId;  // synchronized: as the chip sent it
  bool onlyEcho = false;  // all that came back was what was sent
};

chipState state(found what, std::string why = "") { return {what, std::move(why), false, ""}; }
chipState notBoot(std::string why) { return state(found::notBootRom, std::move(why)); }

bool endsInSynchronized(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), lineIs::endingIn("Synchronized"));
}

// The longest answer the boot ROM gives after its status line: four words of N.
constexpr size_t maxAnswerLines = 4;

// The answer to the first "J" so far is our echo of "?J" alone, or a status 0, which the
// part id of a "J" may follow: the rest may still be on its way. Any other status ends it:
// the boot ROM adds nothing to a refusal of "?J".
bool statusUnfinished(const std::vector<std::string>& lines) {
  return lines.back() == "?J" || lines.back() == "0";
}

// The proof so far is its echo "J", or "0" without the part id after it.
bool proofUnfinished(const std::vector<std::string>& lines) {
  const size_t i = lines[0] == "J" ? 1 : 0;
  return i == lines.size() || (lines[i] == "0" && i + 1 == lines.size());
}

// What a chip known to wait for "?" sent instead of "Synchronized".
chipState noSynchronized(target& t, const target::skippedLines& skipped) {
  if (!skipped.empty()) {
    return notBoot(strfmt("%zu line%s came, and no \"Synchronized\"", skipped.size(),
                          skipped.size() == 1 ? "" : "s"));
  }
  const std::string held = t.partialLine();
  if (held == "?") {
    chipState s = notBoot("it sent back \"?\"");
    s.onlyEcho = true;
    return s;
  }
  return held.empty() ? state(found::silent) : notBoot("it sent bytes without a line end");
}

// "?" went unanswered and the line is quiet. A boot ROM between commands holds "?" as the
// start of a command line (echoed back if the earlier run left echo on): "J" ends that line
// as "?J" (or as the end of a line the earlier run left unended, or as data of a W short by
// a byte or two), which earns some status line, and a second "J" then gets 0 and the part
// id. Only that second answer is taken as proof; a device running its own program cannot
// give it by chance. A chip that sends back "?J" and no status line, or "Synchronized"
// late, waits for "?" again.
//
// Silence is judged as soon as a boot ROM in auto-baud would have answered "?" (see
// answerWindow): a chip that answers later still sends "Synchronized" after the "J", which
// it has then taken for a wrong answer, and is given the handshake anew. Each "J" waits
// the whole answer time for its first byte, so that a late "Synchronized" comes before the
// next "J", which a chip back in auto-baud would otherwise measure in place of a "?". A chip
// known to wait for "?" (waitsForSync) is given the whole answer time and no "J". A chip
// that sends our "?" back is not in auto-baud (there a boot ROM answers "?" and never
// echoes it), so the "J" goes out as soon as nothing follows that echo.
chipState askChip(target& t, bool waitsForSync) {
  transcriptLine("send: ?");
  t.send("?");
  target::skippedLines skipped;
  const std::string synced = "Synchronized";
  const milliseconds answerTime = milliseconds(t.answerTimeoutMs) + t.wireTime(lineWireBudget);
  const target::firstByteRule rule =
      waitsForSync
          ? target::firstByteRule{answerTime, "", milliseconds(0)}
          : target::firstByteRule{t.answerWindow(1 + synced.size() + 2), "?", t.echoGap()};
  if (t.waitlnOrQuiet(lineIs::endingIn(synced), rule, skipped, "\"Synchronized\" from the chip",
                      handshakeHint, synced)) {
    return state(found::fresh);
  }
  if (waitsForSync) return noSynchronized(t, skipped);
  // The answer to an earlier run's last command may come only now, when that run stopped
  // before reading it: a status line and the words after it. Anything more is no boot ROM.
  const bool leftOver = skipped.size() <= 1 + maxAnswerLines &&
                        std::all_of(skipped.begin(), skipped.end(), lineIs::number());
  if (!leftOver) {
    return notBoot(strfmt("%zu line%s came, and no \"Synchronized\"", skipped.size(),
                          skipped.size() == 1 ? "" : "s"));
  }
  const std::string held = t.partialLine();
  if (!held.empty() && held != "?") return notBoot("it sent bytes without a line end");

  // Once its answer is complete the second "J" goes out at once: whatever a device that is
  // no boot ROM sends after it comes with the second answer, and is judged there.
  t.sendln("J", target::unasked::keep);
  const std::vector<std::string> first =
      t.linesUntilQuiet(answerTime, milliseconds(0), statusUnfinished, notBootRomHint);
  if (endsInSynchronized(first)) {
    return state(found::autoBaud, "answered \"?\" late and took \"J\" for a wrong answer");
  }
  if (!t.partialLine().empty()) return notBoot("it sent bytes without a line end");
  size_t i = 0;
  // The echo, of each byte as it came or of the whole line at its end.
  const bool echo = !first.empty() && first[0] == "?J";
  if (echo) ++i;
  if (echo && i == first.size()) {
    chipState s = state(found::autoBaud,
                        "sent back \"?J\" and no status line: it waits for \"?\" again (a "
                        "handshake cut short)");
    s.onlyEcho = true;
    return s;
  }
  if (i < first.size() && !lineIs::number()(first[i])) {
    return notBoot("\"" + first[i] + "\" came where the boot ROM answers \"?J\" with a status line");
  }
  if (first.size() > i + 1 + maxAnswerLines) {
    return notBoot(strfmt("%zu lines came for \"?J\", more than the boot ROM sends", first.size()));
  }
  for (size_t k = i; k < first.size(); ++k) {
    if (!lineIs::number()(first[k])) {
      return notBoot("\"" + first[k] + "\" came after the status line for \"?J\"");
    }
  }

  // Nothing at all for the first "J": a chip taking in data may have swallowed it. The
  // second is then given only the time a boot ROM takes to answer, so that a silent line
  // still ends in time.
  const bool answered = !first.empty();
  t.sendln("J", target::unasked::keep);
  const std::string proof = "J\r\n0\r\n" + std::to_string(UINT32_MAX) + "\r\n";
  const std::vector<std::string> second =
      t.linesUntilQuiet(answered ? answerTime : t.answerWindow(3 + proof.size()), t.answerGap(),
                        proofUnfinished, notBootRomHint);
  if (endsInSynchronized(second)) {
    return state(found::autoBaud, "answered \"?\" late and took \"J\" for a wrong answer");
  }
  if (!t.partialLine().empty()) return notBoot("it sent bytes without a line end");
  if (!answered && second.empty()) {
    return held.empty() ? state(found::silent) : notBoot("no status line came for \"?J\"");
  }
  i = 0;
  if (i < second.size() && second[i] == "J") ++i;  // the echo
  const bool echoed = echo || i > 0;
  if (i == second.size()) return notBoot("no status line came for \"J\"");
  if (second[i] != "0") {
    return notBoot("\"" + second[i] + "\" came where the boot ROM sends \"0\"");
  }
  ++i;
  if (i == second.size() || !lineIs::number()(second[i]) || !parseStatus(second[i]).fits ||
      parseStatus(second[i]).code > UINT32_MAX) {
    return notBoot("no part id came after \"J\" and \"0\"");
  }
  if (i + 1 != second.size()) return notBoot("more lines came after the part id");
  return {found::synchronized, "", echoed, second[i]};
}

// Ends the run before anything is written: what answers is not the boot ROM, so nothing
// it says can be trusted. What it sent and had not ended yet goes into the log first.
[[noreturn]] void notBootRom(target& t, const std::string& why) {
  t.drain();
  fatalf("something answers on %s, but not as the boot ROM does (%s): %s", t.p->name().c_str(),
         why.c_str(), notBootRomHint.c_str());
}

// The one place where what askChip found becomes the run's last line. `earlier`: how the
// chip showed that it waits for "?" again, before this last "?".
[[noreturn]] void failSync(target& t, const chipState& s, bool probed, const std::string& earlier) {
  const std::string again = "it " + earlier +
                            "; to a new \"?\", which a boot ROM waiting for it answers with "
                            "\"Synchronized\", ";
  if (s.what == found::silent && !earlier.empty()) notBootRom(t, again + "it said nothing");
  if (s.what == found::silent) {
    const auto waited = milliseconds(t.answerTimeoutMs) + t.wireTime(lineWireBudget);
    fatalf("timeout on %s after %.1f s: no \"Synchronized\" from the chip%s; %s",
           t.p->name().c_str(), std::chrono::duration<double>(waited).count(),
           probed ? ", nor an answer to \"J\"" : "", handshakeHint.c_str());
  }
  if (!earlier.empty()) notBootRom(t, again + s.why);
  notBootRom(t, s.why);
}

// Asked only for an image larger than the smallest part's flash, so that every other run
// keeps its dialogue: an image the chip cannot hold would have its first sectors erased
// and rewritten before the chip refused the rest.
void checkFlashSize(target& t, size_t size) {
  cmd(t, "J");
  const std::string id = t.waitln(lineIs::number(), "part id for \"J\"");
  const part* chip = partOf(id);
  if (!chip) {
    fatalf(
        "the chip's part id %s is none of the LPC81x/LPC82x parts, so its flash size is "
        "unknown: the %zu-byte image was not written, nothing was erased",
        id.c_str(), size);
  }
  if (size > chip->flashSize) {
    fatalf(
        "the image is %zu bytes, larger than the %u-byte flash of the %s (part id %s): "
        "nothing was erased or written",
        size, static_cast<unsigned>(chip->flashSize), chip->fullName, id.c_str());
  }
}

}  // namespace

void cmd(target& t, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string line = vstrfmt(format, ap);
  va_end(ap);
  const status st = exchange(t, line);
  if (st.code != 0 || !st.fits) refused(line, st);
}

syncResult sync(target& t, bool echoOff, chipStart start) {
  // A chip found waiting for "?" again is asked once more, and given the whole answer time
  // for it; no boot ROM fails that.
  bool waitsForSync = start == chipStart::justReset;
  std::string earlier;
  bool echoedOnly = false;
  for (;;) {
    const chipState s = askChip(t, waitsForSync);
    if (s.what == found::fresh) break;
    if (s.what == found::synchronized) {
      const part* chip = partOf(s.partId);
      logLinef("the chip is still synchronized from an earlier run (part id %s, %s)",
               s.partId.c_str(), chip ? chip->fullName : "unknown part");
      const uint32_t id = static_cast<uint32_t>(parseStatus(s.partId).code);
      if (!echoOff) return {s.echo, id};
      cmd(t, "A 0");
      return {false, id};
    }
    // A boot ROM that sent back "?J" waits for "?" and answers the next one; what sends back
    // the "?J" and then the "?" is the line itself.
    if (waitsForSync && s.onlyEcho && echoedOnly) {
      t.drain();  // what came back goes into the log first
      fatalf(
          "%s sends back every byte it is sent (TXD looped to RXD, or a terminal with echo on): "
          "no chip answers there; check the port and the wiring",
          t.p->name().c_str());
    }
    if (s.what != found::autoBaud || waitsForSync) failSync(t, s, !waitsForSync, earlier);
    echoedOnly = s.onlyEcho;
    logLine("the chip " + s.why + "; starting over");
    earlier = s.why;
    waitsForSync = true;
  }
  t.sendln("Synchronized");
  t.waitln(lineIs::endingIn("OK"), "\"OK\" for \"Synchronized\"", handshakeHint);
  t.sendln(clockLine);
  t.waitln(lineIs::endingIn("OK"), std::string("\"OK\" for \"") + clockLine + "\"", handshakeHint);
  if (!echoOff) return {true, 0};
  cmd(t, "A 0");
  return {false, 0};
}

namespace {

// What an interrupted run left the chip waiting for, from the W line on until the chip has
// answered the command after its block: it takes whatever comes next as data. Once the
// block is written the bytes may still be on their way (the port discards them when the
// run ends), so the chip may lack some of them.
std::string blockOwed(const std::string& wLine, bool written) {
  return strfmt(
      "the chip %s waiting for the rest of the %d-byte data block of \"%s\" and takes what "
      "comes next as data: reset it into ISP mode (%s) before the next run",
      written ? "may still be" : "is", blockSize, wLine.c_str(), ispHold.c_str());
}

template <typename step>
void owingBlock(const std::string& wLine, bool written, step&& next) {
  try {
    next();
  } catch (fatalExit& e) {
    if (e.signal != 0) e.leftWaiting = blockOwed(wLine, written);
    throw;
  }
}

std::string wLine() { return strfmt("W %ld %d", ramAddr, blockSize); }

}  // namespace

void toRam(target& t, const uint8_t* data, size_t size) {
  const std::string line = wLine();
  t.sendln(line);
  uint8_t block[blockSize] = {};
  std::copy(data, data + std::min<size_t>(size, blockSize), block);
  // A write that went out whole is never interrupted: an interrupt from here on comes
  // after the W line, before the block is written.
  owingBlock(line, false, [&] {
    const status st = parseStatus(t.waitln(lineIs::number(), "status line for \"" + line + "\""));
    if (st.code != 0 || !st.fits) refused(line, st);
    t.send(block, sizeof block);
  });
}

flashed flashWrite(target& t, const std::vector<uint8_t>& data) {
  sync(t);
  const status st = exchange(t, unlockCmd);
  if (st.fits && st.code == invalidCode) {
    cmd(t, "%s", unlockFallbackCmd);
  } else if (!st.fits || st.code != 0) {
    refused(unlockCmd, st);
  }
  if (data.size() > parts[0].flashSize) checkFlashSize(t, data.size());
  flashed done;
  for (size_t addr = 0; addr < data.size(); addr += blockSize) {
    toRam(t, data.data() + addr, data.size() - addr);
    const size_t sector = addr / sectorSize;
    // The chip has the whole block once it answers the next command.
    owingBlock(wLine(), true, [&] { cmd(t, "P %zu %zu", sector, sector); });
    if (addr % sectorSize == 0) {
      cmd(t, "E %zu %zu", sector, sector);
      done.sectors = sector + 1;
      cmd(t, "P %zu %zu", sector, sector);
    }
    cmd(t, "C %zu %ld %d", addr, ramAddr, blockSize);
    ++done.blocks;
  }
  expectQuiet(t);
  return done;
}

void expectQuiet(target& t) {
  const std::string& last = t.lastSent();
  const auto late =
      t.tryWaitln(lineIs::number(), quietAllowanceMs, last.size() + 2 + statusWireBytes);
  if (!late) return;
  const status st = parseStatus(*late);
  fatalf(
      "after \"%s\" had its answer the chip sent another status line, %s %s: its answers were "
      "one command behind (an extra status line earlier passed for an answer), so a refusal "
      "may have gone unnoticed and the flash may not hold the image",
      last.c_str(), st.digits.c_str(), st.fits ? statusName(st.code) : "UNKNOWN");
}

bool flashVerify(target& t, const std::vector<uint8_t>& data) {
  bool whole = true;
  for (size_t addr = 0; addr < data.size(); addr += blockSize) {
    cmd(t, "R %zu %d", addr, blockSize);
    const std::vector<uint8_t> r =
        t.recv(blockSize, strfmt("%d data bytes for \"R %zu %d\"", blockSize, addr, blockSize));
    const size_t n = std::min<size_t>(blockSize, data.size() - addr);
    const auto diff = std::mismatch(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n),
                                    data.begin() + static_cast<std::ptrdiff_t>(addr));
    if (diff.first == r.begin() + static_cast<std::ptrdiff_t>(n)) continue;
    if (addr == 0 && showsBootRom(r, data)) {
      logLine(
          "verify: flash 0x00-0x3F cannot be read back in ISP mode (the chip shows its boot "
          "ROM there), so it was not verified");
      whole = false;
      continue;
    }
    const size_t at = addr + static_cast<size_t>(diff.first - r.begin());
    logLinef("verify: flash 0x%08zx holds 0x%02x, the image has 0x%02x", at, *diff.first,
             *diff.second);
    fatal("verify error");
  }
  return whole;
}
