/*
 * Hands out consecutive 32-bit numbers kept as text in a file. Taking one locks out other threads
 * and then other processes, parses the text, writes back the number plus one in the same base and
 * width, and returns the old number only after the sync. A failure at any of these steps is fatal,
 * so the caller gets no number.
 */
#include "lpc8xx/serialfile.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/strfmt.h"

std::optional<serialText> parseSerialText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = text.find_last_not_of(" \t\r\n");
  std::string digits = text.substr(first, last - first + 1);
  serialText r;
  // A bare "0x" is too short to count as hex, and is then refused for its x.
  r.hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (r.hex) digits = digits.substr(2);
  const std::string allowed = r.hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Ten digits are enough for 4294967295 and keep stoull within 64 bits; leading zeros count
  // towards them.
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of(allowed) != std::string::npos)
    return std::nullopt;
  r.value = std::stoull(digits, nullptr, r.hex ? 16 : 10);
  if (r.value > UINT32_MAX) return std::nullopt;
  r.width = static_cast<int>(digits.size());
  return r;
}

// The width is a minimum: "0099" is followed by "0100", but "99" grows to "100".
std::string serialTextFor(const serialText& old, uint64_t value) {
  const unsigned long long v = value;
  return old.hex ? strfmt("0x%0*llX\n", old.width, v) : strfmt("%0*llu\n", old.width, v);
}

serialFile::serialFile(const std::string& name) : file_(name, false, openError_) {
  if (!file_.open()) {
    fatal(openError_ +
          " (the serial number file must exist and hold the next number, such as 1000)");
  }
}

uint32_t serialFile::take() {
  // Declared first, so released last, after the file's lock has gone.
  const std::lock_guard<std::mutex> hold(threads_);
  std::string err;
  if (!file_.lock(err)) fatal(err);
  // Unlocked on every way out; a killed process loses its lock with it.
  struct unlocker {
    jobFile& f;
    ~unlocker() { f.unlock(); }
  } unlockLater{file_};
  std::string text;
  if (!file_.readAll(text, err)) fatal(err);
  const std::optional<serialText> now = parseSerialText(text);
  if (!now) {
    fatalf(
        "%s does not hold a serial number (a decimal number, or hex after 0x, up to "
        "4294967295): it holds \"%s\"",
        file_.name().c_str(), text.substr(0, 40).c_str());
  }
  // The last number given out is 4294967294, since its successor must still fit in the file.
  if (now->value == UINT32_MAX) {
    fatalf("%s: the 32-bit serial numbers are used up", file_.name().c_str());
  }
  if (!file_.rewrite(serialTextFor(*now, now->value + 1), err) || !file_.sync(err)) fatal(err);
  return static_cast<uint32_t>(now->value);
}
