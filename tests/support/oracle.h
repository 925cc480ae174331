#pragma once

// What a correct run looks like, written down once: the logged dialogue and the chip's
// flash afterwards. Every suite (ISP units, end to end, Windows under Wine through the
// flash810-oracle program) checks against these.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// The handshake as logged with an LPC810 still synchronised from an earlier run: "?" gets
// no answer; "J" ends the line the chip holds as "?J", which earns INVALID_COMMAND, and a
// second "J" earns 0 and the part id (each echoed, when the earlier run left echo on);
// then the handshake is skipped.
inline std::vector<std::string> expectedResync(bool echoOn) {
  std::vector<std::string> v = {"send: ?", "send: J<CR><LF>"};
  if (echoOn) v.push_back("recv: ?J<CR><LF>[?J]");
  v.push_back("recv: 1<CR><LF>[1]");
  v.push_back("send: J<CR><LF>");
  if (echoOn) v.push_back("recv: J<CR><LF>[J]");
  v.push_back("recv: 0<CR><LF>[0]");
  v.push_back("recv: 33024<CR><LF>[33024]");
  v.push_back("the chip is still synchronized from an earlier run (part id 33024, LPC810M021FN8)");
  v.push_back("send: A 0<CR><LF>");
  if (echoOn) v.push_back("recv: A 0<CR><LF>[A 0]");
  v.push_back("recv: 0<CR><LF>[0]");
  return v;
}

// A log from expectedLog with the handshake of a chip still synchronised in its place.
inline std::vector<std::string> withResync(std::vector<std::string> log, bool echoOn) {
  // The handshake starts after the binfile line and any warnings.
  const auto at = std::find(log.begin(), log.end(), "send: ?");
  if (at == log.end()) return log;
  const auto after = log.erase(at, at + static_cast<std::ptrdiff_t>(expectedHandshake().size()));
  const std::vector<std::string> resync = expectedResync(echoOn);
  log.insert(after, resync.begin(), resync.end());
  return log;
}

// The warnings logged before the port is opened, for the raw images the suites flash (no
// protection pattern): an empty image, and a vector table whose words 0-7 (zero-filled
// past the image's end) do not sum to 0.
inline std::vector<std::string> expectedWarnings(const std::string& image) {
  if (image.empty()) return {"warning: the image is empty: nothing will be written"};
  uint32_t words[8] = {};
  for (size_t i = 0; i < 32 && i < image.size(); ++i) {
    words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(image[i])) << (8 * (i % 4));
  }
  uint32_t sum = 0;
  for (const uint32_t w : words) sum += w;
  if (sum == 0) return {};
  char text[512];
  std::snprintf(text, sizeof text,
                "warning: vector table checksum: the word at 0x1C is 0x%08x%s but must be 0x%08x "
                "for words 0-7 to sum to 0 (they sum to 0x%08x), so the boot ROM will not start "
                "this image at reset and stays in ISP mode; flash810 writes the image as it is: "
                "set that word in your build (see the README)",
                static_cast<unsigned>(words[7]),
                image.size() < 32 ? " (zero fill after the image's end)" : "",
                static_cast<unsigned>(words[7] - sum), static_cast<unsigned>(sum));
  return {text};
}

// The run's duration is the one part of a log that differs from run to run: the closing
// line's "1.9 s" is compared as "N.N s".
inline std::string withoutDuration(const std::string& line) {
  const size_t at = line.rfind(", ");
  if (line.rfind("wrote ", 0) != 0 || at == std::string::npos) return line;
  const std::string tail = line.substr(at + 2);  // "1.9 s"
  const size_t dot = tail.find('.');
  const bool seconds = dot != std::string::npos && dot > 0 && tail.size() == dot + 4 &&
                       tail.compare(dot + 2, 2, " s") == 0 &&
                       tail.find_first_not_of("0123456789") == dot &&
                       std::isdigit(static_cast<unsigned char>(tail[dot + 1]));
  return seconds ? line.substr(0, at) + ", N.N s" : line;
}

// The line before "done!", its duration as withoutDuration() leaves it.
inline std::string expectedSummary(size_t size, bool verify) {
  if (size == 0) return "wrote nothing: the image is empty, N.N s";
  const auto count = [](size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  const size_t sectors = (size + 1023) / 1024;
  return "wrote " + count(size, "byte") + " in " + count((size + 63) / 64, "block") + ", erased " +
         (sectors == 1 ? std::string("sector 0") : "sectors 0-" + std::to_string(sectors - 1)) +
         (verify ? ", verified" : ", not verified") + ", N.N s";
}

// The log lines, without their timestamps, of a run that flashes `image` read from
// `path`; `fallbackUnlock` when the chip refuses the first unlock code. An image larger
// than 4 KB has the chip's part id read after the unlock: `partId` is what "J" answers.
inline std::vector<std::string> expectedLog(const std::string& path, const std::string& image,
                                            bool verify, bool fallbackUnlock,
                                            const std::string& partId = "33024") {
  const size_t size = image.size();
  std::vector<std::string> v = {"binfile: " + path + ", size: " + std::to_string(size) + " bytes"};
  for (auto& l : expectedWarnings(image)) v.push_back(l);
  for (auto& l : expectedHandshake()) v.push_back(l);
  const auto status = [&v](const std::string& line, const char* code) {
    v.push_back("send: " + line + "<CR><LF>");
    v.push_back(std::string("recv: ") + code + "<CR><LF>[" + code + "]");
  };
  status("U 31705", fallbackUnlock ? "16" : "0");
  if (fallbackUnlock) status("U 23130", "0");
  if (size > 4096) {
    status("J", "0");
    v.push_back("recv: " + partId + "<CR><LF>[" + partId + "]");
  }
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
  v.push_back(expectedSummary(size, verify));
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
