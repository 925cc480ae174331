/*
 * Judges an image's bytes and words the verdict for the user: why a file that is no raw binary is
 * refused, and what would keep a raw one from running as meant. Refusals start from lookAt, whose
 * format picks the text and whose fault goes into it. Checksum, protection and vector table checks
 * read little-endian words through wordAt instead. Nothing here changes the image or keeps state
 * between calls, and the string checks return "" when they have no objection.
 */
#include "image/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "image/elf.h"
#include "image/formats.h"

namespace {

// What makes a raw binary of each, as the build's tools are named on Debian: the host's
// objcopy cannot read an ARM ELF file, but reads HEX and S-records for any machine.
constexpr char elfToBinary[] = "arm-none-eabi-objcopy -O binary app.elf app.bin";
constexpr char hexToBinary[] = "objcopy -I ihex -O binary app.hex app.bin";
constexpr char srecToBinary[] = "objcopy -I srec -O binary app.srec app.bin";

// Lowest address vectorTableFault takes for a stack pointer; the highest is this plus the part's
// RAM size.
constexpr uint32_t ramBase = 0x10000000;

// crpOf looks for these four values exactly, so a word one bit off counts as no protection.
// crpPattern is the one place that ties them to the levels.
constexpr uint32_t crp1 = 0x12345678;
constexpr uint32_t crp2 = 0x87654321;
constexpr uint32_t crp3 = 0x43218765;
constexpr uint32_t noIsp = 0x4E697370;

// A little-endian word as programmed: past the image's end its last block is zeros.
uint32_t wordAt(const std::vector<uint8_t>& data, size_t at) {
  // Starts at the highest byte and shifts the lower ones in behind it: 78 56 34 12 gives
  // 0x12345678. Testing i before the decrement lets the unsigned counter stop after 0.
  uint32_t w = 0;
  for (size_t i = 4; i-- > 0;) w = w << 8 | (at + i < data.size() ? data[at + i] : 0u);
  return w;
}

// Expects a sum other than 0, which imageFindings checks first. An image under 32 bytes lacks part
// or all of word 7, so the text says that the value shown includes zero fill.
std::string checksumFinding(const std::vector<uint8_t>& data) {
  return strfmt(
      "vector table checksum: the word at 0x1C is 0x%08x%s but must be 0x%08x for words 0-7 "
      "to sum to 0 (they sum to 0x%08x), so the boot ROM will not start this image at reset "
      "and stays in ISP mode; flash810 writes the image as it is: set that word in your build "
      "(see the README)",
      static_cast<unsigned>(checksumWord(data)),
      data.size() < checksumAddr + 4 ? " (zero fill after the image's end)" : "",
      static_cast<unsigned>(validChecksumWord(data)), static_cast<unsigned>(vectorSum(data)));
}

// Each effect completes one sentence, "the word at 0x2FC holds ...: effect; unless you mean that",
// so a new level needs a phrase that fits there. The word printed comes from crpPattern, which
// equals the one in the image because crpOf found the level by that comparison.
std::string crpFinding(crpLevel level) {
  const char* effect = "";
  switch (level) {
  case crpLevel::crp1:
    effect =
        "from the next reset SWD debugging is off, and ISP can no longer read the flash, nor "
        "change sector 0 except by erasing all of it";
    break;
  case crpLevel::crp2:
    effect =
        "from the next reset SWD debugging is off, and ISP can do nothing to the flash but "
        "erase all of it";
    break;
  case crpLevel::crp3:
    effect =
        "PERMANENT: after the next reset this chip can NEVER AGAIN be read or reprogrammed "
        "through ISP or SWD, only by the application itself (IAP)";
    break;
  case crpLevel::noIsp:
    effect =
        "from the next reset the chip ignores the ISP pin and enters ISP mode only while its "
        "flash holds no valid image; SWD still works";
    break;
  case crpLevel::none: return "";
  }
  return strfmt(
      "code read protection: the word at 0x2FC holds 0x%08x (%s): %s; unless you mean that, "
      "flash an image without it before the chip is reset",
      static_cast<unsigned>(crpPattern(level)), crpName(level), effect);
}

// Shared by the refusals below, each of which sets it off with commas or follows it with a colon;
// keep it a clause without a full stop.
constexpr char refused[] = "so nothing was sent to the chip";

// Goes from the most specific remedy to the most general: advice from elfFixFor, then a fault
// lookAt found, then plain conversion for an ELF file with nothing against it.
std::string elfRefusal(const fileLook& look, const std::vector<uint8_t>& data) {
  // buildForChip and none are left to the texts below, which name the chip or the objcopy command
  // themselves; other values get their remedy from elfAdvice.
  if (const elfFix fix = elfFixFor(data); fix != elfFix::buildForChip && fix != elfFix::none) {
    return strfmt("the image is an ELF file, but no program for the chip, %s: %s; %s", refused,
                  look.fault.c_str(), elfAdvice(fix));
  }
  if (!look.fault.empty()) {
    return strfmt(
        "the image is an ELF file, and not one for an LPC8xx, %s: %s; build the program for the "
        "chip (a Cortex-M0+), convert it (%s) and flash the .bin",
        refused, look.fault.c_str(), elfToBinary);
  }
  return strfmt(
      "the image is an ELF file, not a raw binary, %s (its text in flash would never run): "
      "convert it first (%s, from the package binutils-arm-none-eabi) and flash the .bin",
      refused, elfToBinary);
}

// Serves both record formats, so only intelHex and srec may come in: whatever is not intelHex is
// called an S-record file.
std::string recordsRefusal(const fileLook& look) {
  const bool hex = look.format == imageFormat::intelHex;
  const char* name = hex ? "an Intel HEX file" : "a Motorola S-record file";
  const char* convert = hex ? hexToBinary : srecToBinary;
  // Damage comes before tidiness, since a file that must be built or copied again gains nothing
  // from advice on its blank lines.
  if (!look.fault.empty()) {
    return strfmt(
        "the image looks like %s, but a damaged one, %s: %s; build or copy it again, convert it "
        "(%s) and flash the .bin",
        name, refused, look.fault.c_str(), convert);
  }
  return strfmt(
      "the image is %s, not a raw binary, %s (its text in flash would never run): convert it "
      "first (%s%s) and flash the .bin",
      name, refused, convert,
      look.tidy ? ""
                : "; objcopy takes the file only without its byte-order mark, spaces, tabs and "
                  "blank lines before the first record");
}

// Here look.inside, not look.format, tells what the text holds. With raw there are no records to
// convert, so the advice is to use the build's .bin; otherwise the text must become ASCII before
// objcopy gets it.
std::string utf16Refusal(const fileLook& look) {
  if (look.inside == imageFormat::raw) {
    return strfmt("the image is UTF-16 text, not a raw binary, %s: flash the .bin your build makes",
                  refused);
  }
  const bool hex = look.inside == imageFormat::intelHex;
  return strfmt(
      "the image is UTF-16 text (%s), not a raw binary, %s: save it as ASCII, convert it (%s) "
      "and flash the .bin",
      hex ? "an Intel HEX file" : "a Motorola S-record file", refused,
      hex ? hexToBinary : srecToBinary);
}

}  // namespace

// Unsigned arithmetic wraps modulo 2^32, which is the sum the checksum rule means: 3 + 0xFFFFFFFD
// gives 0.
uint32_t vectorSum(const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  for (size_t w = 0; w < 8; ++w) sum += wordAt(data, 4 * w);
  return sum;
}

uint32_t checksumWord(const std::vector<uint8_t>& data) { return wordAt(data, checksumAddr); }

// Taking the whole sum from word 7 leaves the negated sum of words 0-6. If those add up to 3 and
// word 7 is 2, the sum is 5 and the result 2 - 5 = 0xFFFFFFFD, which brings the total to 0.
uint32_t validChecksumWord(const std::vector<uint8_t>& data) {
  return checksumWord(data) - vectorSum(data);
}

crpLevel crpOf(const std::vector<uint8_t>& data) {
  // The word must lie wholly inside the image, which takes 0x300 bytes. Zero fill could not
  // complete a pattern anyway: the top byte of each one is not 0.
  if (data.size() < crpAddr + 4) return crpLevel::none;
  for (const crpLevel l : {crpLevel::crp1, crpLevel::crp2, crpLevel::crp3, crpLevel::noIsp}) {
    if (wordAt(data, crpAddr) == crpPattern(l)) return l;
  }
  return crpLevel::none;
}

// The inverse of crpOf for the four protection levels. A level added to the enum needs a case here
// and a place in crpOf's list, or it is never detected.
uint32_t crpPattern(crpLevel level) {
  switch (level) {
  case crpLevel::crp1: return crp1;
  case crpLevel::crp2: return crp2;
  case crpLevel::crp3: return crp3;
  case crpLevel::noIsp: return noIsp;
  case crpLevel::none: break;
  }
  return 0;
}

const char* crpName(crpLevel level) {
  switch (level) {
  case crpLevel::crp1: return "CRP1";
  case crpLevel::crp2: return "CRP2";
  case crpLevel::crp3: return "CRP3";
  case crpLevel::noIsp: return "NO_ISP";
  case crpLevel::none: break;
  }
  return "none";
}

imageFormat formatOf(const std::vector<uint8_t>& data) { return lookAt(data, "").format; }

// Decides by format alone: a raw file passes even with a bad checksum or vector table, which
// imageFindings and vectorTableFault look at.
std::string notRawBinary(const std::vector<uint8_t>& data) {
  const fileLook look = lookAt(data, "");
  switch (look.format) {
  case imageFormat::raw: return "";
  case imageFormat::elf: return elfRefusal(look, data);
  case imageFormat::intelHex:
  case imageFormat::srec: return recordsRefusal(look);
  case imageFormat::utf16Text: return utf16Refusal(look);
  case imageFormat::text:
    return strfmt(
        "the image is a text file (%s), not a raw binary, %s: flash the .bin your build makes "
        "(%s makes one from its ELF file)",
        look.fault.c_str(), refused, elfToBinary);
  }
  return "";
}

// Reports the first fault only, in the order size, stack pointer range, its alignment, Thumb bit,
// flash range. Later tests rely on nothing but the two words read at the top.
std::string vectorTableFault(const std::vector<uint8_t>& data, uint32_t flashSize,
                             uint32_t ramSize) {
  // wordAt would fill missing bytes with zeros, and the message would then blame a word that the
  // file does not have.
  if (data.size() < 8) {
    return strfmt("%zu bytes are too few for a stack pointer and a reset vector", data.size());
  }
  const uint32_t sp = wordAt(data, 0);
  const uint32_t reset = wordAt(data, 4);
  const uint32_t ramEnd = ramBase + ramSize;
  // ramEnd itself is allowed, because a Cortex-M push lowers the stack pointer before it stores.
  // With 1024 bytes of RAM the range is 0x10000000 to 0x10000400, both included.
  if (sp < ramBase || sp > ramEnd) {
    return strfmt(
        "its first word 0x%08x is no RAM address (a program starts with its stack pointer, "
        "0x%08x-0x%08x)",
        static_cast<unsigned>(sp), static_cast<unsigned>(ramBase), static_cast<unsigned>(ramEnd));
  }
  if (sp % 4 != 0) {
    return strfmt("its first word 0x%08x is no stack pointer (not word-aligned)",
                  static_cast<unsigned>(sp));
  }
  if ((reset & 1) == 0) {
    return strfmt(
        "its second word 0x%08x is no reset vector (a Cortex-M0+ runs Thumb code only, so the "
        "vector is odd)",
        static_cast<unsigned>(reset));
  }
  // The Thumb bit is still set here, which does not matter for the limit: with 4096 bytes of flash
  // 0x00000FFF passes and 0x00001001 does not.
  if (reset >= flashSize) {
    return strfmt(
        "its second word 0x%08x is no reset vector (it lies outside the 0x%08x-0x%08x flash)",
        static_cast<unsigned>(reset), 0u, static_cast<unsigned>(flashSize - 1));
  }
  return "";
}

// Stricter than notRawBinary: a raw file must also be uncompressed and start with a vector table
// that fits the part. The results are phrases to put after a file name, not sentences.
std::string notRawProgram(const std::vector<uint8_t>& file, uint32_t flashSize, uint32_t ramSize) {
  const fileLook look = lookAt(file, "");
  const std::string damage = look.fault.empty() ? "" : " (" + look.fault + ")";
  switch (look.format) {
  case imageFormat::raw:
    // Compression is named first, since a complaint about the vector table of packed data would
    // hide the real cause.
    if (!look.packed.empty()) return look.packed + "-compressed data";
    if (const std::string why = vectorTableFault(file, flashSize, ramSize); !why.empty()) {
      return "no vector table: " + why;
    }
    return "";
  case imageFormat::elf: return "an ELF file" + damage;
  case imageFormat::intelHex:
    return (look.fault.empty() ? "an Intel HEX file" : "a damaged Intel HEX file") + damage;
  case imageFormat::srec:
    return (look.fault.empty() ? "an S-record file" : "a damaged S-record file") + damage;
  case imageFormat::utf16Text: return "UTF-16 text";
  case imageFormat::text: return "a text file" + damage;
  }
  return "";
}

// Findings pile up instead of ending at the first, so one image can have both a checksum and a
// protection text. An empty image gets just the first one: its eight words read as zeros and sum
// to 0, and it is too short for a protection word.
std::vector<std::string> imageFindings(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  const imageFormat f = formatOf(data);
  if (data.empty()) out.push_back("the image is empty: nothing will be written");
  // A file that is no raw binary has no vector table; its sum would only be noise.
  if (f == imageFormat::raw && vectorSum(data) != 0) out.push_back(checksumFinding(data));
  // Not tied to the raw format, unlike the checksum: the pattern at that offset is reported
  // whatever the file looks like.
  if (const crpLevel l = crpOf(data); l != crpLevel::none) out.push_back(crpFinding(l));
  return out;
}
