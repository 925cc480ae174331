/*
 * Formats printf-style text into a std::string in two passes: one measures, the next writes.
 */
#include "base/strfmt.h"

#include <cstdio>
#include <string>

std::string vstrfmt(const char* format, va_list ap) {
  // Measuring uses up a va_list, so it gets a copy.
  va_list probe;
  va_copy(probe, ap);
  const int n = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (n <= 0) return std::string();
  // The extra byte takes vsnprintf's terminating NUL; resize drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strfmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = vstrfmt(format, ap);
  va_end(ap);
  return out;
}
