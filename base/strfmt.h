#pragma once

#include <cstdarg>
#include <string>

// printf into a std::string.
// MinGW's GCC checks a plain printf format against the old msvcrt rules, which reject
// %zu; our formatting runs through MinGW's own GNU-style printf, so check against that.
#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
strfmt(const char* format, ...);

#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 1, 0)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 0)))
#endif
std::string
vstrfmt(const char* format, va_list ap);
