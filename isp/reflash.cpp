#include "isp/reflash.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/strfmt.h"

namespace {

// One load in progress.
struct reflashRun {
  chipLink& c;
  const flashImage& image;
  loadCheck check;
  progressLine& progress;
  loadMark* mark;
  bool vectorsFirst = false;  // sector 0 holds the vector table: erased first, written last
  bool zeroErased = false;
  std::vector<uint32_t> erased;
  std::vector<uint32_t> unchanged;
  loaded done;
};

bool allErased(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

std::vector<sectorRun> runsOf(std::vector<uint32_t> sectors) {
  std::sort(sectors.begin(), sectors.end());
  std::vector<sectorRun> runs;
  for (const uint32_t s : sectors) {
    if (!runs.empty() && runs.back().last + 1 == s) {
      runs.back().last = s;
    } else {
      runs.push_back({s, s});
    }
  }
  return runs;
}

// The blocks of sector s that hold part of the image's range; in sector 0 the block at 0
// (the vector table) comes last.
std::vector<flashBlock> sectorBlocks(const flashImage& image, uint32_t s, uint32_t size) {
  std::vector<flashBlock> out;
  const uint64_t end = uint64_t{image.base} + image.bytes.size();
  for (uint32_t a = s * flashSectorSize; a < (s + 1) * flashSectorSize; a += size) {
    if (a + size > image.base && a < end) out.push_back({a, size});
  }
  return vectorsLast(out);
}

void erase(reflashRun& r, uint32_t s) {
  r.mark->erasing = true;
  eraseSectors(r.c, s, s);
  r.erased.push_back(s);
  // From here a failure's line says what the flash holds as an interrupted run's does.
  failureStateNow(cutFlash(*r.mark));
}

// Sector 0 goes before any other: from then on the chip stays in ISP mode at reset until
// the vector table is written, last of all.
void eraseZeroFirst(reflashRun& r) {
  if (!r.vectorsFirst || r.zeroErased) return;
  erase(r, 0);
  r.zeroErased = true;
}

// Stages block b and has the chip compare it with the flash: true when they differ.
bool stagedDiffers(reflashRun& r, const flashBlock& b) {
  r.mark->dataOwed = true;
  const wordRange w = imageWords(r.image, b);
  // The compare goes right behind the data: no turn is spent between them.
  const std::string compare = strfmt("M %u %u %u", static_cast<unsigned>(w.from),
                                     static_cast<unsigned>(stagingAddr + (w.from - b.addr)),
                                     static_cast<unsigned>(w.to - w.from));
  const ispStatus st =
      *writeRamThen(r.c, stagingAddr, imageBytes(r.image, b.addr, b.size), compare);
  r.mark->dataOwed = false;
  r.done.bytesSent += b.size;
  if (st.ok()) return false;
  if (!st.is(compareError)) refused(compare, st);
  answerNumber(r.c, "offset of the first difference after \"" + compare + "\"");
  return true;
}

// Writes block b into erased flash, from the staged copy when it is still there; a block of
// 0xFF is what the erase left.
void writeErased(reflashRun& r, const flashBlock& b, bool staged) {
  if (allErased(imageBytes(r.image, b.addr, b.size))) return;
  if (!staged) {
    writeBlock(r.c, r.image, b, r.check, r.done, *r.mark);
    return;
  }
  command(r.c, prepareLine(b.addr, b.size));
  copyChecked(r.c, r.image, b, r.check, r.done);
}

// With the read-back check: reads flash lo..hi-1, where the image covers it, and compares.
void readBackPart(reflashRun& r, uint32_t lo, uint32_t hi) {
  if (r.check != loadCheck::readBack) return;
  const uint64_t imageEnd = uint64_t{r.image.base} + r.image.bytes.size();
  const uint32_t from = std::max(r.image.base, lo);
  const auto to = static_cast<uint32_t>(std::min<uint64_t>(imageEnd, hi));
  if (from < to) readBackRange(r.c, r.image, from, to, r.done, r.progress);
}

// Erases sector s and writes its blocks: k first (still staged, when k is given), then the
// ones after it, then those compared before it; the vector table's block last.
void rewriteSector(reflashRun& r, uint32_t s, const std::vector<flashBlock>& blocks, size_t k) {
  eraseZeroFirst(r);
  if (!(s == 0 && r.zeroErased)) erase(r, s);
  const bool vectorsAtEnd = !blocks.empty() && blocks.back().addr == 0;
  std::vector<size_t> order;
  for (size_t i = 0; i < blocks.size(); ++i) order.push_back((k + i) % blocks.size());
  if (vectorsAtEnd) {
    order.erase(std::find(order.begin(), order.end(), blocks.size() - 1));
    order.push_back(blocks.size() - 1);
  }
  // With a read-back check, everything else is read back before the vector table goes in.
  const size_t early = vectorsAtEnd ? order.size() - 1 : order.size();
  for (size_t i = 0; i < early; ++i) {
    writeErased(r, blocks[order[i]], i == 0 && order[i] == k && k < blocks.size());
  }
  const uint32_t vectorsEnd = vectorsAtEnd ? blocks.back().size : 0;
  readBackPart(r, std::max(s * flashSectorSize, vectorsEnd), (s + 1) * flashSectorSize);
  if (!vectorsAtEnd) return;
  const vectorsBeingChecked last(r.c);
  writeErased(r, blocks.back(), false);
  readBackPart(r, 0, vectorsEnd);
}

// Compares sector s block by block; at the first difference it is rewritten.
void loadSector(reflashRun& r, uint32_t s, uint32_t blockSize) {
  const std::vector<flashBlock> blocks = sectorBlocks(r.image, s, blockSize);
  if (s == 0 && r.zeroErased) {
    rewriteSector(r, s, blocks, blocks.size());
    return;
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (stagedDiffers(r, blocks[k])) {
      rewriteSector(r, s, blocks, k);
      return;
    }
  }
  r.unchanged.push_back(s);
}

// What the chip shows at 0-63 is its boot ROM, not the flash, which M cannot see there.
bool bootRomShown(chipLink& c, const flashImage& image) {
  return bootRomVectors(readMemory(c, 0, 8)) && !bootRomVectors(imageBytes(image, 0, 8));
}

// The sectors the image's data covers, in the order they are compared: sector 0 last when
// it holds the vector table.
std::vector<uint32_t> sectorOrder(const flashImage& image, bool vectorsFirst) {
  std::vector<uint32_t> out;
  for (const sectorRun& run : dataSectors(image)) {
    for (uint32_t s = run.first; s <= run.last; ++s) out.push_back(s);
  }
  if (vectorsFirst && !out.empty() && out.front() == 0) {
    out.erase(out.begin());
    out.push_back(0);
  }
  return out;
}

}  // namespace

loaded reflashLoad(chipLink& c, const flashImage& image, const partFacts& facts, loadCheck check,
                   progressLine& progress, loadMark* mark) {
  const uint32_t blockSize = stagingBlock(facts.ramSize);
  const std::vector<flashBlock> plan = planBlocks(image, blockSize);
  loadMark own;  // followed here when the caller does not
  loadMark& m = mark != nullptr ? *mark : own;
  reflashRun r{c, image, check, progress, &m, false, false, {}, {}, {}};
  r.vectorsFirst = !plan.empty() && plan.front().addr == 0;
  m.vectorsLast = r.vectorsFirst;
  if (check == loadCheck::echoAndCompare && !c.echo) setEcho(c, true);
  if (check != loadCheck::echoAndCompare && c.echo) setEcho(c, false);
  if (r.vectorsFirst && bootRomShown(c, image)) eraseZeroFirst(r);
  const std::vector<uint32_t> order = sectorOrder(image, r.vectorsFirst);
  const auto total = static_cast<size_t>(order.size()) * flashSectorSize;
  progress.phase("load", total);
  for (size_t i = 0; i < order.size(); ++i) {
    loadSector(r, order[i], blockSize);
    if (check == loadCheck::readBack) progress.phase("load", total);
    progress.update((i + 1) * flashSectorSize);
  }
  r.done.erased = runsOf(r.erased);
  r.done.unchanged = runsOf(r.unchanged);
  r.done.verified = check != loadCheck::none || r.erased.empty();
  return r.done;
}
