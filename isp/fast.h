#pragma once

// lpc8xx's ISP operations: as few round trips as the boot ROM allows. One prepare/erase
// pair for every sector an image covers, blocks as large as the part's RAM can stage,
// blocks that an erase already left as they should be not sent at all, and a check in the
// chip (the echo of each block, then a compare of flash against the staged RAM) instead
// of reading everything back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "image/formats.h"
#include "image/parts.h"
#include "isp/status.h"
#include "link/target.h"

inline constexpr uint32_t flashSectorSize = 1024;
inline constexpr uint32_t flashPageSize = 64;  // the unit C programs; its addresses align to it
// RAM from here up is the clients' own (the boot ROM's stack grows down from 0x10000270).
inline constexpr uint32_t stagingAddr = 0x10000300;
inline constexpr uint32_t ramStart = 0x10000000;

// The link and what the chip is doing with it.
struct chipLink {
  target& t;
  bool echo;  // the chip sends back every byte it receives
};

// What J told: the part and the sizes lpc8xx goes by.
struct partFacts {
  uint32_t id = 0;
  const part* known = nullptr;  // nullptr: an id no table here lists
  uint32_t flashSize = 0;
  uint32_t ramSize = 0;
  uint32_t sectors() const { return flashSize / flashSectorSize; }
  // "LPC810M021FN8 (part id 0x00008100)", or "an unknown part (id 0x...)".
  std::string describe() const;
};
// An unknown id is taken for the smallest part of the family: 4 KB flash, 1 KB RAM.
partFacts factsFor(uint32_t id);

// The largest C count (64 ... 1024) that fits the part's RAM above stagingAddr.
uint32_t stagingBlock(uint32_t ramSize);

// One staged copy: flash address (a multiple of 64) and a count C takes.
struct flashBlock {
  uint32_t addr = 0;
  uint32_t size = 0;
};
// The copies that put the image into freshly erased flash: no block crosses a sector,
// none is larger than maxBlock, and none that would only write 0xFF (what the erase left).
std::vector<flashBlock> planBlocks(const flashImage& image, uint32_t maxBlock);
// The image's bytes at addr..addr+n-1; 0xFF where the image has none, as erased flash reads.
std::vector<uint8_t> imageBytes(const flashImage& image, uint32_t addr, uint32_t n);
// The sectors the image covers.
uint32_t firstSector(const flashImage& image);
uint32_t lastSector(const flashImage& image);
// Neighbouring sectors that hold data, first..last.
struct sectorRun {
  uint32_t first = 0;
  uint32_t last = 0;
};
// The runs of sectors that hold the image's data (its segments, not the gaps between
// them), in address order: the only sectors a load erases. An image without segments is
// data from its base to its end.
std::vector<sectorRun> dataSectors(const flashImage& image);
// The bytes of data in the image (its segments), not counting the gaps.
size_t dataBytes(const flashImage& image);

// A vector table whose reset vector (its second word) lies in the boot ROM: what some
// parts show at flash 0-63 while in ISP mode.
bool bootRomVectors(const std::vector<uint8_t>& table);

// Ends the run for a command the chip answered with anything but 0, naming both (status 19
// explained: the flash's code read protection).
[[noreturn]] void refused(const std::string& line, const ispStatus& st);
// Sends a command line and returns its status line.
ispStatus exchange(chipLink& c, const std::string& line);
// The same, and anything but 0 ends the run with a line naming the command and the code
// (status 19 explained: the flash's code read protection).
void command(chipLink& c, const std::string& line);
// The next number line of an answer (J's id, K's version, ...).
uint32_t answerNumber(chipLink& c, const std::string& what);

uint32_t readPartId(chipLink& c);
void unlock(chipLink& c);
void setEcho(chipLink& c, bool on);
// One prepare and one erase for sectors first..last.
void eraseSectors(chipLink& c, uint32_t first, uint32_t last);
// The first word that is not blank in sectors first..last, or nothing when all are blank.
struct notBlank {
  uint32_t addr = 0;
  uint32_t word = 0;
};
// With protectedOut given, a refusal for the code read protection sets it (and nothing is
// returned) instead of ending the run.
std::optional<notBlank> blankCheck(chipLink& c, uint32_t first, uint32_t last,
                                   bool* protectedOut = nullptr);
// W to RAM; with echo on, the bytes that come back must be the ones sent. `then`, when
// given, is a command sent right behind the data; its status must be 0.
void writeRam(chipLink& c, uint32_t addr, const std::vector<uint8_t>& data,
              const std::string& then = "");
// The same, returning the status of `then` (nothing when no `then` is given).
std::optional<ispStatus> writeRamThen(chipLink& c, uint32_t addr, const std::vector<uint8_t>& data,
                                      const std::string& then);
// The P that a copy of n bytes to dst needs.
std::string prepareLine(uint32_t dst, uint32_t n);
// C, its sectors prepared.
void copyPrepared(chipLink& c, uint32_t dst, uint32_t src, uint32_t n);
// P for the sectors under the copy, then C.
void copyToFlash(chipLink& c, uint32_t dst, uint32_t src, uint32_t n);
// M: nothing when equal, else the offset of the first difference.
std::optional<uint32_t> compareMemory(chipLink& c, uint32_t a1, uint32_t a2, uint32_t n);
// R; n a multiple of 4.
std::vector<uint8_t> readMemory(chipLink& c, uint32_t addr, uint32_t n);
// G addr T: the chip leaves ISP and reads nothing more.
void goTo(chipLink& c, uint32_t addr);

enum class loadCheck { echoAndCompare, readBack, none };

struct loaded {
  size_t blocks = 0;     // copies made
  size_t bytesSent = 0;  // staged and copied
  std::vector<sectorRun> erased;  // one P/E pair each
  std::vector<sectorRun> unchanged;  // compared equal to the image, left alone
  bool verified = false;
  // Flash that could not be compared (the boot ROM shown at 0-63), for the closing line;
  // "" when every byte of the image was.
  std::string notCompared;
};

// How far a load has gone: what a cut leaves in the flash.
struct loadMark {
  bool erasing = false;      // E has gone out: the image's sectors may be erased
  bool vectorsLast = false;  // the image holds the vector table, whose block goes in last
  bool vectorsSent = false;  // that block has gone out: the chip may start the image at reset
  bool dataOwed = false;     // a W's data may not all have reached the chip
};
// What a load stopped at `m` leaves in the flash ("the flash holds part of the image, and
// the chip will stay in ISP mode at reset ..."): a failure's state and an interrupted run's.
std::string cutFlash(const loadMark& m);
// That state, and what to do: the end of an interrupted run's line, naming the ISP pin of
// the part when it is known.
std::string cutState(const loadMark& m, const part* known = nullptr);

// The plan in the order it is written: the block at 0 (the vector table) last.
std::vector<flashBlock> vectorsLast(std::vector<flashBlock> plan);

// Stages, prepares, copies and (with the default check) compares one block.
void writeBlock(chipLink& c, const flashImage& image, const flashBlock& b, loadCheck check,
                loaded& done, loadMark& mark);
// The image's words in block b, which is what a compare looks at: the fill around the
// image is no part of what the file asked for.
struct wordRange {
  uint32_t from = 0;
  uint32_t to = 0;
};
wordRange imageWords(const flashImage& image, const flashBlock& b);
// Copies the staged block b (its sectors prepared) and, with the default check, compares
// the image's words of it.
void copyChecked(chipLink& c, const flashImage& image, const flashBlock& b, loadCheck check,
                 loaded& done);
// While one lives, the block holding the vector table is being written and checked: a
// verify failure then erases sector 0 again before the run ends, so that the chip cannot
// start a program whose first block is wrong (its checksum may well still hold).
class vectorsBeingChecked {
 public:
  explicit vectorsBeingChecked(chipLink& c);
  ~vectorsBeingChecked();
  vectorsBeingChecked(const vectorsBeingChecked&) = delete;
  vectorsBeingChecked& operator=(const vectorsBeingChecked&) = delete;
};
// Reads flash from..to-1 back and compares it with the image on this side.
void readBackRange(chipLink& c, const flashImage& image, uint32_t from, uint32_t to, loaded& done,
                   progressLine& progress);

// Erases the sectors that hold the image's data (each run with one P/E pair; a sector
// between its pieces keeps its content), writes the blocks and checks them as asked, the
// vector table's block last. The chip must be synchronised and unlocked; the image must fit
// the part. mark, when given, follows the load for a run that is cut off.
loaded fastLoad(chipLink& c, const flashImage& image, const partFacts& facts, loadCheck check,
                progressLine& progress, loadMark* mark = nullptr);
// Reads n bytes from addr in blocks, with progress.
std::vector<uint8_t> readFlash(chipLink& c, uint32_t addr, uint32_t n, progressLine& progress);
