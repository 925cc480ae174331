#pragma once

// What the board test decides, from data only: the test images it writes, the dialogue
// in flash810's log, the flash read back from the chip, and the chip's answer (or
// silence) at the boot check. Nothing here opens a port; the script does the asking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A test image of size bytes (a multiple of 4): a vector table the boot ROM accepts (its
// checksum right), every handler at 0x20 where "b ." loops for ever, and from 0xC0 on a
// pattern that depends on the address and the seed. The word at 0x2FC is 0xFFFFFFFF.
std::vector<uint8_t> testImage(size_t size, uint32_t seed);

// One command turn of flash810's log: the line sent and the lines received after it
// (without their line ends), up to the next line sent.
struct logTurn {
  std::string sent;
  std::vector<std::string> heard;
};
std::vector<logTurn> readLog(const std::string& text);

// What a run's dialogue shows.
struct runFacts {
  size_t turns = 0;
  size_t sentBytes = 0;   // lines with their ends, "?" and W's data
  size_t heardBytes = 0;  // lines with their ends and R's data
  enum class handshake { none, fresh, resync } start = handshake::none;
  std::vector<uint32_t> erased;    // sectors erased with status 0
  std::vector<uint32_t> copied;    // flash addresses copied to with status 0
  std::vector<uint32_t> readBack;  // flash addresses read with status 0
  std::string refused;             // the first command answered other than 0, and its answer
};
runFacts factsOf(const std::vector<logTurn>& turns);

struct verdict {
  enum class result { pass, fail, skip } is = result::skip;
  std::string why;  // one line
};
const char* resultName(verdict::result r);  // PASS, FAIL, SKIP

// A flash810 run that wrote an image of imageSize bytes at 0 with -verify: its exit
// status, and a dialogue that started as expected and erased, copied and read back every
// 64-byte block of the image, each command answered 0. Flash 0-63 is left to the flash
// read-back or the boot check: nothing in the log shows those bytes.
verdict judgeRun(int status, const runFacts& f, runFacts::handshake expected, size_t imageSize);

// The flash as read back from the chip against the image, byte for byte. Where the chip
// shows the boot ROM's vector table at 0-63 (its reset vector odd and in the boot ROM),
// those bytes are not compared and hidden is set: only the boot check can prove them.
verdict judgeFlash(const std::vector<uint8_t>& image, const std::vector<uint8_t>& read,
                   bool& hidden);

// True when bytes 0-63 of read are the boot ROM's vector table rather than user code.
bool showsBootRom(const std::vector<uint8_t>& read);

// The boot check: "?" sent after a reset without PIO0_1 held low, and what came back.
// Silence: the chip started the image. "Synchronized": it stayed in the boot ROM.
verdict judgeBoot(const std::string& answer);
