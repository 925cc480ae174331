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
#include "isp/reflash.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/session.h"
#include "lpc8xx/station.h"
#include "lpc8xx/term.h"

namespace {

// Far above any LPC8xx flash, yet small enough that /dev/zero ends the run at once.
constexpr size_t maxFileBytes = size_t{16} << 20;

// A file judged to be raw bytes must be a program for the family: a HEX file with one odd
// byte, a compressed file or noise never goes to the chip as code.
void checkRawProgram(const std::vector<uint8_t>& file, const std::string& name) {
  const std::string why = notRawProgram(file, familyFlashSize(), familyRamSize());
  if (why.empty()) return;
  fatalf(
      "%s: %s: nothing was sent to the chip; %s, or --raw writes the file's bytes from 0 all the "
      "same",
      name.c_str(), why.c_str(),
      why.find("compressed") != std::string::npos
          ? "unpack it and load what it holds"
          : "load the program your build makes (its .elf, .hex or .bin)");
}

// placed: the bytes go away from 0 (--addr), where no vector table is looked for.
flashImage readImageFile(const std::string& name, std::vector<uint8_t>& file, bool raw,
                         bool placed) {
  std::string err;
  if (!readFile(name, maxFileBytes, file, err)) fatal(err);
  flashImage img;
  if (raw) {
    if (file.size() > largestFlash()) {
      fatalf("%s: %zu bytes, more than the %u-byte flash of the largest part holds", name.c_str(),
             file.size(), static_cast<unsigned>(largestFlash()));
    }
    img = flashImage{"raw binary", 0, file, {{0, static_cast<uint32_t>(file.size()), "file"}}};
  } else {
    if (!readImage(file, name, largestFlash(), img, err)) fatal(err);
    if (!placed && lookAt(file, name).format == imageFormat::raw) checkRawProgram(file, name);
  }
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

// A raw program whose vector table is not for this part (a stack in RAM it does not have):
// refused before anything is erased.
void checkPartVectors(const flashImage& img, const std::string& name, const partFacts& facts) {
  const std::string why = vectorTableFault(img.bytes, facts.flashSize, facts.ramSize);
  if (why.empty()) return;
  fatalf(
      "%s: its vector table is not for %s (%u KB flash, %u KB RAM): %s; nothing was erased or "
      "written: build it for this part",
      name.c_str(), facts.describe().c_str(), static_cast<unsigned>(facts.flashSize / 1024),
      static_cast<unsigned>(facts.ramSize / 1024), why.c_str());
}

// The first address of 0x00-0x1F the image's data leaves out, or none.
std::optional<uint32_t> tableGap(const flashImage& img) {
  uint32_t reached = 0;
  for (const imageSegment& seg : img.segments) {
    if (seg.addr > reached) break;
    reached = std::max(reached, seg.addr + seg.size);
  }
  if (reached >= checksumAddr + 4) return std::nullopt;
  return reached;
}

// Data in sector 0 means sector 0 is erased, and with it the vector table there: an image
// that does not hold a whole new one leaves a chip that will not start.
void checkVectorTable(const flashImage& img, bool keep) {
  if (img.segments.empty() || img.segments.front().addr >= flashSectorSize) return;
  const std::optional<uint32_t> gap = tableGap(img);
  if (!gap) return;
  const std::string what = strfmt(
      "the image writes into sector 0 but does not hold the whole vector table (0x00-0x1F; "
      "nothing at 0x%02x): erasing sector 0 removes the table the chip has, so it would not "
      "start at reset",
      static_cast<unsigned>(*gap));
  if (!keep) {
    fatal(what +
          "; nothing was written: put the vector table into the image (or --keep-checksum writes "
          "it all the same)");
  }
  logLine("warning: " + what + "; written as --keep-checksum asks");
}

// Sets the vector table checksum in the image where the image covers it, saying what it
// was; true when it changed it (the summary then says it was written).
bool fixChecksum(flashImage& img, bool keep) {
  if (img.base != 0 || !covers(img, 0, checksumAddr + 4)) return false;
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
  const std::string& name = o.args.at(0);
  const bool placed = o.addr.has_value() && *o.addr != 0;
  flashImage img = readImageFile(name, file, o.raw, placed);
  placeAt(img, o.addr, name);
  checkCrp(img, o.allowCrp);
  // Data written with --raw is left as it is when it is no program: its word at 0x1C is
  // data too.
  const bool data = o.raw && img.base == 0 &&
                    !vectorTableFault(img.bytes, familyFlashSize(), familyRamSize()).empty();
  bool set = false;
  if (data) {
    logLine(
        "writing the file as data (--raw): it holds no vector table, so its word at 0x1C is "
        "written as it is and the chip will not start it at reset");
  } else {
    checkVectorTable(img, o.keepChecksum);
    set = fixChecksum(img, o.keepChecksum);
  }
  if (fileOut != nullptr) *fileOut = std::move(file);
  if (checksumSet != nullptr) *checksumSet = set;
  return img;
}

loaded loadBoard(chipSession& s, const flashImage& img, const lpc8xxOptions& o,
                 progressLine& progress, loadMark* mark) {
  checkFits(img, s.facts());
  if (!o.raw && img.format == "raw binary" && img.base == 0) {
    checkPartVectors(img, o.args.at(0), s.facts());
  }
  unlock(s.link());
  const loadCheck check = o.verify == verifyMode::echo   ? loadCheck::echoAndCompare
                          : o.verify == verifyMode::read ? loadCheck::readBack
                                                         : loadCheck::none;
  if (o.full) return fastLoad(s.link(), img, s.facts(), check, progress, mark);
  return reflashLoad(s.link(), img, s.facts(), check, progress, mark);
}

std::string loadedText(const flashImage& img, const loaded& r, verifyMode verify, double seconds,
                       bool checksumSet) {
  if (!r.unchanged.empty() && r.erased.empty()) {
    return strfmt("the flash already holds the image: %s unchanged (the chip's compare), %.1f s",
                  sectorsText(r.unchanged).c_str(), seconds);
  }
  const std::string withChecksum = checksumSet
                                       ? strfmt(" with the vector table checksum 0x%08x at 0x1C",
                                                static_cast<unsigned>(checksumWord(img.bytes)))
                                       : "";
  if (!r.unchanged.empty()) {
    return strfmt("%s unchanged, %s written, %zu bytes in %zu block%s%s, %s, %.1f s",
                  sectorsText(r.unchanged).c_str(), sectorsText(r.erased).c_str(), r.bytesSent,
                  r.blocks, r.blocks == 1 ? "" : "s", withChecksum.c_str(),
                  verifiedText(r, verify).c_str(), seconds);
  }
  return strfmt("wrote %zu bytes in %zu block%s%s, erased %s, %s, %.1f s", dataBytes(img),
                r.blocks, r.blocks == 1 ? "" : "s", withChecksum.c_str(),
                sectorsText(r.erased).c_str(), verifiedText(r, verify).c_str(), seconds);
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
    r = loadBoard(s, img, o, progress, &mark);
  } catch (fatalExit& e) {
    if (e.signal != 0) e.leftWaiting = cutState(mark, s.facts().known);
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
