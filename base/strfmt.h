#pragma once

#include <cstdarg>
#include <string>

// PRINTF_FORMAT(f, a): the compiler checks the arguments from the a-th parameter on
// against the format in the f-th (a = 0 for a va_list), where it can.
// MinGW's GCC checks a plain printf format against the old msvcrt rules, which reject
// %zu; our formatting runs through MinGW's own GNU-style printf, so check against that.
#if defined(__MINGW32__)
#  define PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#  define PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#  define PRINTF_FORMAT(f, a)
#endif

// printf into a std::string.
PRINTF_FORMAT(1, 2)
std::string strfmt(const char* format, ...);

PRINTF_FORMAT(1, 0)
std::string vstrfmt(const char* format, va_list ap);
