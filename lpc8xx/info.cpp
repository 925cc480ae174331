/*
 * Reports what the chip tells about itself: part, boot code, unique id, read protection, blank
 * sectors and what it will do at reset. The protection is found first, because it decides whether
 * the blank check and the vector table can be asked for at all. The flash is only read; the
 * protection probe may write four bytes of RAM.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/readfile.h"
#include "base/strfmt.h"
#include "image/image.h"
#include "isp/fast.h"
#include "isp/status.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/session.h"

namespace {

// R that may meet the code read protection: nothing then.
std::optional<std::vector<uint8_t>> tryRead(chipLink& c, uint32_t addr, uint32_t n) {
  const std::string line = strfmt("R %u %u", static_cast<unsigned>(addr), static_cast<unsigned>(n));
  const ispStatus st = exchange(c, line);
  // Only this status means "protected"; another failure goes to refused() with the command line
  // that caused it.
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
    // crpOf() looks for the word at its flash address, so the four bytes go at the end of a buffer
    // that starts at address 0: 0x2FC + 4 makes 0x300 bytes.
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
  // Once W is accepted the chip waits for its four data bytes. Left unsent, the next command's
  // text would be taken as data.
  const std::vector<uint8_t> zero(4, 0);
  c.t.send(zero.data(), zero.size());
  // With echo on, the bytes come back and must be taken out before the next answer is read.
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
    // No written word found counts as "written at count", so the loop below marks all the rest.
    // With 8 sectors and data in sector 3 only, the first pass marks 0-2, the second starts at 4
    // and marks 4-7, and s becomes 9, which ends the search.
    const uint32_t written = nb ? nb->addr / flashSectorSize : count;
    for (uint32_t k = s; k < written && k < count; ++k) blank[k] = true;
    s = written + 1;
  }
  return blank;
}

// Joins neighbouring set entries into runs: with 0, 1, 2 and 5 set the text is "0-2, 5".
std::string rangesText(const std::vector<bool>& set) {
  std::string out;
  for (uint32_t i = 0; i < set.size(); ++i) {
    if (!set[i]) continue;
    uint32_t j = i;
    while (j + 1 < set.size() && set[j + 1]) ++j;
    if (!out.empty()) out += ", ";
    out += i == j ? strfmt("%u", i) : strfmt("%u-%u", i, j);
    // Jumps to the end of the run, so its sectors are not listed again.
    i = j;
  }
  return out.empty() ? "none" : out;
}

// The order of the tests matters: blank is empty when the flash is unreadable, and the table is
// read only once reading is known to be allowed.
std::string atResetText(chipLink& c, const std::vector<bool>& blank, bool readable) {
  if (!blank.empty() && blank[0]) return "stays in the boot ROM (sector 0 is blank)";
  if (!readable) return "unknown (the code read protection hides the vector table)";
  const std::vector<uint8_t> table = readMemory(c, 0, 32);
  if (bootRomVectors(table)) {
    return "unknown (the chip shows its boot ROM at 0x00-0x3F in ISP mode, so the vector "
           "table cannot be read)";
  }
  const uint32_t sum = vectorSum(table);
  // The boot ROM accepts a table whose first eight words add up to 0 in 32 bits, which the
  // checksum word at 0x1C is there to bring about.
  if (sum == 0) return "starts the program in flash (vector table checksum right)";
  return strfmt("stays in the boot ROM (vector table checksum wrong: words 0-7 sum to 0x%08x)",
                static_cast<unsigned>(sum));
}

}  // namespace

int infoCommand(const lpc8xxOptions& o, const portOpener& open) {
  const failureScene scene("the flash is unchanged", "run lpc8xx info again");
  chipSession s(o, open);
  chipLink& c = s.link();
  const partFacts& f = s.facts();
  command(c, "K");
  const uint32_t major = answerNumber(c, "boot code version for \"K\"");
  // Both numbers of the K answer, like the four of N below, must be taken before the next command,
  // or they would be read as its answer.
  const uint32_t minor = answerNumber(c, "boot code version for \"K\"");
  command(c, "N");
  uint32_t uid[4] = {};
  for (uint32_t& w : uid) w = answerNumber(c, "unique id for \"N\"");
  const protection crp = protectionOf(c);
  const bool readable = crp.readable;
  // Stays empty when the protection forbids the check; atResetText() relies on that.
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
  // Printed in one go at the end, as atResetText() still talks to the chip: a failure there leaves
  // no half report on stdout.
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
