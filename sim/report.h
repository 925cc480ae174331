#pragma once

#include <cstdio>
#include <memory>
#include <string>

// The sim's record of a session: one "<kind> <text>" line per event, flushed at once so a
// reader sees each line as soon as the event has happened.
class report {
 public:
  report() = default;  // records nothing
  // Creates or truncates path. On failure returns false and sets err.
  bool open(const std::string& path, std::string& err);
  void put(const std::string& kind, const std::string& text);

 private:
  struct fileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, fileCloser> file_;
  bool failed_ = false;
};

// Text with bytes outside printable ASCII, and the backslash itself, written as \xNN.
std::string escapeText(const std::string& text);
