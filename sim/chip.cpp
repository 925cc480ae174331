#include "sim/chip.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "sim/report.h"

namespace {

constexpr uint32_t partId = 33024;
constexpr uint32_t bootCodeMajor = 1;
constexpr uint32_t bootCodeMinor = 0;
constexpr std::array<uint32_t, 4> uniqueId = {0x4c504338, 0x31305349, 0x4d000000, 0x00000810};
constexpr int eraseMsPerSector = 100;
constexpr int programMsPerPage = 1;
constexpr uint32_t pageSize = 64;
constexpr size_t maxLine = 256;  // longer lines are cut; no real command comes close
constexpr std::string_view commandLetters = "UAWRPECIJKNG";

// Return codes of the boot ROM.
enum returnCode : int {
  success = 0,
  invalidCommand = 1,
  srcAddrError = 2,
  dstAddrError = 3,
  srcAddrNotMapped = 4,
  dstAddrNotMapped = 5,
  countError = 6,
  invalidSector = 7,
  sectorNotBlank = 8,
  sectorNotPrepared = 9,
  paramError = 12,
  addrError = 13,
  addrNotMapped = 14,
  cmdLocked = 15,
  invalidCode = 16,
};

// Plain decimal digits that fit in 32 bits: no sign, no spaces, no hex.
bool toNumber(const std::string& s, uint32_t& v) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t acc = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
    acc = acc * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (acc > 0xffffffffu) return false;
  v = static_cast<uint32_t>(acc);
  return true;
}

template <size_t count>
bool numbers(const std::vector<std::string>& a, std::array<uint32_t, count>& out) {
  if (a.size() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!toNumber(a[i], out[i])) return false;
  }
  return true;
}

// Parameters are separated by exactly one space, so "W  1" yields an empty word.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words(1);
  for (const char ch : text) {
    if (ch == ' ') {
      words.emplace_back();
    } else {
      words.back() += ch;
    }
  }
  return words;
}

bool hasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b >= 0x7f;
  });
}

bool sectorsValid(uint32_t first, uint32_t last) { return first <= last && last < sectorCount; }

unsigned sectorMask(uint32_t first, uint32_t last) {
  return ((1u << (last + 1)) - 1) & ~((1u << first) - 1);
}

void sendJunk(chipWire& w, junkKind kind) {
  switch (kind) {
  case junkKind::digits: return w.sendJunk(std::string(100000, '7') + "\r\n", "digits");
  case junkKind::longLine: return w.sendJunk(std::string(1048576, 'x'), "long");
  case junkKind::control: {
    static constexpr char bytes[] = {'\x1b', '[', '2', 'J', '\0', '\x07', 'A', '\x7f', '\r', '\n'};
    return w.sendJunk(std::string(bytes, sizeof bytes), "control");
  }
  }
}

bool validCopySize(uint32_t n) { return n == 64 || n == 128 || n == 256 || n == 512 || n == 1024; }

}  // namespace

chip::chip(chipConfig cfg, std::vector<uint8_t> flash, chipWire& wire, report& rep)
    : cfg_(std::move(cfg)), flash_(std::move(flash)), ram_(ramSize, 0), wire_(wire), rep_(rep) {
  flash_.resize(flashSize, 0xff);
}

void chip::receive(uint8_t b) {
  const bool crBefore = std::exchange(crEnded_, false);
  if (stage_ == stage::running) {
    violationOnce(notedRunning_, "bytes after G: the chip runs the user's code and reads no more");
    return;
  }
  if (stage_ == stage::dataIn) {
    dataByte(b, crBefore);
    return;
  }
  const bool lineEnd = b == '\r' || b == '\n';
  if (!lineEnd) noteEarly();
  // Auto-baud locks on to a "?" anywhere; once answered, only a "?" starting a line retries.
  if (b == '?' && (stage_ == stage::unsynced || (stage_ == stage::syncReply && line_.empty()))) {
    syncRequest();
    return;
  }
  if (stage_ == stage::unsynced && !lineEnd) {
    violationOnce(notedUnsynced_, "bytes before synchronisation: the chip waits for \"?\"");
  }
  lineByte(b, crBefore);
}

void chip::lineByte(uint8_t b, bool crBefore) {
  if (b == '\r' || b == '\n') {
    if (b == '\n' && crBefore) return;  // the LF of a CR LF
    crEnded_ = b == '\r';
    endLine();
    return;
  }
  if (line_.size() >= maxLine) {
    violationOnce(notedLong_, "line longer than " + std::to_string(maxLine) + " bytes, cut");
    return;
  }
  line_ += static_cast<char>(b);
}

void chip::endLine() {
  if (line_.empty()) return;  // extra CR/LF
  std::string text;
  text.swap(line_);
  notedLong_ = false;
  notedEarly_ = false;
  lastLine_ = text;
  rep_.put("line", text);
  switch (stage_) {
  case stage::syncReply:
  case stage::clock: handshakeLine(text); return;
  case stage::commands: command(text); return;
  default: return;  // unsynced or noisy: heard, not answered
  }
}

void chip::syncRequest() {
  rep_.put("line", "?");
  line_.clear();
  lastLine_ = "?";
  notedEarly_ = false;
  if (cfg_.silent) return;
  if (cfg_.noiseHandshake) {
    wire_.noiseForever();
    stage_ = stage::noisy;
    return;
  }
  wire_.sendNoise(cfg_.noiseBeforeSync);
  wire_.sendLine("Synchronized", 0);
  stage_ = stage::syncReply;
  notedUnsynced_ = false;
}

void chip::handshakeLine(const std::string& text) {
  uint32_t khz = 0;
  const bool ok = stage_ == stage::syncReply ? text == "Synchronized" : toNumber(text, khz);
  if (!ok) {
    const char* wanted = stage_ == stage::syncReply ? "\"Synchronized\"" : "the clock in kHz";
    rep_.put("violation", std::string("handshake expected ") + wanted + ", got \"" + text +
                              "\"; the chip waits for \"?\" again");
    stage_ = stage::unsynced;
    return;
  }
  wire_.sendLine(text, 0);  // the handshake always echoes
  wire_.sendLine("OK", 0);
  stage_ = stage_ == stage::syncReply ? stage::clock : stage::commands;
  echo_ = true;
}

void chip::dataByte(uint8_t b, bool crBefore) {
  // A LF right after the W line's CR is the rest of a CR LF, whenever it arrives: whether
  // it came before the answer cannot be told once the pty has split the client's write.
  if (b == '\n' && crBefore) return;
  if (wire_.sending()) {
    violationOnce(notedEarly_, "data for \"" + lastLine_ + "\" sent before the chip answered");
  }
  ram_[dataAddr_ - ramAddr + dataGot_] = b;
  if (++dataGot_ == dataLen_) {
    rep_.put("data-in", std::to_string(dataLen_));
    stage_ = stage::commands;
  }
}

void chip::noteEarly() {
  if (!wire_.sending()) return;
  violationOnce(notedEarly_, "bytes sent before the answer to \"" + lastLine_ + "\" was complete");
}

void chip::violationOnce(bool& noted, const std::string& text) {
  if (noted) return;
  noted = true;
  rep_.put("violation", text);
}

void chip::command(const std::string& text) {
  if (muted_) return;  // hung: the line is heard (and reported), nothing is carried out
  if (echo_) say(text);
  if (hasControlBytes(text)) {
    rep_.put("violation",
             "control bytes in a command line: data without a W, or more than announced?");
  }
  std::vector<std::string> words = splitWords(text);
  const std::string name = words.front();
  if (name.size() != 1 || commandLetters.find(name[0]) == std::string_view::npos) {
    return answer(invalidCommand);
  }
  if (const std::optional<int> code = refusedWith(name[0])) return answer(*code);
  words.erase(words.begin());
  run(name[0], words);
}

std::optional<int> chip::refusedWith(char letter) {
  const uint64_t n = ++seen_[letter];
  for (const refusal& r : cfg_.refusals) {
    if (r.letter == letter && r.nth == n) return r.code;
  }
  return std::nullopt;
}

void chip::run(char letter, const args& a) {
  switch (letter) {
  case 'U': return cmdUnlock(a);
  case 'A': return cmdEcho(a);
  case 'W': return cmdWrite(a);
  case 'R': return cmdRead(a);
  case 'P': return cmdPrepare(a);
  case 'E': return cmdErase(a);
  case 'C': return cmdCopy(a);
  case 'I': return cmdBlankCheck(a);
  case 'G': return cmdGo(a);
  default: return cmdInfo(letter, a);
  }
}

void chip::answer(int code, int busyMs) {
  if (muted_) return;
  ++statuses_;
  if (statuses_ == cfg_.junkBefore.nth) sendJunk(wire_, cfg_.junkBefore.kind);
  wire_.sendLine(std::to_string(code), busyMs);
  if (statuses_ == cfg_.strayAfter) wire_.sendStray("0");
  muted_ = statuses_ == cfg_.muteAfter;
}

// Lines and data other than the status line, silenced with it.
void chip::say(const std::string& text) {
  if (!muted_) wire_.sendLine(text, 0);
}

void chip::sayData(const std::string& bytes) {
  if (!muted_) wire_.sendData(bytes);
}

void chip::cmdUnlock(const args& a) {
  std::array<uint32_t, 1> v{};
  if (!numbers(a, v)) return answer(paramError);
  if (v[0] != cfg_.unlockCode) return answer(invalidCode);  // a wrong code leaves the lock as it is
  unlocked_ = true;
  answer(success);
}

void chip::cmdEcho(const args& a) {
  std::array<uint32_t, 1> v{};
  if (!numbers(a, v) || v[0] > 1) return answer(paramError);
  echo_ = v[0] == 1;
  answer(success);
}

// Any RAM is accepted, also the ROM's own area below 0x10000300: a client copying 512 or
// 1024 bytes at once has to stage them there on a 1 KB part.
void chip::cmdWrite(const args& a) {
  std::array<uint32_t, 2> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [addr, n] = v;
  if (addr % 4 != 0) return answer(addrError);
  if (addr < ramAddr || memory(addr, n) == nullptr) return answer(addrNotMapped);
  if (n % 4 != 0) return answer(countError);
  answer(success);
  if (n == 0) return;
  dataAddr_ = addr;
  dataLen_ = n;
  dataGot_ = 0;
  stage_ = stage::dataIn;
}

void chip::cmdRead(const args& a) {
  std::array<uint32_t, 2> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [addr, n] = v;
  if (addr % 4 != 0) return answer(addrError);
  const uint8_t* p = memory(addr, n);
  if (p == nullptr) return answer(addrNotMapped);
  if (n % 4 != 0) return answer(countError);
  answer(success);
  if (n > 0) sayData(std::string(p, p + n));
}

void chip::cmdPrepare(const args& a) {
  std::array<uint32_t, 2> v{};
  if (!numbers(a, v)) return answer(paramError);
  if (!sectorsValid(v[0], v[1])) return answer(invalidSector);
  prepared_ |= sectorMask(v[0], v[1]);
  answer(success);
}

void chip::cmdErase(const args& a) {
  std::array<uint32_t, 2> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [first, last] = v;
  if (!unlocked_) return answer(cmdLocked);
  if (!sectorsValid(first, last)) return answer(invalidSector);
  if (!prepared(first, last)) return answer(sectorNotPrepared);
  std::fill(flash_.begin() + first * sectorSize, flash_.begin() + (last + 1) * sectorSize, 0xff);
  prepared_ = 0;  // each erase or copy needs a fresh prepare
  answer(success, eraseMsPerSector * static_cast<int>(last - first + 1));
}

void chip::cmdCopy(const args& a) {
  std::array<uint32_t, 3> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [dst, src, n] = v;
  if (!unlocked_) return answer(cmdLocked);
  if (dst % pageSize != 0) return answer(dstAddrError);
  if (src % 4 != 0) return answer(srcAddrError);
  if (!validCopySize(n)) return answer(countError);
  if (uint64_t{dst} + n > flashSize) return answer(dstAddrNotMapped);
  const uint8_t* from = src >= ramAddr ? memory(src, n) : nullptr;
  if (from == nullptr) return answer(srcAddrNotMapped);
  if (!prepared(dst / sectorSize, (dst + n - 1) / sectorSize)) return answer(sectorNotPrepared);
  for (uint32_t i = 0; i < n; ++i) flash_[dst + i] &= from[i];  // programming only clears bits
  if (cfg_.corruptAddr && *cfg_.corruptAddr >= dst && *cfg_.corruptAddr < dst + n) {
    flash_[*cfg_.corruptAddr] ^= 0x01;
  }
  prepared_ = 0;
  answer(success, programMsPerPage * static_cast<int>(n / pageSize));
}

// On a non-blank sector: 8, the flash address of the first word that is not all ones, and
// that word's value (little-endian).
void chip::cmdBlankCheck(const args& a) {
  std::array<uint32_t, 2> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [first, last] = v;
  if (!sectorsValid(first, last)) return answer(invalidSector);
  const auto begin = flash_.begin() + first * sectorSize;
  const auto end = flash_.begin() + (last + 1) * sectorSize;
  const auto it = std::find_if(begin, end, [](uint8_t b) { return b != 0xff; });
  if (it == end) return answer(success);
  const auto addr = static_cast<uint32_t>(it - flash_.begin()) & ~3u;
  const uint32_t word = flash_[addr] | flash_[addr + 1] << 8 | flash_[addr + 2] << 16 |
                        static_cast<uint32_t>(flash_[addr + 3]) << 24;
  answer(sectorNotBlank);
  say(std::to_string(addr));
  say(std::to_string(word));
}

void chip::cmdGo(const args& a) {
  uint32_t addr = 0;
  if (a.size() != 2 || !toNumber(a[0], addr) || a[1] != "T") return answer(paramError);
  if (!unlocked_) return answer(cmdLocked);
  if (memory(addr, 2) == nullptr) return answer(addrNotMapped);
  answer(success);
  stage_ = stage::running;
}

void chip::cmdInfo(char letter, const args& a) {
  if (!a.empty()) return answer(paramError);
  answer(success);
  if (letter == 'J') {
    say(std::to_string(partId));
  } else if (letter == 'K') {
    say(std::to_string(bootCodeMajor));
    say(std::to_string(bootCodeMinor));
  } else {
    for (const uint32_t word : uniqueId) say(std::to_string(word));
  }
}

// The bytes at addr..addr+n-1 when they lie wholly in flash or wholly in RAM.
uint8_t* chip::memory(uint64_t addr, uint64_t n) {
  if (addr < flashSize && addr + n <= flashSize) return flash_.data() + addr;
  if (addr >= ramAddr && addr < ramAddr + ramSize && addr + n <= ramAddr + ramSize) {
    return ram_.data() + (addr - ramAddr);
  }
  return nullptr;
}

bool chip::prepared(uint32_t first, uint32_t last) const {
  const unsigned mask = sectorMask(first, last);
  return (prepared_ & mask) == mask;
}
