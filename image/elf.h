#pragma once

// ELF, as a linker writes it for a Cortex-M0+: 32-bit, little-endian, ARM. What goes into
// flash is the file bytes of each loadable segment (PT_LOAD), at its load address
// (p_paddr): initialised data is linked to run in RAM but loaded in flash after the code.

#include <cstdint>
#include <string>
#include <vector>

#include "image/formats.h"

// Starts with the ELF magic number.
bool isElf(const std::vector<uint8_t>& file);

// Why an ELF file cannot be a program for an LPC8xx ("it is 64-bit", "it is for x86-64
// (machine 62)", ...), or "" when it is 32-bit little-endian ARM.
std::string elfNotForArm(const std::vector<uint8_t>& file);

// The loadable segments' file bytes, one chunk each ("segment 1": the program headers
// counted from 0, as readelf -l counts them). False, with err saying why, for an ELF file
// that is not for ARM, is cut short, or has no loadable bytes.
bool readElf(const std::vector<uint8_t>& file, std::vector<imageChunk>& out, std::string& err);

// What to do about an ELF file readElf refuses: build it for ARM, link it, or build or copy
// it again (a file cut short); none for one it takes.
enum class elfFix { none, buildForChip, link, copyAgain };
elfFix elfFixFor(const std::vector<uint8_t>& file);
// The advice for each, as the end of a refusal ("build it for the chip, ..."); "" for none.
const char* elfAdvice(elfFix fix);
