#include "sim/chip.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/strfmt.h"
#include "sim/report.h"

namespace {

constexpr uint32_t bootCodeMajor = 1;
constexpr uint32_t bootCodeMinor = 0;
constexpr int eraseMsPerSector = 100;
constexpr int programMsPerPage = 1;
constexpr uint32_t pageSize = 64;
constexpr size_t maxLine = 256;  // longer lines are cut; no real command comes close
constexpr std::string_view commandLetters = "UAWRPECIJKNGMB";
constexpr uint32_t stagingAddr = 0x10000300;  // RAM from here up is the clients' own
constexpr uint32_t stackTop = 0x10000270;     // the ISP handler's stack grows down from here
constexpr uint32_t remapSize = 64;
constexpr std::array<uint32_t, 5> baudRates = {9600, 19200, 38400, 57600, 115200};

// The boot ROM's Cortex-M0+ vector table after the initial stack pointer: Thumb (odd)
// handler addresses in the boot ROM, zero in the slots the architecture reserves.
// Slot 7 (0x1C), where user code keeps its checksum, is one of the reserved ones.
constexpr uint32_t reserved = 0;
constexpr std::array<uint32_t, 15> bootVectors = {
    0x1FFF00C1,  // reset
    0x1FFF00D5,  // NMI
    0x1FFF00D7,  // hard fault
    reserved,   reserved, reserved, reserved, reserved, reserved, reserved,
    0x1FFF00D9,  // SVCall
    reserved,   reserved,
    0x1FFF00DB,  // PendSV
    0x1FFF00DD,  // SysTick
};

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
  compareError = 10,
  invalidBaudRate = 17,
  invalidStopBit = 18,
  crpEnabled = 19,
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

uint64_t sectorMask(uint32_t first, uint32_t last) {
  const uint64_t upTo = last >= 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1;
  return upTo & ~((uint64_t{1} << first) - 1);
}

uint32_t wordAt(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What the boot ROM shows at flash 0-63: stack pointer at the top of RAM, then its vectors.
std::string bootVectorTable(uint32_t ramSize) {
  std::string t;
  auto put = [&t](uint32_t w) {
    for (int i = 0; i < 4; ++i) t += static_cast<char>((w >> (8 * i)) & 0xff);
  };
  put(ramBase + ramSize);
  for (const uint32_t v : bootVectors) put(v);
  return t;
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

std::string resetVerdict(const std::vector<uint8_t>& flash) {
  const uint32_t sum = vectorSum(flash);
  const crpLevel crp = crpOf(flash);
  std::string text = sum == 0 ? "at reset the chip would start the flash (vector checksum valid: "
                                "words 0-7 sum to 0)"
                              : strfmt(
                                    "at reset the chip would stay in the boot ROM (vector "
                                    "checksum invalid: words 0-7 sum to 0x%08x, not 0)",
                                    static_cast<unsigned>(sum));
  if (crp == crpLevel::none) return text + ", no code read protection";
  return text + strfmt(", code read protection %s (0x%08x at 0x2FC)", crpName(crp),
                       static_cast<unsigned>(crpPattern(crp)));
}

// The protection is read once, here: a pattern programmed later counts from the next start.
chip::chip(chipConfig cfg, std::vector<uint8_t> flash, chipWire& wire, report& rep)
    : cfg_(std::move(cfg)),
      flash_(std::move(flash)),
      ram_(cfg_.model.ramSize, 0),
      wire_(wire),
      rep_(rep) {
  flash_.resize(cfg_.model.flashSize, 0xff);
  boot(cfg_.bootFlash);
}

// What the boot ROM does at reset: it reads the protection, and starts valid user code when
// the ISP pin is high (or is not sampled at all); otherwise it enters ISP mode.
void chip::boot(bool ispPinHigh) {
  crp_ = crpOf(flash_);
  if (crp_ != crpLevel::none) rep_.put("crp", crpName(crp_));
  const bool valid = vectorSum(flash_) == 0;
  if (ispPinHigh) {
    rep_.put("boot", valid ? "valid user code: the chip runs the flash, it never answers"
                           : "no valid user code: the chip enters ISP");
    if (valid) return programStarts(true);
  }
  if (crp_ != crpLevel::crp3 && crp_ != crpLevel::noIsp) return;
  // Both keep the boot ROM from sampling the ISP pin, so that it starts the user code; with
  // no valid user code to start it enters ISP all the same.
  if (valid) {
    rep_.put("crp", "valid user code: the chip does not enter ISP, it never answers");
    programStarts(true);
  } else if (crp_ == crpLevel::noIsp) {
    rep_.put("crp", "no valid user code: the chip enters ISP, no command is restricted");
    crp_ = crpLevel::none;
  } else {
    // The manuals say no more of CRP3 in ISP; the strictest level that allows ISP at all.
    rep_.put("crp", "no valid user code: the chip enters ISP with CRP2's restrictions");
    crp_ = crpLevel::crp2;
  }
}

// The chip leaves the boot ROM for the program in its flash: at a reset (valid user code,
// the ISP pin high or not sampled) or by G. Whatever the program does with the port starts
// here; our test images only loop, so it keeps the port and answers nothing.
void chip::programStarts(bool fromReset) {
  if (fromReset) {
    cfg_.silent = true;  // "?" and the rest are heard (and reported), never answered
    stage_ = stage::unsynced;
    return;
  }
  stage_ = stage::running;
}

// SYSRESETREQ: everything the ISP handler held is gone, and the boot ROM starts afresh with
// the ISP pin high (nothing here holds it low).
void chip::systemReset() {
  stage_ = stage::unsynced;
  line_.clear();
  crEnded_ = crEchoed_ = lineHeld_ = false;
  echo_ = true;
  unlocked_ = false;
  prepared_ = 0;
  boot(true);
}

void chip::receive(uint8_t b, long long clientBaud) {
  if (wrongRate(clientBaud)) return;
  const bool crBefore = std::exchange(crEnded_, false);
  const bool crEchoed = std::exchange(crEchoed_, false);
  if (std::exchange(lineHeld_, false)) {
    if (b == '\n') {
      wire_.sendEcho(b);
      endLine(true);
      return;
    }
    endLine(true);  // no LF came: the line ended with its CR, and this byte is the next one
  }
  if (stage_ == stage::running) {
    violationOnce(notedRunning_, "bytes after G: the chip runs the user's code and reads no more");
    return;
  }
  const bool echoed = echoes(b, crBefore, crEchoed);
  if (echoed) wire_.sendEcho(b);
  if (stage_ == stage::dataIn) {
    dataByte(b, crBefore, echoed);
    return;
  }
  const bool lineEnd = b == '\r' || b == '\n';
  if (!lineEnd) noteEarly();
  // Auto-baud locks on to a "?" anywhere. Once answered, a "?" is part of the line the
  // chip waits for, which then is not "Synchronized".
  if (b == '?' && stage_ == stage::unsynced) {
    syncRequest(clientBaud);
    return;
  }
  if (stage_ == stage::unsynced && !lineEnd) {
    violationOnce(notedUnsynced_, "bytes before synchronisation: the chip waits for \"?\"");
  }
  lineByte(b, crBefore, echoed);
}

void chip::endHeldLine() {
  if (std::exchange(lineHeld_, false)) endLine(true);
}

// Each byte goes back as it arrives: always during the handshake, and with echo on after
// it. The LF of a CR LF goes back only when its CR did, so "A 1" turns echo on from the
// next line, not halfway through its own line end.
bool chip::echoes(uint8_t b, bool crBefore, bool crEchoed) const {
  if (muted_ || (b == '\n' && crBefore && !crEchoed)) return false;
  switch (stage_) {
  case stage::syncReply:
  case stage::clock: return true;
  case stage::commands:
  case stage::dataIn: return echo_;
  default: return false;
  }
}

void chip::lineByte(uint8_t b, bool crBefore, bool echoed) {
  if (b == '\r' || b == '\n') {
    if (b == '\n' && crBefore) return;  // the LF of a CR LF
    crEnded_ = b == '\r';
    crEchoed_ = crEnded_ && echoed;
    if (crEchoed_ && !line_.empty()) {
      lineHeld_ = true;
      return;
    }
    endLine(echoed);
    return;
  }
  if (line_.size() >= maxLine) {
    violationOnce(notedLong_, "line longer than " + std::to_string(maxLine) + " bytes, cut");
    return;
  }
  line_ += static_cast<char>(b);
}

void chip::endLine(bool echoed) {
  if (line_.empty()) return;  // extra CR/LF
  std::string text;
  text.swap(line_);
  notedLong_ = false;
  notedEarly_ = false;
  lastLine_ = text;
  rep_.put("line", text);
  if (echoed) wire_.echoDone("echo", text, false);
  switch (stage_) {
  case stage::syncReply:
  case stage::clock: handshakeLine(text); return;
  case stage::commands: command(text); return;
  default: return;  // unsynced or noisy: heard, not answered
  }
}

// Once the chip has locked on to a rate, a byte sent at another one reaches it as garbage:
// it is dropped, never mistaken for what the client meant.
bool chip::wrongRate(long long clientBaud) {
  const long long mine = wire_.rate();
  if (stage_ == stage::unsynced || mine <= 0 || clientBaud <= 0 || clientBaud == mine) {
    notedRate_ = false;
    return false;
  }
  violationOnce(notedRate_, "bytes sent at " + std::to_string(clientBaud) +
                                " baud while the chip listens at " + std::to_string(mine) +
                                ": garbage to the chip, dropped");
  return true;
}

void chip::syncRequest(long long clientBaud) {
  rep_.put("line", "?");
  line_.clear();
  lastLine_ = "?";
  notedEarly_ = false;
  if (cfg_.silent) return;
  if (clientBaud > 0) wire_.switchRate(clientBaud, 1);  // auto-baud measures the "?"
  if (cfg_.noiseHandshake) {
    wire_.noiseForever();
    stage_ = stage::noisy;
    return;
  }
  wire_.sendNoise(cfg_.noiseBeforeSync);
  if (cfg_.syncLateMs > 0) {
    wire_.sendLate("Synchronized", cfg_.syncLateMs);
  } else {
    wire_.sendLine("Synchronized", 0);
  }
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
  wire_.sendLine("OK", 0);
  stage_ = stage_ == stage::syncReply ? stage::clock : stage::commands;
  echo_ = true;
}

void chip::dataByte(uint8_t b, bool crBefore, bool echoed) {
  // A LF right after the W line's CR is the rest of a CR LF, whenever it arrives: whether
  // it came before the answer cannot be told once the pty has split the client's write.
  if (b == '\n' && crBefore) return;
  if (wire_.sending()) {
    violationOnce(notedEarly_, "data for \"" + lastLine_ + "\" sent before the chip answered");
  }
  ram_[dataAddr_ - ramBase + dataGot_] = b;
  const bool last = ++dataGot_ == dataLen_;
  if (last && echoed) wire_.echoDone("data-echo", std::to_string(dataLen_), true);
  if (last) {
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
  case 'M': return cmdCompare(a);
  case 'B': return cmdBaud(a);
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
  if (!muted_) wire_.sendMore(text);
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
// 1024 bytes at once has to stage them there on a 1 KB part. Data in the ROM's stack lands
// too, but a real chip may crash on it.
void chip::cmdWrite(const args& a) {
  std::array<uint32_t, 2> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [addr, n] = v;
  if (crp_ == crpLevel::crp2 || (crp_ == crpLevel::crp1 && addr < stagingAddr)) {
    return answer(crpEnabled);
  }
  if (addr % 4 != 0) return answer(addrError);
  if (addr < ramBase || memory(addr, n) == nullptr) return answer(addrNotMapped);
  if (n % 4 != 0) return answer(countError);
  if (n > 0 && addr < stackTop) {
    rep_.put("violation", "\"" + lastLine_ +
                              "\" writes into the boot ROM's stack below 0x10000270: a real "
                              "chip may crash");
  }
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
  if (crp_ != crpLevel::none) return answer(crpEnabled);
  if (addr % 4 != 0) return answer(addrError);
  std::string bytes;
  if (!readView(addr, n, bytes)) return answer(addrNotMapped);
  if (n % 4 != 0) return answer(countError);
  answer(success);
  if (n > 0) sayData(bytes);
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
  if (eraseForbidden(first, last)) return answer(crpEnabled);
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
  if (crp_ == crpLevel::crp2 || (crp_ == crpLevel::crp1 && dst < sectorSize)) {
    return answer(crpEnabled);
  }
  if (!unlocked_) return answer(cmdLocked);
  if (dst % pageSize != 0) return answer(dstAddrError);
  if (src % 4 != 0) return answer(srcAddrError);
  if (!validCopySize(n)) return answer(countError);
  if (uint64_t{dst} + n > cfg_.model.flashSize) return answer(dstAddrNotMapped);
  const uint8_t* from = src >= ramBase ? memory(src, n) : nullptr;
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
  if (crp_ != crpLevel::none) return answer(crpEnabled);
  if (!sectorsValid(first, last)) return answer(invalidSector);
  const auto begin = flash_.begin() + first * sectorSize;
  const auto end = flash_.begin() + (last + 1) * sectorSize;
  const auto it = std::find_if(begin, end, [](uint8_t b) { return b != 0xff; });
  if (it == end) return answer(success);
  const auto addr = static_cast<uint32_t>(it - flash_.begin()) & ~3u;
  const uint32_t word = wordAt(flash_.data() + addr);
  answer(sectorNotBlank);
  say(std::to_string(addr));
  say(std::to_string(word));
}

// The reset stub is told by its bytes, not run: somewhere in its first 32 bytes, on a word
// boundary, the AIRCR register's address and right behind it the word that asks for a
// system reset (VECTKEY and SYSRESETREQ).
bool chip::resetStubAt(uint32_t addr) {
  constexpr uint32_t aircr = 0xE000ED0C;
  constexpr uint32_t sysResetReq = 0x05FA0004;
  for (uint32_t at = addr; at + 8 <= addr + 32; at += 4) {
    const uint8_t* p = memory(at, 8);
    if (p != nullptr && wordAt(p) == aircr && wordAt(p + 4) == sysResetReq) return true;
  }
  return false;
}

void chip::cmdGo(const args& a) {
  uint32_t addr = 0;
  if (a.size() != 2 || !toNumber(a[0], addr) || a[1] != "T") return answer(paramError);
  if (crp_ != crpLevel::none) return answer(crpEnabled);
  if (!unlocked_) return answer(cmdLocked);
  if (cfg_.strictGo && (addr % 4 != 0 || addr < 0x200)) return answer(addrError);
  if (memory(addr, 2) == nullptr) return answer(addrNotMapped);
  answer(success);
  if (addr < ramBase) {
    rep_.put("go", strfmt("the program in flash at 0x%08x", static_cast<unsigned>(addr)));
    return programStarts(false);
  }
  if (addr % 4 == 0 && resetStubAt(addr)) {
    rep_.put("go", strfmt("the reset stub at 0x%08x: a system reset, the ISP pin high",
                          static_cast<unsigned>(addr)));
    return systemReset();
  }
  rep_.put("go", strfmt("unknown code in RAM at 0x%08x: the chip falls silent",
                        static_cast<unsigned>(addr)));
  stage_ = stage::running;
}

void chip::cmdInfo(char letter, const args& a) {
  if (!a.empty()) return answer(paramError);
  answer(success);
  if (letter == 'J') {
    say(std::to_string(cfg_.model.id));
  } else if (letter == 'K') {
    say(std::to_string(bootCodeMajor));
    say(std::to_string(bootCodeMinor));
  } else {
    for (const uint32_t word : cfg_.uniqueId) say(std::to_string(word));
  }
}

// The first difference is given as a byte offset from the start of both ranges.
void chip::cmdCompare(const args& a) {
  std::array<uint32_t, 3> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [a1, a2, n] = v;
  if (crp_ != crpLevel::none) return answer(crpEnabled);
  if (a1 % 4 != 0 || a2 % 4 != 0) return answer(addrError);
  if (n % 4 != 0) return answer(countError);
  std::string first;
  std::string second;
  if (!readView(a1, n, first) || !readView(a2, n, second)) return answer(addrNotMapped);
  const auto diff = std::mismatch(first.begin(), first.end(), second.begin());
  if (diff.first == first.end()) return answer(success);
  answer(compareError);
  say(std::to_string(diff.first - first.begin()));
}

// The stop bits set the chip's own frame; its receiver, like any UART's, checks only the
// first stop bit, so it hears the client with either setting.
void chip::cmdBaud(const args& a) {
  std::array<uint32_t, 2> v{};
  if (!numbers(a, v)) return answer(paramError);
  const auto [rate, stop] = v;
  if (std::find(baudRates.begin(), baudRates.end(), rate) == baudRates.end()) {
    return answer(invalidBaudRate);
  }
  if (stop != 1 && stop != 2) return answer(invalidStopBit);
  answer(success);
  if (!muted_) wire_.switchRate(rate, static_cast<int>(stop));
}

// CRP1 keeps sector 0 unless everything goes; CRP2 erases only everything at once.
bool chip::eraseForbidden(uint32_t first, uint32_t last) const {
  const bool all = first == 0 && last == sectorCount() - 1;
  if (crp_ == crpLevel::crp2) return !all;
  return crp_ == crpLevel::crp1 && first == 0 && !all;
}

// The bytes at addr..addr+n-1 when they lie wholly in flash or wholly in RAM.
uint8_t* chip::memory(uint64_t addr, uint64_t n) {
  const uint64_t flashSize = cfg_.model.flashSize;
  const uint64_t ramEnd = uint64_t{ramBase} + cfg_.model.ramSize;
  if (addr < flashSize && addr + n <= flashSize) return flash_.data() + addr;
  if (addr >= ramBase && addr < ramEnd && addr + n <= ramEnd) return ram_.data() + (addr - ramBase);
  return nullptr;
}

// Memory as R and M see it: with the boot ROM re-mapped, flash 0-63 shows its vectors.
bool chip::readView(uint64_t addr, uint64_t n, std::string& out) {
  const uint8_t* p = memory(addr, n);
  if (p == nullptr) return false;
  out.assign(p, p + n);
  if (!cfg_.bootRemap || addr >= remapSize) return true;
  const std::string table = bootVectorTable(cfg_.model.ramSize);
  const uint64_t end = std::min<uint64_t>(addr + n, remapSize);
  for (uint64_t i = addr; i < end; ++i) out[i - addr] = table[i];
  return true;
}

bool chip::prepared(uint32_t first, uint32_t last) const {
  const uint64_t mask = sectorMask(first, last);
  return (prepared_ & mask) == mask;
}
