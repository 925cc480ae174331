#pragma once

// Serial numbers for a station's boards, from a file that holds the next one as text and
// that several stations may share.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lpc8xx/jobfile.h"

class serialFile {
 public:
  // Opens FILE, which must exist and hold a number; a failure is fatal.
  explicit serialFile(const std::string& name);
  // The next number: taken under the file's lock, the one after it written back and synced
  // before the lock goes, so that no number is ever given twice, whatever is killed when.
  // A failure is fatal (in the calling thread).
  uint32_t take();

 private:
  std::mutex threads_;  // a POSIX lock is the process's: it does not keep our threads apart
  std::string openError_;
  jobFile file_;
};

// The number a serial file holds: decimal, or hexadecimal after 0x, with white space
// around it; its digits' count (leading zeros kept when written back) and base.
struct serialText {
  uint64_t value = 0;
  int width = 0;
  bool hex = false;
};
std::optional<serialText> parseSerialText(const std::string& text);
// The text for `value`, as wide as the old one was and in its base; a LF at the end.
std::string serialTextFor(const serialText& old, uint64_t value);
