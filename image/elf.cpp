/*
 * Checks an ELF file and takes out the segment bytes that belong in flash. One routine does the
 * parsing and records both a fault and the remedy for it; readElf passes on the fault, while
 * elfFixFor runs the same parse again just to learn the remedy, so the two cannot disagree. The
 * checks run from the fixed header to the program headers to the segments, and each stage makes
 * sure the offsets used by the next lie inside the file.
 */
#include "image/elf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strfmt.h"

namespace {

constexpr size_t headerSize = 52;  // Elf32_Ehdr
constexpr size_t phdrSize = 32;    // Elf32_Phdr
constexpr uint32_t ptLoad = 1;
constexpr uint16_t etRel = 1;
constexpr uint16_t emArm = 40;

// Reads n bytes (at most 4) at offset at, lowest byte first: 28 00 gives 0x0028, or 40. There is
// no range check here, so callers must have compared the offset with the file size.
uint32_t le(const std::vector<uint8_t>& f, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | f[at + i];
  return v;
}

const char* machineName(uint32_t m) {
  switch (m) {
  case 3: return "x86";
  case 8: return "MIPS";
  case 20: return "PowerPC";
  case 62: return "x86-64";
  case 83: return "AVR";
  case 94: return "Xtensa";
  case 183: return "AArch64";
  case 243: return "RISC-V";
  default: return nullptr;
  }
}

}  // namespace

bool isElf(const std::vector<uint8_t>& file) {
  return file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
}

std::string elfNotForArm(const std::vector<uint8_t>& file) {
  // The length comes first, because the fields read below, and those readElfFor reads from the
  // header, lie within these 52 bytes.
  if (file.size() < headerSize) {
    return strfmt("it is cut short: %zu bytes, where its header alone takes %zu", file.size(),
                  headerSize);
  }
  if (file[4] != 1) return file[4] == 2 ? "it is 64-bit" : "its class is neither 32- nor 64-bit";
  if (file[5] != 1) return "it is big-endian";
  const uint32_t machine = le(file, 18, 2);
  if (machine != emArm) {
    const char* name = machineName(machine);
    return name != nullptr ? strfmt("it is for %s (machine %u), not ARM", name, machine)
                           : strfmt("it is for machine %u, not ARM (40)", machine);
  }
  return "";
}

namespace {

// readElf, with what to do about the fault it finds.
bool readElfFor(const std::vector<uint8_t>& file, std::vector<imageChunk>& out, std::string& err,
                elfFix& fix) {
  out.clear();
  fix = elfFix::none;
  if (err = elfNotForArm(file); !err.empty()) {
    fix = file.size() < headerSize ? elfFix::copyAgain : elfFix::buildForChip;
    return false;
  }
  if (le(file, 16, 2) == etRel) {
    err = "it is an object file (.o), not a linked program";
    fix = elfFix::link;
    return false;
  }
  const uint32_t phoff = le(file, 28, 4);
  const uint32_t phentsize = le(file, 42, 2);
  const uint32_t phnum = le(file, 44, 2);
  if (phnum == 0) {
    err = "it has no program headers, so nothing in it says what goes where";
    fix = elfFix::link;
    return false;
  }
  // Larger entries are accepted, since the loop steps by phentsize; smaller ones would make the
  // field reads run into the next entry or past the end.
  if (phentsize < phdrSize) {
    err = strfmt("its program headers are %u bytes each, where an ELF32 one takes %zu", phentsize,
                 phdrSize);
    fix = elfFix::copyAgain;
    return false;
  }
  // The sum is 64-bit so that a huge phoff cannot wrap and pass. With phoff 52 and two 32-byte
  // headers the table ends at 116, so the file needs at least 116 bytes.
  if (uint64_t{phoff} + uint64_t{phentsize} * phnum > file.size()) {
    err = strfmt("it is cut short: its %u program headers end past its %zu bytes", phnum,
                 file.size());
    fix = elfFix::copyAgain;
    return false;
  }
  for (uint32_t i = 0; i < phnum; ++i) {
    const size_t at = phoff + size_t{i} * phentsize;
    const uint32_t offset = le(file, at + 4, 4);
    const uint32_t paddr = le(file, at + 12, 4);
    const uint32_t filesz = le(file, at + 16, 4);
    // Only loaded segments with bytes in the file go into flash; .bss has none.
    if (le(file, at, 4) != ptLoad || filesz == 0) continue;
    if (uint64_t{offset} + filesz > file.size()) {
      err = strfmt("it is cut short: segment %u's %u bytes end past its %zu bytes", i, filesz,
                   file.size());
      fix = elfFix::copyAgain;
      return false;
    }
    out.push_back(imageChunk{
        paddr, std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + filesz),
        strfmt("segment %u", i), 0});
  }
  if (out.empty()) {
    err = "it has no loadable segment with bytes in the file";
    fix = elfFix::link;
    return false;
  }
  return true;
}

}  // namespace

bool readElf(const std::vector<uint8_t>& file, std::vector<imageChunk>& out, std::string& err) {
  elfFix fix = elfFix::none;
  return readElfFor(file, out, err, fix);
}

elfFix elfFixFor(const std::vector<uint8_t>& file) {
  std::vector<imageChunk> chunks;
  std::string err;
  elfFix fix = elfFix::none;
  // The result is not needed: fix stays none exactly when the file is accepted.
  readElfFor(file, chunks, err, fix);
  return fix;
}

const char* elfAdvice(elfFix fix) {
  switch (fix) {
  case elfFix::buildForChip:
    return "build it for the chip, a Cortex-M0+ (arm-none-eabi-gcc -mcpu=cortex-m0plus)";
  case elfFix::link:
    return "link it into a program for the chip's flash (arm-none-eabi-gcc "
           "-mcpu=cortex-m0plus with the part's linker script) and give that";
  case elfFix::copyAgain:
    return "the file is damaged or was cut short while it was written or copied: build or "
           "copy it again";
  case elfFix::none: break;
  }
  return "";
}
