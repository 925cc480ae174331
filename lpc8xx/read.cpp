/*
 * Copies the chip's flash, from address 0, into a file whose name picks the format. The order
 * matters: the output is opened first, then the chip session, and the file is committed last. The
 * bytes are gathered whole in memory and encoded only at the end, so a fatal failure on the way
 * never reaches the commit.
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
#include "image/hexwrite.h"
#include "isp/fast.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/files.h"
#include "lpc8xx/session.h"

namespace {

// The file's bytes in the format its name asks for.
std::vector<uint8_t> encoded(const std::vector<uint8_t>& data, dumpFormat f) {
  if (f == dumpFormat::raw) return data;
  const std::string text = f == dumpFormat::intelHex ? intelHex(data, 0) : sRecords(data, 0);
  return std::vector<uint8_t>(text.begin(), text.end());
}

const char* formatText(dumpFormat f) {
  switch (f) {
  case dumpFormat::intelHex: return "Intel HEX";
  case dumpFormat::srec: return "S-records";
  case dumpFormat::raw:
  case dumpFormat::none: break;
  }
  return "raw binary";
}

}  // namespace

// Needs the file name in args: at(0) throws when there is none.
int readCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  const std::string& name = o.args.at(0);
  const dumpFormat format = dumpFormatFor(name);
  // The file is made before the chip is asked anything: a path that cannot be written
  // fails at once, and the old file stays whole until the new one is complete.
  fileReplacement out;
  std::string err;
  if (!out.open(name, err)) fatal(err + ": nothing was read");
  const failureScene scene("the flash is unchanged, " + name + " was not written",
                           "run lpc8xx read again");
  chipSession s(o, open);
  const uint32_t flashSize = s.facts().flashSize;
  if (o.size && *o.size > flashSize) {
    fatalf("--size %zu is more than the %u-byte flash of %s: nothing was read", *o.size,
           static_cast<unsigned>(flashSize), s.facts().describe().c_str());
  }
  // Without --size the whole flash is read; the check above keeps the cast from cutting off a
  // larger number.
  const auto size = static_cast<uint32_t>(o.size.value_or(flashSize));
  std::vector<uint8_t> data;
  {
    // The progress line goes out of scope with this block, before anything below is logged.
    progressLine progress(progressLine::onTerminal() && !o.quiet && !o.verbose);
    progress.phase("read", size);
    // Reads whole 4-byte words, rounding up: a size of 10 reads 12 bytes, and the resize below
    // drops the last 2.
    data = readFlash(s.link(), 0, (size + 3) / 4 * 4, progress);
  }
  data.resize(size);
  if (bootRomVectors(data)) {
    logLine(
        "warning: flash 0x00-0x3F shows the boot ROM's vector table (this part maps it there in "
        "ISP mode): the file holds what the chip showed, not the program's first 64 bytes");
  }
  if (!out.commit(encoded(data, format), err)) fatal(err);
  logLinef("read %u bytes into %s (%s), %.1f s", static_cast<unsigned>(size), name.c_str(),
           formatText(format), secondsSince(start));
  return 0;
}
