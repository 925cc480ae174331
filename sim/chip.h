#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/parts.h"

class report;

constexpr uint32_t sectorSize = 1024;
constexpr uint32_t ramBase = 0x10000000;

// What the boot ROM would do with this flash at reset: start it or stay in ISP mode,
// with the checksum and the protection that decide it. One line for the user.
std::string resetVerdict(const std::vector<uint8_t>& flash);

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
  part model = parts[0];
  bool bootRemap = false;  // R and M of flash 0-63 see the boot ROM's vector table
  bool bootFlash = false;  // started with PIO0_1 high: valid user code runs, never answers
  bool strictGo = false;   // G refused (13) below 0x200 or off a word boundary
  uint32_t unlockCode = 23130;
  bool silent = false;          // never locks on to "?"
  bool noiseHandshake = false;  // answers "?" with noise for ever
  uint64_t noiseBeforeSync = 0;
  int syncLateMs = 0;  // "Synchronized" leaves this long after the "?" it answers
  std::vector<refusal> refusals;
  std::optional<uint32_t> corruptAddr;
  // Status lines (return codes of commands) are counted from 1; 0 turns a fault off.
  uint64_t strayAfter = 0;  // an unsolicited "0" line right after the Nth status line
  uint64_t muteAfter = 0;   // nothing at all after the Nth status line
  junkFault junkBefore;
  // What N answers: four words, the chip's own. lpc810-sim gives each instance its own.
  std::array<uint32_t, 4> uniqueId = {0x4c504338, 0x31305349, 0x4d000000, 0x00000810};
};

// What the chip sends, in order. The wire decides when each byte actually leaves.
class chipWire {
 public:
  virtual ~chipWire() = default;
  // text + CR LF, after busyMs of flash work (which only takes time when pacing).
  virtual void sendLine(const std::string& text, int busyMs) = 0;
  // text + CR LF straight after what was queued last, as more of the same answer.
  virtual void sendMore(const std::string& text) = 0;
  // Raw bytes straight after what was queued last (R's data after its "0").
  virtual void sendData(const std::string& bytes) = 0;
  // Bytes that are no answer at all, recorded as "junk <what>".
  virtual void sendJunk(const std::string& bytes, const std::string& what) = 0;
  // One more line, queued together with what was queued last.
  virtual void sendStray(const std::string& text) = 0;
  // text + CR LF, leaving only `ms` after what was queued before it, paced or not.
  virtual void sendLate(const std::string& text, int ms) = 0;
  // Noise lines; noiseForever() never stops and nothing queued after it is sent.
  virtual void sendNoise(uint64_t count) = 0;
  virtual void noiseForever() = 0;
  // One byte the chip received going back as it arrived: lines and W data alike.
  virtual void sendEcho(uint8_t b) = 0;
  // Closes the echo queued last: recorded as "<kind> <text>" once its last byte has left.
  // clientsTurn: the chip then waits for the client, as after an answer (the end of a W
  // data phase); an echoed line is followed by its answer instead.
  virtual void echoDone(const std::string& kind, const std::string& text, bool clientsTurn) = 0;
  // Everything queued after this goes out at the new rate and frame.
  virtual void switchRate(long long baud, int stopBits) = 0;
  // The rate in force on the line now; 0 before any is known.
  virtual long long rate() const = 0;
  // True while an answer queued has not fully left yet (echoed bytes do not count).
  virtual bool sending() const = 0;
};

// The boot ROM's ISP handler of an LPC810 (or a bigger part of its family), fed one
// received byte at a time.
class chip {
 public:
  chip(chipConfig cfg, std::vector<uint8_t> flash, chipWire& wire, report& rep);
  // clientBaud: the rate the byte was sent at; 0 or less when unknown.
  void receive(uint8_t b, long long clientBaud);
  // With echo on, a line ended by CR is held until its LF has come and gone back, so that
  // the answer follows the whole echo; when no LF comes, the caller ends it with endHeldLine.
  bool holdsLine() const { return lineHeld_; }
  void endHeldLine();
  const std::vector<uint8_t>& flash() const { return flash_; }
  // Locked on to a rate by "?": from then on it talks and listens at that rate only.
  bool synchronized() const { return stage_ != stage::unsynced; }

 private:
  enum class stage { unsynced, syncReply, clock, commands, dataIn, noisy, running };
  using args = std::vector<std::string>;

  void unsyncedByte(uint8_t b);
  bool echoes(uint8_t b, bool crBefore, bool crEchoed) const;
  void lineByte(uint8_t b, bool crBefore, bool echoed);
  void endLine(bool echoed);
  void handshakeLine(const std::string& text);
  void syncRequest(long long clientBaud);
  bool wrongRate(long long clientBaud);
  void dataByte(uint8_t b, bool crBefore, bool echoed);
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
  bool resetStubAt(uint32_t addr);
  void systemReset();
  void boot(bool ispPinHigh);
  void programStarts(bool fromReset);
  void cmdInfo(char letter, const args& a);
  void cmdCompare(const args& a);
  void cmdBaud(const args& a);
  bool eraseForbidden(uint32_t first, uint32_t last) const;
  uint8_t* memory(uint64_t addr, uint64_t n);
  bool readView(uint64_t addr, uint64_t n, std::string& out);
  uint32_t sectorCount() const { return cfg_.model.flashSize / sectorSize; }
  bool sectorsValid(uint32_t first, uint32_t last) const {
    return first <= last && last < sectorCount();
  }
  bool prepared(uint32_t first, uint32_t last) const;

  chipConfig cfg_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  chipWire& wire_;
  report& rep_;

  stage stage_ = stage::unsynced;
  std::string line_;
  std::string lastLine_;
  bool crEnded_ = false;   // the last byte ended a line with CR, so a LF may follow
  bool crEchoed_ = false;  // ... and that CR went back
  bool lineHeld_ = false;  // that line waits for its LF before it is carried out
  bool echo_ = true;
  bool unlocked_ = false;
  crpLevel crp_ = crpLevel::none;
  uint64_t prepared_ = 0;  // one bit per sector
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
  bool notedRate_ = false;
};
