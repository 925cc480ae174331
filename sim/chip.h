#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class report;

constexpr uint32_t flashSize = 4096;
constexpr uint32_t sectorSize = 1024;
constexpr uint32_t sectorCount = 4;
constexpr uint32_t ramAddr = 0x10000000;
constexpr uint32_t ramSize = 1024;

// "--refuse P:3:7": the 3rd P is answered 7 and not carried out.
struct refusal {
  char letter = 0;
  uint64_t nth = 0;
  int code = 0;
};

// "--junk-before 3:digits": junk right before the 3rd status line.
enum class junkKind { digits, longLine, control };
struct junkFault {
  uint64_t nth = 0;  // 0: never
  junkKind kind = junkKind::digits;
};

struct chipConfig {
  uint32_t unlockCode = 23130;
  bool silent = false;          // never locks on to "?"
  bool noiseHandshake = false;  // answers "?" with noise for ever
  uint64_t noiseBeforeSync = 0;
  std::vector<refusal> refusals;
  std::optional<uint32_t> corruptAddr;
  // Status lines (return codes of commands) are counted from 1; 0 turns a fault off.
  uint64_t strayAfter = 0;  // an unsolicited "0" line right after the Nth status line
  uint64_t muteAfter = 0;   // nothing at all after the Nth status line
  junkFault junkBefore;
};

// What the chip sends, in order. The wire decides when each byte actually leaves.
class chipWire {
 public:
  virtual ~chipWire() = default;
  // text + CR LF, after busyMs of flash work (which only takes time when pacing).
  virtual void sendLine(const std::string& text, int busyMs) = 0;
  virtual void sendData(const std::string& bytes) = 0;
  // Bytes that are no answer at all, recorded as "junk <what>".
  virtual void sendJunk(const std::string& bytes, const std::string& what) = 0;
  // One more line, queued together with what was queued last.
  virtual void sendStray(const std::string& text) = 0;
  // Noise lines; noiseForever() never stops and nothing queued after it is sent.
  virtual void sendNoise(uint64_t count) = 0;
  virtual void noiseForever() = 0;
  // True while something queued has not fully left yet.
  virtual bool sending() const = 0;
};

// The LPC810 boot ROM's ISP handler, fed one received byte at a time.
class chip {
 public:
  chip(chipConfig cfg, std::vector<uint8_t> flash, chipWire& wire, report& rep);
  void receive(uint8_t b);
  const std::vector<uint8_t>& flash() const { return flash_; }

 private:
  enum class stage { unsynced, syncReply, clock, commands, dataIn, noisy, running };
  using args = std::vector<std::string>;

  void unsyncedByte(uint8_t b);
  void lineByte(uint8_t b, bool crBefore);
  void endLine();
  void handshakeLine(const std::string& text);
  void syncRequest();
  void dataByte(uint8_t b, bool crBefore);
  void noteEarly();
  void violationOnce(bool& noted, const std::string& text);

  void command(const std::string& text);
  std::optional<int> refusedWith(char letter);
  void run(char letter, const args& a);
  void answer(int code, int busyMs = 0);
  void say(const std::string& text);
  void sayData(const std::string& bytes);
  void cmdUnlock(const args& a);
  void cmdEcho(const args& a);
  void cmdWrite(const args& a);
  void cmdRead(const args& a);
  void cmdPrepare(const args& a);
  void cmdErase(const args& a);
  void cmdCopy(const args& a);
  void cmdBlankCheck(const args& a);
  void cmdGo(const args& a);
  void cmdInfo(char letter, const args& a);
  uint8_t* memory(uint64_t addr, uint64_t n);
  bool prepared(uint32_t first, uint32_t last) const;

  chipConfig cfg_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  chipWire& wire_;
  report& rep_;

  stage stage_ = stage::unsynced;
  std::string line_;
  std::string lastLine_;
  bool crEnded_ = false;  // the last byte ended a line with CR, so a LF may follow
  bool echo_ = true;
  bool unlocked_ = false;
  unsigned prepared_ = 0;  // one bit per sector
  uint32_t dataAddr_ = 0;
  uint32_t dataLen_ = 0;
  uint32_t dataGot_ = 0;
  std::map<char, uint64_t> seen_;  // command lines per letter, for refusals
  uint64_t statuses_ = 0;          // status lines answered so far
  bool muted_ = false;

  // Each kind of violation is reported once per occasion, not once per byte.
  bool notedEarly_ = false;
  bool notedUnsynced_ = false;
  bool notedLong_ = false;
  bool notedRunning_ = false;
};
