#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip.h"
#include "sim/turns.h"

class report;

constexpr int bitsPerByte =
    10;  // start, 8 data, stop: 8N1, the client's frame and the chip's at first

struct wireConfig {
  bool pace = false;     // 10 bits a byte at the client's rate, and flash work takes time
  bool chunked = false;  // 1 to 3 bytes at a time, about 1 ms apart
  int usbLatencyMs = 0;  // > 0: bytes reach the client in bursts at most this often
};

// The chip's transmitter: queues what the chip says and writes it to the pty master as
// pacing and chunking allow. Records each answer just before its last byte goes out, so a
// reader who has the whole line also finds it in the report.
class wire : public chipWire {
 public:
  using clock = std::chrono::steady_clock;

  wire(wireConfig cfg, report& rep);
  void sendLine(const std::string& text, int busyMs) override;
  void sendMore(const std::string& text) override;
  void sendData(const std::string& bytes) override;
  void sendNoise(uint64_t count) override;
  void noiseForever() override;
  void sendJunk(const std::string& bytes, const std::string& what) override;
  void sendStray(const std::string& text) override;
  void sendLate(const std::string& text, int ms) override;
  void sendEcho(uint8_t b) override;
  void echoDone(const std::string& kind, const std::string& text, bool clientsTurn) override;
  void switchRate(long long baud, int stopBits) override;
  long long rate() const override { return baud_; }
  bool sending() const override { return sent_ < answerEnd_; }

  void setBaud(long long baud) { baud_ = baud; }
  // The byte the chip takes in next was wholly in at `at` (on a paced line, its scheduled
  // arrival): its echo can start then, however late the chip gets round to it.
  void heardAt(clock::time_point at) { heardAt_ = at; }
  // Drops what has not left yet (rate changes still take effect): nobody is listening.
  void discard();
  // Writes what may leave by now. Returns 0, or the errno of a failed write.
  int pump(int fd, clock::time_point now);
  // When pump has more to do without POLLOUT; nothing when nothing is due.
  std::optional<clock::time_point> due(clock::time_point now) const;
  bool blocked() const { return blocked_ && !(queue_.empty() && held_.empty()); }
  // The last time bytes other than noise went out.
  clock::time_point lastSent() const { return lastSent_; }
  turnMeter& meter() { return meter_; }

 private:
  // A report line: kind ("answer", "data-out", ...) and text, recorded just before the
  // item's byte at end - 1 goes out (end 0: the item's last byte, wherever it ends).
  struct note {
    std::string kind;
    std::string text;
    size_t end = 0;
  };
  struct item {
    std::string bytes;
    std::vector<note> notes;
    clock::duration pause{};
    bool noise = false;
    bool echo = false;
    long long newBaud = 0;  // non-zero: no bytes, the line switches to this rate here
    int newStopBits = 1;
    std::vector<clock::time_point> heard = {};  // echo: when each byte was in
  };
  // Bytes on their way through a USB adapter: in by `due`, they leave with the next burst.
  struct heldBytes {
    std::string bytes;
    clock::time_point due;
  };

  void push(item it);
  void join(const std::string& bytes, note n);
  void startItem(clock::time_point now);
  size_t pieceSize(size_t left);
  void finishPiece(size_t n, clock::time_point now, clock::time_point start);
  void pushNoise();
  void applyRate(const item& it);
  int queueOut(int fd, clock::time_point now);
  void wrote(size_t n);
  clock::time_point nextBurst(clock::time_point t) const;
  int flushHeld(int fd, clock::time_point now);
  void dropHeld(size_t n);

  wireConfig cfg_;
  report& rep_;
  long long baud_ = 0;
  int bits_ = bitsPerByte;  // the chip's frame: start, 8 data, 1 or 2 stop bits
  uint64_t queued_ = 0;     // bytes ever queued
  uint64_t sent_ = 0;       // bytes ever written
  uint64_t answerEnd_ = 0;  // queued_ after the last byte that was not an echo
  uint64_t turnEnd_ = 0;    // queued_ after the last byte that hands the turn to the client
  std::deque<item> queue_;
  size_t offset_ = 0;     // bytes of the front item already written
  bool started_ = false;  // the front item's pause has been applied
  size_t recorded_ = 0;   // notes of the front item already in the report
  bool blocked_ = false;  // the master refused the last write (EAGAIN)
  bool forever_ = false;  // endless noise
  uint64_t noiseSeq_ = 0;
  unsigned chunkSeq_ = 0;
  clock::time_point readyAt_{};
  clock::time_point heardAt_{};
  clock::time_point lastSent_ = clock::now();
  std::deque<heldBytes> held_;
  clock::time_point burstOrigin_ = clock::now();  // bursts fall on a grid from here
  turnMeter meter_;
};
