#pragma once

// A load onto flash that may already hold most of the image: only the sectors that differ
// are erased and written.

#include "base/progress.h"
#include "image/formats.h"
#include "isp/fast.h"

// For each sector the image's data covers, stages the image's part of it and has the chip
// compare it with the flash; a sector that matches is left alone (verified by that
// compare), one that differs is erased and written. Once one differs, sector 0 (when the
// image holds the vector table) is erased before it and written last, its vector table
// last of all, so a cut anywhere leaves a chip that stays in ISP mode at reset; sector 0 is
// compared last, as its data goes out once either way. Where the chip shows its boot ROM at
// 0-63, sector 0 is always written. Same preconditions as fastLoad.
loaded reflashLoad(chipLink& c, const flashImage& image, const partFacts& facts, loadCheck check,
                   progressLine& progress, loadMark* mark = nullptr);
