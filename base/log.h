#pragma once

#include <string>

#include "base/strfmt.h"

// The run's log: one timestamped line per call on standard error.

// Thrown by fatal() instead of exiting while a test has installed the hook.
struct fatalExit {
  int status;
};

// Writes "YYYY/MM/DD HH:MM:SS msg" and a LF unless msg already ends with one.
void logLine(const std::string& msg);

PRINTF_FORMAT(1, 2)
void logLinef(const char* format, ...);

// Logs msg as logLine does, then ends the process with status 1.
[[noreturn]] void fatal(const std::string& msg);

[[noreturn]] PRINTF_FORMAT(1, 2) void fatalf(const char* format, ...);

// A line without the timestamp: option errors and the usage text.
void plainLine(const std::string& msg);

// Test hooks. While capturing, lines go to the capture buffer instead of stderr;
// while the fatal hook is on, fatal() throws fatalExit{1} instead of exiting.
void logCaptureStart();
const std::string& logCaptured();
std::string logCaptureStop();
void setFatalThrows(bool on);
