#pragma once

// The LPC81x and LPC82x parts: one boot ROM protocol, more flash and RAM on the larger
// ones. The tool tells them apart by what the boot ROM's "J" answers; some packages of
// one part answer the same id.

#include <cstdint>
#include <string>

struct part {
  const char* name;      // as lpc810-sim's --part takes it: the marking in lower case
  const char* fullName;  // as NXP marks the chip
  uint32_t flashSize;
  uint32_t ramSize;
  uint32_t id;  // what J answers
};

// The first part of each id is the one partById gives.
inline constexpr part parts[] = {
    {"lpc810m021fn8", "LPC810M021FN8", 4 * 1024, 1024, 0x8100},
    {"lpc811m001jdh16", "LPC811M001JDH16", 8 * 1024, 2 * 1024, 0x8110},
    {"lpc812m101jdh16", "LPC812M101JDH16", 16 * 1024, 4 * 1024, 0x8120},
    {"lpc812m101jd20", "LPC812M101JD20", 16 * 1024, 4 * 1024, 0x8121},
    {"lpc812m101jdh20", "LPC812M101JDH20", 16 * 1024, 4 * 1024, 0x8122},
    {"lpc812m101jtb16", "LPC812M101JTB16", 16 * 1024, 4 * 1024, 0x8122},
    {"lpc822m101jhi33", "LPC822M101JHI33", 16 * 1024, 4 * 1024, 0x8221},
    {"lpc822m101jdh20", "LPC822M101JDH20", 16 * 1024, 4 * 1024, 0x8222},
    {"lpc824m201jhi33", "LPC824M201JHI33", 32 * 1024, 8 * 1024, 0x8241},
    {"lpc824m201jdh20", "LPC824M201JDH20", 32 * 1024, 8 * 1024, 0x8242},
};

// The most flash and RAM a part of the family has: what a file may use before the part is
// known.
inline constexpr uint32_t familyFlashSize() {
  uint32_t most = 0;
  for (const part& p : parts) most = p.flashSize > most ? p.flashSize : most;
  return most;
}
inline constexpr uint32_t familyRamSize() {
  uint32_t most = 0;
  for (const part& p : parts) most = p.ramSize > most ? p.ramSize : most;
  return most;
}

// Short names for lpc810-sim's --part: a part number alone stands for the package a
// breadboard takes (the 8-pin DIP) or the one most boards carry.
struct partAlias {
  const char* name;
  uint32_t id;
};
inline constexpr partAlias partAliases[] = {
    {"lpc810", 0x8100}, {"lpc811", 0x8110}, {"lpc812", 0x8122},
    {"lpc822", 0x8222}, {"lpc824", 0x8242},
};

// The pin the boot ROM samples at reset to enter ISP mode: PIO0_1 on the LPC810, PIO0_12
// on production LPC811/LPC812 and on every LPC82x (PIO0_1 only on early LPC812 samples);
// both, for a part not known (nullptr).
inline const char* ispPinText(const part* p) {
  if (p == nullptr) return "PIO0_1 on the LPC810, PIO0_12 on the LPC811/812/82x";
  return p->id == 0x8100 ? "PIO0_1" : "PIO0_12";
}

// How to reset the part into ISP mode, for a remedy: "hold PIO0_1 low while resetting it".
inline std::string holdIspPin(const part* p) {
  if (p == nullptr) return std::string("hold its ISP pin low while resetting it: ") + ispPinText(p);
  return std::string("hold ") + ispPinText(p) + " low while resetting it";
}

// The part whose boot ROM answers `id`, or nullptr for an id of no part listed here.
inline const part* partById(uint32_t id) {
  for (const part& p : parts) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The part a name given to --part stands for, in any case: a marking or a short name;
// nullptr for none.
inline const part* partByName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  for (const part& p : parts) {
    if (lower == p.name) return &p;
  }
  for (const partAlias& a : partAliases) {
    if (lower == a.name) return partById(a.id);
  }
  return nullptr;
}
