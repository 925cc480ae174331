#pragma once

// <windows.h> without its min/max macros and its rarely used parts; the only way the
// Windows files include it.
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
