#pragma once

// What an LPC8xx boot ROM makes of an image's bytes: the vector table checksum that lets
// it start the image at reset, the code read protection word, and whether the file is a
// raw binary at all. Nothing here knows the serial dialogue.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Words 0-7 of the vector table (little-endian) must sum to 0, or the boot ROM stays in
// ISP mode at reset. Word 7, at 0x1C, is the one left for that.
constexpr uint32_t checksumAddr = 0x1C;
constexpr uint32_t crpAddr = 0x2FC;

// The sum of words 0-7 as programmed: an image shorter than 32 bytes counts with the zero
// fill its last block gets.
uint32_t vectorSum(const std::vector<uint8_t>& data);
// The word at 0x1C as programmed, and the one that would make the sum 0.
uint32_t checksumWord(const std::vector<uint8_t>& data);
uint32_t validChecksumWord(const std::vector<uint8_t>& data);

// The protection the word at 0x2FC asks for from the next reset; none for an image too
// short to reach it.
enum class crpLevel { none, crp1, crp2, crp3, noIsp };
crpLevel crpOf(const std::vector<uint8_t>& data);
uint32_t crpPattern(crpLevel level);  // 0 for none
const char* crpName(crpLevel level);  // "CRP1", "CRP2", "CRP3", "NO_ISP", "none"

// What the file is: a raw binary goes to flash as it is; the others are what a build
// makes before objcopy turns them into one, or text that is no firmware at all. A raw
// LPC8xx image never looks like one of them: its first word is the stack pointer, an
// address in RAM (0x10000000 and up), so it holds the bytes 0x00 and 0x10.
// A text file is one after an optional byte-order mark (UTF-8, UTF-16 either way round),
// all printable or white space, with only NUL and Ctrl-Z padding after its end; it is an
// Intel HEX or S-record file, well-formed or damaged, when most of its lines look like
// their records.
enum class imageFormat { raw, elf, intelHex, srec, utf16Text, text };
imageFormat formatOf(const std::vector<uint8_t>& data);
// Why a file that is no raw binary is refused, what it looks like (a damaged HEX file with
// its first bad line, UTF-16 text, ...) and what to do; "" for a raw binary.
std::string notRawBinary(const std::vector<uint8_t>& data);

// Why a raw binary, placed at flash address 0, is no Cortex-M program for a part with this
// much flash and RAM: its first word must be the initial stack pointer, word-aligned in
// RAM (0x10000000 up to and with the RAM's end, where a stack starts), and its second the
// reset vector, odd (Thumb code) and inside the flash. "" for one that is, else the reason
// ("its first word 0x... is no RAM address (...)").
std::string vectorTableFault(const std::vector<uint8_t>& data, uint32_t flashSize,
                             uint32_t ramSize);
// What a file that is no raw program image for such a part looks like, as a phrase that
// follows its name ("a damaged Intel HEX file (line 3 ...)", "gzip-compressed data", "no
// vector table: ..."); "" for a raw program image.
std::string notRawProgram(const std::vector<uint8_t>& file, uint32_t flashSize, uint32_t ramSize);

// One text per thing that keeps a raw image from running as meant: what is wrong, what
// the chip will do, what to do. The image is written all the same.
std::vector<std::string> imageFindings(const std::vector<uint8_t>& data);
