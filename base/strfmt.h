#pragma once

#include <cstdarg>
#include <string>

// printf into a std::string.
#ifdef __GNUC__
__attribute__((format(printf, 1, 2)))
#endif
std::string
strfmt(const char* format, ...);

#ifdef __GNUC__
__attribute__((format(printf, 1, 0)))
#endif
std::string
vstrfmt(const char* format, va_list ap);
