#pragma once

// What a correct run looks like, written down once: the logged dialogue and the chip's
// flash afterwards. Every suite (ISP units, end to end, Windows under Wine through the
// flash810-oracle program) checks against these.

#include <cstddef>
#include <string>
#include <vector>

// The handshake as logged: "?", Synchronized, the clock line, then echo off.
inline std::vector<std::string> expectedHandshake() {
  return {
      "send: ?",
      "recv: Synchronized<CR><LF>[Synchronized]",
      "send: Synchronized<CR><LF>",
      "recv: Synchronized<CR><LF>[Synchronized]",
      "recv: OK<CR><LF>[OK]",
      "send: 12284<CR><LF>",
      "recv: 12284<CR><LF>[12284]",
      "recv: OK<CR><LF>[OK]",
      "send: A 0<CR><LF>",
      "recv: A 0<CR><LF>[A 0]",
      "recv: 0<CR><LF>[0]",
  };
}

// The handshake as logged with a chip still synchronised from an earlier run: "?" gets no
// answer, the empty line after it gets INVALID_COMMAND (after the "?" echoed back, when the
// earlier run left echo on), and the handshake is skipped.
inline std::vector<std::string> expectedResync(bool echoOn) {
  std::vector<std::string> v = {"send: ?", "send: <CR><LF>"};
  if (echoOn) v.push_back("recv: ?<CR><LF>[?]");
  v.push_back("recv: 1<CR><LF>[1]");
  v.push_back(
      "the chip is still synchronized from an earlier run (it answered the empty line with a "
      "status); skipping the handshake");
  v.push_back("send: A 0<CR><LF>");
  if (echoOn) v.push_back("recv: A 0<CR><LF>[A 0]");
  v.push_back("recv: 0<CR><LF>[0]");
  return v;
}

// A log from expectedLog with the handshake of a chip still synchronised in its place.
inline std::vector<std::string> withResync(std::vector<std::string> log, bool echoOn) {
  const size_t at = 1;  // after the binfile line
  log.erase(log.begin() + at, log.begin() + at + expectedHandshake().size());
  const std::vector<std::string> resync = expectedResync(echoOn);
  log.insert(log.begin() + at, resync.begin(), resync.end());
  return log;
}

// The log lines, without their timestamps, of a run that flashes an image of `size`
// bytes read from `path`; `fallbackUnlock` when the chip refuses the first unlock code.
inline std::vector<std::string> expectedLog(const std::string& path, size_t size, bool verify,
                                            bool fallbackUnlock) {
  std::vector<std::string> v = {"binfile: " + path + ", size: " + std::to_string(size) + " bytes"};
  for (auto& l : expectedHandshake()) v.push_back(l);
  const auto status = [&v](const std::string& line, const char* code) {
    v.push_back("send: " + line + "<CR><LF>");
    v.push_back(std::string("recv: ") + code + "<CR><LF>[" + code + "]");
  };
  status("U 31705", fallbackUnlock ? "16" : "0");
  if (fallbackUnlock) status("U 23130", "0");
  for (size_t addr = 0; addr < size; addr += 64) {
    const std::string s = std::to_string(addr / 1024) + " " + std::to_string(addr / 1024);
    status("W 268436224 64", "0");
    if (addr % 1024 == 0) {
      status("P " + s, "0");
      status("E " + s, "0");
    }
    status("P " + s, "0");
    status("C " + std::to_string(addr) + " 268436224 64", "0");
  }
  for (size_t addr = 0; verify && addr < size; addr += 64) {
    status("R " + std::to_string(addr) + " 64", "0");
  }
  v.push_back("done!");
  return v;
}

// The chip's flash after the image went in: the image, the zero bytes that filled up its
// last 64-byte block, and erased bytes (0xFF) up to the end of the flash.
inline std::string expectedFlash(const std::string& image, size_t flashSize = 4096) {
  std::string f = image.substr(0, flashSize);
  f.resize((f.size() + 63) / 64 * 64, '\0');
  f.resize(flashSize, '\xFF');
  return f;
}
