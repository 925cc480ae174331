/*
 * Starts the program already in flash, by a hardware reset where the wiring has one, otherwise
 * through an ISP session. The check mode takes the session even when a reset line is wired.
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
#include "image/parts.h"
#include "link/reset.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/session.h"

int goCommand(const lpc8xxOptions& o, const portOpener& open) {
  if (o.wiring.reset && o.goHow != goMode::check) {
    // A reset needs no dialogue: open the port only to drive the lines.
    target t = open();
    std::string err;
    if (!resetToRun(*t.p, o.wiring, err)) linesFailed(err);
    logLinef("reset the chip with its ISP pin released (%s): it starts the program in its flash",
             ispPinText(nullptr));
    return 0;
  }
  const failureScene scene("the flash is unchanged", "run lpc8xx go again");
  chipSession s(o, open);
  // No image was loaded in this run, so there is no vector table to hand over, unlike after a
  // load.
  startProgram(s, std::nullopt, o.goHow, "");
  return 0;
}
