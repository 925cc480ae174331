#include "lpc8xx/load.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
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

// Sets the vector table checksum in the image where the image covers it, saying what it
// was; true when it changed it (the summary then says it was written).
bool fixChecksum(flashImage& img, bool keep) {
  if (img.base != 0 || img.bytes.size() < checksumAddr + 4) return false;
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
    return false;
  }
  if (old == right) return false;
  for (uint32_t i = 0; i < 4; ++i)
    img.bytes[checksumAddr + i] = static_cast<uint8_t>(right >> (8 * i));
  logLinef("vector table checksum at 0x1C: 0x%08x in the file, 0x%08x set in the image",
           static_cast<unsigned>(old), static_cast<unsigned>(right));
  return true;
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
          : "NO_ISP stops the chip from entering ISP mode by its ISP pin: only a blank flash lets "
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

flashImage loadImage(const lpc8xxOptions& o, std::vector<uint8_t>* fileOut, bool* checksumSet) {
  std::vector<uint8_t> file;
  flashImage img = readImageFile(o.args.at(0), file);
  const bool set = fixChecksum(img, o.keepChecksum);
  checkCrp(img, o.allowCrp);
  if (fileOut != nullptr) *fileOut = std::move(file);
  if (checksumSet != nullptr) *checksumSet = set;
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

std::string loadedText(const flashImage& img, const loaded& r, verifyMode verify, double seconds,
                       bool checksumSet) {
  const std::string withChecksum = checksumSet
                                       ? strfmt(" with the vector table checksum 0x%08x at 0x1C",
                                                static_cast<unsigned>(checksumWord(img.bytes)))
                                       : "";
  return strfmt("wrote %zu bytes in %zu block%s%s, erased %s, %s, %.1f s", img.bytes.size(),
                r.blocks, r.blocks == 1 ? "" : "s", withChecksum.c_str(),
                sectorsText(r.firstSector, r.lastSector).c_str(), verifiedText(r, verify).c_str(),
                seconds);
}

std::string writtenText(const loaded& r) {
  return r.verified ? "the image is written and verified" : "the image is written";
}

void startLoaded(chipSession& s, const flashImage& img, const loaded& r, goMode how) {
  std::optional<std::vector<uint8_t>> table;
  if (img.base == 0 && img.bytes.size() >= 8) table = imageBytes(img, 0, 32);
  failureStateNow(writtenText(r));
  startProgram(s, table, how, writtenText(r));
}

int loadCommand(const lpc8xxOptions& o, const portOpener& open, clockType::time_point start) {
  if (stationWanted(o)) return stationCommand(o);
  bool checksumSet = false;
  const flashImage img = loadImage(o, nullptr, &checksumSet);
  failureScene scene("nothing was erased or written", "run lpc8xx load again");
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
  logLine(loadedText(img, r, o.verify, secondsSince(start), checksumSet));
  if (!o.go) {
    logLinef(
        "the chip waits in ISP mode: reset it with %s released to start the program, or "
        "load with --go",
        ispPinText(s.facts().known));
    return 0;
  }
  scene.now(writtenText(r), "run lpc8xx go");
  startLoaded(s, img, r, o.goHow);
  return 0;
}
