#pragma once

// The boot ROM's return codes, as lpc8xx's operations report them.

#include <string>

// The boot ROM's name for a return code ("SECTOR_NOT_BLANK"), or "UNKNOWN".
const char* ispStatusName(unsigned long code);

// A status line as received, and its number unless it is too large to hold (still a
// refusal then, shown with the digits as they came).
struct ispStatus {
  std::string digits;
  unsigned long code = 0;
  bool fits = true;
  bool ok() const { return fits && code == 0; }
  bool is(unsigned long c) const { return fits && code == c; }
  // "10 COMPARE_ERROR"
  std::string text() const;
};
ispStatus parseIspStatus(const std::string& digits);

// Return codes lpc8xx acts on.
inline constexpr unsigned long sectorNotBlank = 8;
inline constexpr unsigned long compareError = 10;
inline constexpr unsigned long crpEnabled = 19;
