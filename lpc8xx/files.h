#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file replaced whole or not at all. open() creates a temporary file in the target's
// folder (so a path that cannot be written fails before any work is done); commit() writes
// the bytes, flushes them to the disk and renames the temporary file over the target. Until
// then, and after any failure, the target is as it was and the temporary file is removed:
// by the destructor, or at exit when fatal() ends the run without unwinding.
class fileReplacement {
 public:
  fileReplacement() = default;
  ~fileReplacement();
  fileReplacement(const fileReplacement&) = delete;
  fileReplacement& operator=(const fileReplacement&) = delete;

  // False, with err naming the step, the file and the system's reason.
  bool open(const std::string& path, std::string& err);
  bool commit(const std::vector<uint8_t>& data, std::string& err);

 private:
  void discard();

  std::string path_;
  std::string temp_;  // "" once renamed or removed
  int fd_ = -1;
};

// Writes the bytes as the whole file through a fileReplacement. False, with err naming the
// step, the file and the system's reason, when that fails; the old file is then untouched.
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string& err);

// What `read` writes, told by the name's extension (any case): .bin raw, .hex/.ihex Intel
// HEX, .srec/.s19/.mot S-records; none for any other name, which is refused.
enum class dumpFormat { none, raw, intelHex, srec };
dumpFormat dumpFormatFor(const std::string& name);
