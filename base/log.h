#pragma once

#include <string>

#include "base/strfmt.h"

// The run's log: one timestamped line per call on standard error.

// Thrown by fatal(): main catches it, so that every destructor on the way out runs
// (the serial port puts its settings back) before the process ends.
struct fatalExit {
  int status;
  int signal = 0;  // the signal that interrupted the run, which main re-raises; 0 if none
};

// Called first thing: a log write that fails (standard error closed, or a pipe whose
// reader is gone, as with `| head`) is dropped and never stops the run, and a closed
// standard stream is filled with /dev/null so that no port or file takes its number.
void logSetUp();

// Writes "YYYY/MM/DD HH:MM:SS msg" and a LF unless msg already ends with one.
void logLine(const std::string& msg);

PRINTF_FORMAT(1, 2)
void logLinef(const char* format, ...);

// Logs msg as logLine does, then throws fatalExit{1}: the run ends with status 1.
[[noreturn]] void fatal(const std::string& msg);

[[noreturn]] PRINTF_FORMAT(1, 2) void fatalf(const char* format, ...);

// A line without the timestamp: option errors and the usage text.
void plainLine(const std::string& msg);

// Test hooks. While capturing, lines go to the capture buffer instead of stderr.
void logCaptureStart();
const std::string& logCaptured();
std::string logCaptureStop();
