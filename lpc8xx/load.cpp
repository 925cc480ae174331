#include "lpc8xx/load.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/progress.h"
#include "base/readfile.h"
#include "base/strfmt.h"
#include "image/formats.h"
#include "image/image.h"
#include "image/parts.h"
#include "isp/fast.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/session.h"
#include "lpc8xx/station.h"
#include "lpc8xx/term.h"

namespace {

// Far above any LPC8xx flash, yet small enough that /dev/zero ends the run at once.
constexpr size_t maxFileBytes = size_t{16} << 20;

flashImage readImageFile(const std::string& name, std::vector<uint8_t>& file) {
  std::string err;
  if (!readFile(name, maxFileBytes, file, err)) fatal(err);
  flashImage img;
  if (!readImage(file, name, largestFlash(), img, err)) fatal(err);
  if (img.bytes.empty()) fatal(name + ": the file holds no data: nothing to write");
  return img;
}

// --addr: a raw binary goes where the user says; the other formats say it themselves.
void placeAt(flashImage& img, const std::optional<uint32_t>& addr, const std::string& name) {
  if (!addr) return;
  if (img.format != "raw binary") {
    fatal(name + " is an " + img.format +
          " file, which carries its own addresses: --addr is for a raw binary");
  }
  img.base = *addr;
  for (imageSegment& seg : img.segments) seg.addr += *addr;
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

}  // namespace

flashImage loadImage(const lpc8xxOptions& o, std::vector<uint8_t>* fileOut) {
  std::vector<uint8_t> file;
  const std::string& name = o.args.at(0);
  flashImage img = readImageFile(name, file);
  placeAt(img, o.addr, name);
  fixChecksum(img, o.keepChecksum);
  checkCrp(img, o.allowCrp);
  if (fileOut != nullptr) *fileOut = std::move(file);
  return img;
}

loaded loadBoard(chipSession& s, const flashImage& img, verifyMode verify, progressLine& progress,
                 loadMark* mark) {
  checkFits(img, s.facts());
  unlock(s.link());
  const loadCheck check = verify == verifyMode::echo   ? loadCheck::echoAndCompare
                          : verify == verifyMode::read ? loadCheck::readBack
                                                       : loadCheck::none;
  return fastLoad(s.link(), img, s.facts(), check, progress, mark);
}

std::string loadedText(const flashImage& img, const loaded& r, verifyMode verify, double seconds) {
  return strfmt("wrote %zu bytes in %zu block%s, erased %s, %s, %.1f s", img.bytes.size(), r.blocks,
                r.blocks == 1 ? "" : "s", sectorsText(r.firstSector, r.lastSector).c_str(),
                verifiedText(r, verify).c_str(), seconds);
}

void startLoaded(chipSession& s, const flashImage& img, const loaded& r, goMode how) {
  std::optional<std::vector<uint8_t>> table;
  if (img.base == 0 && img.bytes.size() >= 8) table = imageBytes(img, 0, 32);
  startProgram(s, table, how, r.verified ? "the image is written and verified" : "the image is written");
}

int loadCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  if (stationWanted(o)) return stationCommand(o);
  const flashImage img = loadImage(o);
  chipSession s(o, open);
  loaded r;
  loadMark mark;
  try {
    progressLine progress(progressLine::onTerminal() && !o.quiet && !o.verbose);
    r = loadBoard(s, img, o.verify, progress, &mark);
  } catch (fatalExit& e) {
    if (e.signal != 0) e.leftWaiting = cutState(mark);
    throw;
  }
  logLine(loadedText(img, r, o.verify, secondsSince(start)));
  if (!o.go) return 0;
  if (!o.term) {
    startLoaded(s, img, r, o.goHow);
    return 0;
  }
  // The port stays open from the start on, at the program's rate, so that nothing the
  // program sends is lost: a reset starts it at that rate already; after G the boot ROM
  // still answers at the load's.
  if (s.wiring().reset) programRate(s.port(), o);
  startLoaded(s, img, r, o.goHow);
  programRate(s.port(), o);
  return runTerminal(s.port(), s.link().t.takeUnread(), o);
}
