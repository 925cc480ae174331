#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/strfmt.h"

// The run's log: one timestamped line per call on standard error.

// Thrown by fatal(): main catches it, so that every destructor on the way out runs
// (the serial port puts its settings back) before the process ends.
struct fatalExit {
  int status;
  int signal = 0;  // the signal that interrupted the run, which main re-raises; 0 if none
  // For an interrupted run: what it left the chip waiting for (lpc8xx's load: the state of
  // its flash and what to do), added to the line that says it was interrupted; "" when
  // nothing.
  std::string leftWaiting = "";
};

// Called first thing: a log write that fails (standard error closed, or a pipe whose
// reader is gone, as with `| head`) is dropped and never stops the run, and a closed
// standard stream is filled with /dev/null so that no port or file takes its number.
void logSetUp();

// Writes "YYYY/MM/DD HH:MM:SS msg" and a LF unless msg already ends with one.
void logLine(const std::string& msg);

PRINTF_FORMAT(1, 2)
void logLinef(const char* format, ...);

// Keeps the line, timestamped now, to go out in one write with the next line logged or at
// logFlush(): a received line and the command that answers it then cost one write between
// the chip's answer and the command. Whoever holds lines flushes them before waiting for
// anything, so that no line sits here while the run waits; lines also go out on their own
// once a few kilobytes are held, and at exit.
void logLater(const std::string& msg);

// Writes the lines logLater holds, if any.
void logFlush();

// For when not even a line can be made (out of memory): writes the held lines as they
// are, then msg and a LF, without a timestamp and without allocating.
void logLastResort(const char* msg) noexcept;

// Logs msg as logLine does, then throws fatalExit{1}: the run ends with status 1.
[[noreturn]] void fatal(const std::string& msg);

[[noreturn]] PRINTF_FORMAT(1, 2) void fatalf(const char* format, ...);

// A line without the timestamp: option errors and the usage text.
void plainLine(const std::string& msg);

// Which lines reach standard error. flash810 shows every line with its timestamp (the
// default); lpc8xx shows the dialogue only when asked (-v), its own lines plain unless the
// dialogue is shown, and with -q nothing but the line of a failure.
struct logMode {
  bool transcript = true;  // the "send: " and "recv: " lines
  bool notes = true;       // logLine and logLinef; a failure's line always goes out
  bool timestamps = true;
};
void logSetMode(const logMode& mode);

// Where this thread's lines go instead of standard error (a station's board, one thread
// each): the text of each write, as it would have gone out; an empty function puts the
// thread back on standard error. The mode still decides which lines are made.
void logSetThreadSink(std::function<void(const std::string&)> to);

// A line drawn in place on the terminal (lpc8xx's progress), `width` columns wide; 0 once
// it is gone. The next line written blanks it first, so that no message lands on its end.
void logSetOverdrawn(size_t width);

// A line of the dialogue: logged as logLine (or logLater) does, unless the mode hides it.
void transcriptLine(const std::string& msg);
void transcriptLater(const std::string& msg);

// Test hooks. While capturing, lines go to the capture buffer instead of stderr, in the
// writes they would have taken. logCaptured() shows what has been written so far (not the
// lines still held); logCaptureStop() flushes them first.
void logCaptureStart();
const std::string& logCaptured();
// How many writes the captured text took.
size_t logCapturedWrites();
std::string logCaptureStop();
