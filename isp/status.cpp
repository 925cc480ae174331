/*
 * Turns the digits of a status line into a number, and that number into the boot ROM's name for
 * messages.
 */
#include "isp/status.h"

#include <climits>
#include <string>

namespace {

// The code is the index, so the order is fixed: entry 10 has to stay COMPARE_ERROR to agree with
// compareError.
constexpr const char* names[] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
};

}  // namespace

const char* ispStatusName(unsigned long code) {
  constexpr unsigned long known = sizeof names / sizeof names[0];
  return code < known ? names[code] : "UNKNOWN";
}

std::string ispStatus::text() const {
  return digits + " " + (fits ? ispStatusName(code) : "UNKNOWN");
}

ispStatus parseIspStatus(const std::string& digits) {
  ispStatus st;
  st.digits = digits;
  for (const char ch : st.digits) {
    const auto d = static_cast<unsigned long>(ch - '0');
    // Tested before the multiplication, because unsigned arithmetic wraps silently and a code
    // wrapped to 0 would pass as success.
    if (st.code > (ULONG_MAX - d) / 10) {
      st.fits = false;
      break;
    }
    st.code = st.code * 10 + d;
  }
  return st;
}
