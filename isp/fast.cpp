#include "isp/fast.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "base/strfmt.h"

namespace {

// What each copy C may move, largest first.
constexpr uint32_t copySizes[] = {1024, 512, 256, 128, 64};

// The boot ROM's area in the address map, where its vectors point.
constexpr uint32_t bootRomBase = 0x1FFF0000;
constexpr uint32_t bootRomEnd = 0x1FFFFFFF;

// A sector erase takes about 100 ms (data sheet, typical); a wait for E allows that much
// per sector on top of the usual answer time.
constexpr int eraseMsPerSector = 100;

// The documented unlock code of the LPC8xx boot ROM.
constexpr const char* unlockLine = "U 23130";

// Reads in blocks of this many bytes: a progress step, and a read that fails says where.
constexpr uint32_t readBlock = 1024;

uint32_t wordAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string lineOf(const char* format, uint32_t a, uint32_t b) {
  return strfmt(format, static_cast<unsigned>(a), static_cast<unsigned>(b));
}

// Raises the wait for one answer, and puts it back on the way out.
class longerWait {
 public:
  longerWait(target& t, int extraMs) : t_(t), before_(t.answerTimeoutMs) {
    t_.answerTimeoutMs += extraMs;
  }
  ~longerWait() { t_.answerTimeoutMs = before_; }
  longerWait(const longerWait&) = delete;
  longerWait& operator=(const longerWait&) = delete;

 private:
  target& t_;
  int before_;
};

// The sector holding addr.
uint32_t sectorOf(uint32_t addr) { return addr / flashSectorSize; }

bool allErased(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// Splits flash lo..hi (multiples of 64, inside one sector) into copies.
void splitRange(uint32_t lo, uint32_t hi, uint32_t maxBlock, std::vector<flashBlock>& out) {
  const uint32_t sectorEnd = (sectorOf(lo) + 1) * flashSectorSize;
  while (lo < hi) {
    // The smallest count that takes the rest in one copy, when it stays inside the sector
    // (the 0xFF it adds is what the erase left there); else the largest that fits.
    uint32_t size = 0;
    for (const uint32_t s : copySizes) {
      if (s <= maxBlock && s >= hi - lo && lo + s <= sectorEnd) size = s;
    }
    if (size == 0) {
      for (const uint32_t s : copySizes) {
        if (s <= maxBlock && s <= hi - lo) {
          size = s;
          break;
        }
      }
    }
    out.push_back({lo, size});
    lo += size;
  }
}

}  // namespace

std::string partFacts::describe() const {
  if (known != nullptr) {
    return strfmt("%s (part id 0x%08x)", known->fullName, static_cast<unsigned>(id));
  }
  return strfmt("an unknown part (id 0x%08x)", static_cast<unsigned>(id));
}

partFacts factsFor(uint32_t id) {
  partFacts f;
  f.id = id;
  f.known = partById(id);
  f.flashSize = f.known != nullptr ? f.known->flashSize : parts[0].flashSize;
  f.ramSize = f.known != nullptr ? f.known->ramSize : parts[0].ramSize;
  return f;
}

uint32_t stagingBlock(uint32_t ramSize) {
  const uint32_t room = ramStart + ramSize > stagingAddr ? ramStart + ramSize - stagingAddr : 0;
  for (const uint32_t s : copySizes) {
    if (s <= room) return s;
  }
  return 0;
}

std::vector<uint8_t> imageBytes(const flashImage& image, uint32_t addr, uint32_t n) {
  std::vector<uint8_t> out(n, 0xFF);
  const uint64_t end = uint64_t{image.base} + image.bytes.size();
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t a = uint64_t{addr} + i;
    if (a >= image.base && a < end) out[i] = image.bytes[a - image.base];
  }
  return out;
}

uint32_t firstSector(const flashImage& image) { return sectorOf(image.base); }

uint32_t lastSector(const flashImage& image) {
  const auto size = static_cast<uint32_t>(image.bytes.size());
  return sectorOf(image.base + (size > 0 ? size - 1 : 0));
}

std::vector<sectorRun> dataSectors(const flashImage& image) {
  std::vector<sectorRun> runs;
  const auto add = [&runs](uint32_t addr, uint32_t size) {
    if (size == 0) return;
    const uint32_t first = sectorOf(addr);
    const uint32_t last = sectorOf(addr + size - 1);
    if (!runs.empty() && first <= runs.back().last + 1) {
      runs.back().last = std::max(runs.back().last, last);
    } else {
      runs.push_back({first, last});
    }
  };
  if (image.segments.empty()) add(image.base, static_cast<uint32_t>(image.bytes.size()));
  for (const imageSegment& seg : image.segments) add(seg.addr, seg.size);
  return runs;
}

size_t dataBytes(const flashImage& image) {
  if (image.segments.empty()) return image.bytes.size();
  size_t n = 0;
  for (const imageSegment& seg : image.segments) n += seg.size;
  return n;
}

std::vector<flashBlock> planBlocks(const flashImage& image, uint32_t maxBlock) {
  std::vector<flashBlock> out;
  if (image.bytes.empty() || maxBlock < flashPageSize) return out;
  const uint32_t end = image.base + static_cast<uint32_t>(image.bytes.size());
  for (uint32_t s = firstSector(image); s <= lastSector(image); ++s) {
    // The pages of this sector that hold anything but 0xFF, first to last.
    uint32_t lo = std::max(s * flashSectorSize, image.base / flashPageSize * flashPageSize);
    uint32_t hi = std::min((s + 1) * flashSectorSize,
                           (end + flashPageSize - 1) / flashPageSize * flashPageSize);
    while (lo < hi && allErased(imageBytes(image, lo, flashPageSize))) lo += flashPageSize;
    while (hi > lo && allErased(imageBytes(image, hi - flashPageSize, flashPageSize))) {
      hi -= flashPageSize;
    }
    std::vector<flashBlock> blocks;
    splitRange(lo, hi, maxBlock, blocks);
    for (const flashBlock& b : blocks) {
      if (!allErased(imageBytes(image, b.addr, b.size))) out.push_back(b);
    }
  }
  return out;
}

bool bootRomVectors(const std::vector<uint8_t>& table) {
  if (table.size() < 8) return false;
  const uint32_t reset = wordAt(table.data() + 4);
  return (reset & 1) != 0 && reset >= bootRomBase && reset <= bootRomEnd;
}

ispStatus exchange(chipLink& c, const std::string& line) {
  c.t.sendln(line);
  return parseIspStatus(c.t.waitln(lineIs::number(), "status line for \"" + line + "\""));
}

void refused(const std::string& line, const ispStatus& st) {
  if (st.is(crpEnabled)) {
    fatalf(
        "\"%s\" refused by the chip: %s: the flash is code-read protected (CRP1 or CRP2 at "
        "0x2FC), which forbids it; erasing all sectors (lpc8xx erase) removes the protection "
        "together with the program",
        line.c_str(), st.text().c_str());
  }
  failed(failKind::refused,
         strfmt("\"%s\" refused by the chip: %s", line.c_str(), st.text().c_str()));
}

void command(chipLink& c, const std::string& line) {
  const ispStatus st = exchange(c, line);
  if (!st.ok()) refused(line, st);
}

uint32_t answerNumber(chipLink& c, const std::string& what) {
  const std::string n = c.t.waitln(lineIs::number(), what);
  const ispStatus v = parseIspStatus(n);
  if (!v.fits || v.code > UINT32_MAX)
    failed(failKind::garbled, strfmt("%s: \"%s\" is no 32-bit number", what.c_str(), n.c_str()));
  return static_cast<uint32_t>(v.code);
}

uint32_t readPartId(chipLink& c) {
  command(c, "J");
  uint32_t id = answerNumber(c, "part id for \"J\"");
  // No part has id 0: a "0" here is a status line that came twice (a stray), and the id
  // is still to come. A few strays at most, each waited for as long as an answer.
  for (int strays = 0; id == 0 && strays < 3; ++strays) {
    const std::optional<std::string> next = c.t.tryWaitln(lineIs::number(), c.t.answerTimeoutMs);
    if (!next) break;
    const ispStatus v = parseIspStatus(*next);
    if (!v.fits || v.code > UINT32_MAX) {
      fatalf("part id for \"J\": \"%s\" is no 32-bit number", next->c_str());
    }
    id = static_cast<uint32_t>(v.code);
  }
  return id;
}

void unlock(chipLink& c) { command(c, unlockLine); }

void setEcho(chipLink& c, bool on) {
  command(c, on ? "A 1" : "A 0");
  c.echo = on;
}

void eraseSectors(chipLink& c, uint32_t first, uint32_t last) {
  const std::string sectors = first == last ? strfmt("sector %u", static_cast<unsigned>(first))
                                            : strfmt("sectors %u-%u", static_cast<unsigned>(first),
                                                     static_cast<unsigned>(last));
  command(c, lineOf("P %u %u", first, last));
  const longerWait wait(c.t, eraseMsPerSector * static_cast<int>(last - first + 1));
  failureStateNow(sectors + " may be partly erased, nothing written");
  command(c, lineOf("E %u %u", first, last));
  failureStateNow(sectors + " erased, nothing written");
}

std::optional<notBlank> blankCheck(chipLink& c, uint32_t first, uint32_t last, bool* protectedOut) {
  const std::string line = lineOf("I %u %u", first, last);
  const ispStatus st = exchange(c, line);
  if (st.ok()) return std::nullopt;
  if (protectedOut != nullptr && st.is(crpEnabled)) {
    *protectedOut = true;
    return std::nullopt;
  }
  if (!st.is(sectorNotBlank)) refused(line, st);
  notBlank nb;
  nb.addr = answerNumber(c, "offset after \"" + line + "\"");
  nb.word = answerNumber(c, "contents after \"" + line + "\"");
  return nb;
}

void writeRam(chipLink& c, uint32_t addr, const std::vector<uint8_t>& data,
              const std::string& then) {
  const std::optional<ispStatus> st = writeRamThen(c, addr, data, then);
  if (st && !st->ok()) refused(then, *st);
}

std::optional<ispStatus> writeRamThen(chipLink& c, uint32_t addr, const std::vector<uint8_t>& data,
                                      const std::string& then) {
  const std::string line = lineOf("W %u %u", addr, static_cast<uint32_t>(data.size()));
  command(c, line);
  c.t.send(data.data(), data.size());
  // Straight behind the data: the chip reads it as the next line whether or not its echo
  // of the data is still on the way, and no turn is spent waiting for that echo. (Not
  // through sendln: its drain would take the echo for bytes sent unasked.)
  if (!then.empty()) {
    transcriptLine("send: " + then + "<CR><LF>");
    c.t.send(then + "\r\n");
  }
  if (c.echo) {
    // Full duplex: the echo travels while the data still goes out, so checking it costs
    // no wire time, and it proves what the chip received.
    const std::vector<uint8_t> back = c.t.recv(
        data.size(), strfmt("echo of the %zu data bytes of \"%s\"", data.size(), line.c_str()));
    const auto diff = std::mismatch(data.begin(), data.end(), back.begin());
    if (diff.first != data.end()) {
      fatalf(
          "the chip received other bytes than were sent for \"%s\": byte %zu went out as "
          "0x%02x and came back as 0x%02x; the block was not copied to flash: check the "
          "wiring and try a lower rate (-b 9600)",
          line.c_str(), static_cast<size_t>(diff.first - data.begin()), *diff.first, *diff.second);
    }
  }
  if (then.empty()) return std::nullopt;
  return parseIspStatus(c.t.waitln(lineIs::number(), "status line for \"" + then + "\""));
}

std::string prepareLine(uint32_t dst, uint32_t n) {
  return lineOf("P %u %u", sectorOf(dst), sectorOf(dst + n - 1));
}

void copyPrepared(chipLink& c, uint32_t dst, uint32_t src, uint32_t n) {
  command(c, strfmt("C %u %u %u", static_cast<unsigned>(dst), static_cast<unsigned>(src),
                    static_cast<unsigned>(n)));
}

void copyToFlash(chipLink& c, uint32_t dst, uint32_t src, uint32_t n) {
  command(c, prepareLine(dst, n));
  copyPrepared(c, dst, src, n);
}

std::optional<uint32_t> compareMemory(chipLink& c, uint32_t a1, uint32_t a2, uint32_t n) {
  const std::string line = strfmt("M %u %u %u", static_cast<unsigned>(a1),
                                  static_cast<unsigned>(a2), static_cast<unsigned>(n));
  const ispStatus st = exchange(c, line);
  if (st.ok()) return std::nullopt;
  if (!st.is(compareError)) refused(line, st);
  return answerNumber(c, "offset of the first difference after \"" + line + "\"");
}

std::vector<uint8_t> readMemory(chipLink& c, uint32_t addr, uint32_t n) {
  const std::string line = lineOf("R %u %u", addr, n);
  command(c, line);
  return c.t.recv(n, strfmt("%u data bytes for \"%s\"", static_cast<unsigned>(n), line.c_str()));
}

void goTo(chipLink& c, uint32_t addr) { command(c, strfmt("G %u T", static_cast<unsigned>(addr))); }

namespace {

constexpr const char* notComparedAtZero =
    "0x00-0x3F (the chip shows its boot ROM there in ISP mode)";

// The chip whose vector table block is being checked (vectorsBeingChecked), per thread: a
// station loads several boards at once.
thread_local chipLink* vectorsChecked = nullptr;

// A failed check of the vector table's block takes sector 0 back to erased, and says so.
std::string eraseVectorsAgain() {
  chipLink* c = std::exchange(vectorsChecked, nullptr);
  if (c == nullptr) return "";
  eraseSectors(*c, 0, 0);
  return "; sector 0 was erased again, so the chip stays in ISP mode at reset";
}

[[noreturn]] void verifyFailed(uint32_t addr, const std::string& how) {
  const std::string state = eraseVectorsAgain();
  fatalf(
      "verify: flash 0x%08x does not hold the image's byte (%s)%s: load again; if it fails "
      "again the flash there may be worn out",
      static_cast<unsigned>(addr), how.c_str(), state.c_str());
}

// M compares words, so its offset is a word's: R reads that word back to name the byte.
[[noreturn]] void compareFailed(chipLink& c, const flashImage& image, uint32_t addr) {
  const uint32_t word = addr / 4 * 4;
  const std::vector<uint8_t> got = readMemory(c, word, 4);
  const std::vector<uint8_t> want = imageBytes(image, word, 4);
  for (uint32_t i = 0; i < 4; ++i) {
    if (got[i] == want[i]) continue;
    verifyFailed(word + i, strfmt("the chip's compare found the word at 0x%08x different; it "
                                  "reads 0x%02x, the image has 0x%02x",
                                  static_cast<unsigned>(word), got[i], want[i]));
  }
  const std::string state = eraseVectorsAgain();
  fatalf(
      "verify: the chip's compare found the word at 0x%08x different from the staged block, "
      "yet it reads back as the image%s: load again; if it fails again the flash there may be "
      "worn out",
      static_cast<unsigned>(word), state.c_str());
}

// M found a difference at `offset` into the block at flash 0. A part that shows its boot
// ROM at 0-63 in ISP mode makes M see that there: then the rest of the block is compared,
// and 0-63 is reported as not compared, never as verified.
void differenceAtZero(chipLink& c, const flashImage& image, const flashBlock& b, uint32_t offset,
                      loaded& done) {
  const std::vector<uint8_t> shown = readMemory(c, 0, 8);
  if (offset >= flashPageSize || !bootRomVectors(shown) ||
      bootRomVectors(imageBytes(image, 0, 8))) {
    compareFailed(c, image, b.addr + offset);
  }
  if (b.size > flashPageSize) {
    if (const auto d =
            compareMemory(c, flashPageSize, stagingAddr + flashPageSize, b.size - flashPageSize)) {
      compareFailed(c, image, flashPageSize + *d);
    }
  }
  done.notCompared = notComparedAtZero;
}

}  // namespace

vectorsBeingChecked::vectorsBeingChecked(chipLink& c) { vectorsChecked = &c; }
vectorsBeingChecked::~vectorsBeingChecked() { vectorsChecked = nullptr; }

void readBackRange(chipLink& c, const flashImage& image, uint32_t from, uint32_t to, loaded& done,
                   progressLine& progress) {
  const uint32_t lo = from / 4 * 4;
  const uint32_t hi = (to + 3) / 4 * 4;
  progress.phase("verify", hi - lo);
  const std::vector<uint8_t> flash = readFlash(c, lo, hi - lo, progress);
  const std::vector<uint8_t> want = imageBytes(image, lo, hi - lo);
  for (uint32_t i = from - lo; i < to - lo; ++i) {
    if (flash[i] == want[i]) continue;
    if (lo == 0 && i < flashPageSize && bootRomVectors(flash) &&
        !bootRomVectors(imageBytes(image, 0, 8))) {
      done.notCompared = notComparedAtZero;
      i = flashPageSize - 1;
      continue;
    }
    verifyFailed(lo + i, strfmt("it reads 0x%02x, the image has 0x%02x", flash[i], want[i]));
  }
}

namespace {

// Reads back what the image put into each run of erased sectors, from `skipBelow` up (the
// vector table's block, written later, is read then), and compares it on this side; the
// sectors between the runs were not touched.
void readBack(chipLink& c, const flashImage& image, const std::vector<sectorRun>& runs,
              uint32_t skipBelow, loaded& done, progressLine& progress) {
  const uint32_t end = image.base + static_cast<uint32_t>(image.bytes.size());
  for (const sectorRun& r : runs) {
    const uint32_t from = std::max({image.base, r.first * flashSectorSize, skipBelow});
    const uint32_t to = std::min(end, (r.last + 1) * flashSectorSize);
    if (from < to) readBackRange(c, image, from, to, done, progress);
  }
}

}  // namespace

std::vector<uint8_t> readFlash(chipLink& c, uint32_t addr, uint32_t n, progressLine& progress) {
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const auto got = static_cast<uint32_t>(out.size());
    const uint32_t count = std::min(readBlock, n - got);
    const std::vector<uint8_t> part = readMemory(c, addr + got, count);
    out.insert(out.end(), part.begin(), part.end());
    progress.update(out.size());
  }
  return out;
}

// Stages, copies and (with the default check) compares one block. From its copy on, a
// failure's line says what the flash holds as an interrupted run's does.
void writeBlock(chipLink& c, const flashImage& image, const flashBlock& b, loadCheck check,
                loaded& done, loadMark& mark) {
  mark.dataOwed = true;
  writeRam(c, stagingAddr, imageBytes(image, b.addr, b.size), prepareLine(b.addr, b.size));
  mark.dataOwed = false;
  mark.vectorsSent = mark.vectorsSent || b.addr == 0;
  failureStateNow(cutFlash(mark));
  done.bytesSent += b.size;
  copyChecked(c, image, b, check, done);
}

wordRange imageWords(const flashImage& image, const flashBlock& b) {
  const uint32_t imageLo = image.base / 4 * 4;
  const auto imageHi =
      static_cast<uint32_t>((uint64_t{image.base} + image.bytes.size() + 3) / 4 * 4);
  return {std::max(b.addr, imageLo), std::min(b.addr + b.size, imageHi)};
}

void copyChecked(chipLink& c, const flashImage& image, const flashBlock& b, loadCheck check,
                 loaded& done) {
  copyPrepared(c, b.addr, stagingAddr, b.size);
  // Compared while the block is still staged: the next one overwrites it.
  if (check == loadCheck::echoAndCompare) {
    const auto [from, to] = imageWords(image, b);
    if (const auto d = compareMemory(c, from, stagingAddr + (from - b.addr), to - from)) {
      if (b.addr != 0) compareFailed(c, image, from + *d);
      differenceAtZero(c, image, flashBlock{b.addr, to - b.addr}, from - b.addr + *d, done);
    }
  }
  ++done.blocks;
}

std::vector<flashBlock> vectorsLast(std::vector<flashBlock> plan) {
  std::stable_partition(plan.begin(), plan.end(), [](const flashBlock& b) { return b.addr != 0; });
  return plan;
}

loaded fastLoad(chipLink& c, const flashImage& image, const partFacts& facts, loadCheck check,
                progressLine& progress, loadMark* mark) {
  loaded done;
  done.erased = dataSectors(image);
  const std::vector<flashBlock> plan = vectorsLast(planBlocks(image, stagingBlock(facts.ramSize)));
  const bool holdsVectors = !plan.empty() && plan.back().addr == 0;
  loadMark own;  // followed here when the caller does not
  loadMark& m = mark != nullptr ? *mark : own;
  m.vectorsLast = holdsVectors;
  if (check == loadCheck::echoAndCompare && !c.echo) setEcho(c, true);
  if (check != loadCheck::echoAndCompare && c.echo) setEcho(c, false);
  uint32_t sectors = 0;
  for (const sectorRun& r : done.erased) sectors += r.last - r.first + 1;
  progress.phase("erase", sectors * flashSectorSize);
  m.erasing = true;
  uint32_t erasedSoFar = 0;
  for (const sectorRun& r : done.erased) {
    eraseSectors(c, r.first, r.last);
    erasedSoFar += r.last - r.first + 1;
    progress.update(erasedSoFar * flashSectorSize);
  }
  size_t total = 0;
  for (const flashBlock& b : plan) total += b.size;
  progress.phase("write", total);
  // Until the vector table is in, the erased sector 0 fails the boot ROM's checksum: a load
  // cut off anywhere before leaves a chip that stays in ISP mode at reset. So it goes in
  // after every other block has been written and checked.
  const size_t early = holdsVectors ? plan.size() - 1 : plan.size();
  for (size_t i = 0; i < early; ++i) {
    writeBlock(c, image, plan[i], check, done, m);
    progress.update(done.bytesSent);
  }
  const uint32_t imageEnd = image.base + static_cast<uint32_t>(image.bytes.size());
  const uint32_t vectorsEnd = holdsVectors ? std::min(plan.back().size, imageEnd) : 0;
  if (check == loadCheck::readBack) readBack(c, image, done.erased, vectorsEnd, done, progress);
  if (holdsVectors) {
    if (check == loadCheck::readBack) progress.phase("write", total);
    const vectorsBeingChecked last(c);
    writeBlock(c, image, plan.back(), check, done, m);
    progress.update(done.bytesSent);
    if (check == loadCheck::readBack) readBackRange(c, image, 0, vectorsEnd, done, progress);
  }
  done.verified = check != loadCheck::none;
  return done;
}

std::string cutFlash(const loadMark& m) {
  if (!m.erasing) return "nothing was erased or written";
  if (!m.vectorsLast) {
    return "the flash holds part of the image, which does not hold the vector table, so what "
           "the chip does at reset depends on the rest of its flash";
  }
  if (m.vectorsSent) {
    return "the image may be complete, its vector table written last was on its way; the "
           "chip may start it at reset";
  }
  return "the flash holds part of the image, and the chip will stay in ISP mode at reset "
         "because its vector table is written last";
}

std::string cutState(const loadMark& m, const part* known) {
  const std::string flash = cutFlash(m) + ": ";
  const std::string resetFirst =
      std::string("the chip may still be waiting for the rest of a data block, so reset it "
                  "into ISP mode (the ISP pin held low: ") +
      ispPinText(known) + ") and load again";
  // A cut in the compare pass: nothing erased yet, but a data block may be owed.
  if (!m.erasing && m.dataOwed) return flash + resetFirst;
  if (!m.erasing || !m.vectorsLast) return flash + "load again";
  if (m.vectorsSent) return flash + "load again to be sure";
  if (!m.dataOwed) return flash + "load again";
  return flash + resetFirst;
}
