#pragma once

// The LPC81x and LPC82x parts: one boot ROM protocol, more flash and RAM on the larger
// ones. The tool tells them apart by what the boot ROM's "J" answers.

#include <cstdint>

struct part {
  const char* name;      // as lpc810-sim's --part takes it
  const char* fullName;  // as NXP marks the chip
  uint32_t flashSize;
  uint32_t ramSize;
  uint32_t id;  // what J answers
};

// The first four are the parts lpc810-sim plays (its --part names); the rest are the other
// packages of the family, each with an id of its own.
inline constexpr part parts[] = {
    {"lpc810", "LPC810M021FN8", 4 * 1024, 1024, 0x8100},
    {"lpc811", "LPC811M001JDH16", 8 * 1024, 2 * 1024, 0x8110},
    {"lpc812", "LPC812M101JDH20", 16 * 1024, 4 * 1024, 0x8122},
    {"lpc824", "LPC824M201JDH20", 32 * 1024, 8 * 1024, 0x8242},
    {"lpc812-jdh16", "LPC812M101JDH16", 16 * 1024, 4 * 1024, 0x8120},
    {"lpc812-jd20", "LPC812M101JD20", 16 * 1024, 4 * 1024, 0x8121},
    {"lpc822-hi33", "LPC822M101JHI33", 16 * 1024, 4 * 1024, 0x8221},
    {"lpc822", "LPC822M101JDH20", 16 * 1024, 4 * 1024, 0x8222},
    {"lpc824-hi33", "LPC824M201JHI33", 32 * 1024, 8 * 1024, 0x8241},
};

// The part whose boot ROM answers `id`, or nullptr for an id of no part listed here.
inline const part* partById(uint32_t id) {
  for (const part& p : parts) {
    if (p.id == id) return &p;
  }
  return nullptr;
}
