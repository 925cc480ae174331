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

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int readCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  const std::string& name = o.args.at(0);
  const failureScene scene("the flash is unchanged, " + name + " was not written",
                           "run lpc8xx read again");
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
