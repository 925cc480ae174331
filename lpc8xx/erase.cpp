/*
 * Erases a range of flash sectors, or the whole flash when no range is given, then blank-checks
 * what it erased. The options give the range and the session gives the chip's real sector count. A
 * range that runs past the end stops the run before the chip is unlocked.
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
#include "isp/fast.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/session.h"

int eraseCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  uint32_t first = 0;
  uint32_t last = 0;
  const bool all = o.args.empty();
  // The command line was checked: a range of the family's sectors.
  if (!all) parseSectorRange(o.args[0], first, last);
  const failureScene scene("nothing was erased", "run lpc8xx erase again");
  chipSession s(o, open);
  const uint32_t count = s.facts().sectors();
  // The whole range is known only now that the session has the chip's facts: with 16 sectors, last
  // becomes 15. The test below lets 15 through and stops 16.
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
  // Looked at before nb: a refused check says nothing about the flash, so nb is no result here.
  // The erase itself went through, hence status 0.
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
