#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "link/serial.h"
#include "link/target.h"

// A scripted serial port. Reads play queued chunks (a read never returns more than
// one chunk, nor more than asked); reads and writes are recorded together with how much
// of the captured log had been written at that moment, and a write may queue an answer.
class fakePort final : public serialPort {
 public:
  struct written {
    std::string bytes;
    size_t logSize;  // length of the captured log when the write happened
  };
  using clock = std::chrono::steady_clock;
  struct readCall {
    int timeoutMs;   // 0: a look at what is there; more: a wait
    size_t logSize;  // length of the captured log when the read began
  };
  struct step {
    enum kind { bytes, closed, failed, pause } k = bytes;
    std::string data;                      // bytes, or the error text
    clock::time_point due = {};            // not readable before this
    std::chrono::milliseconds silence{0};  // a pause: its length, from when a read reaches it
  };

  fakePort() : serialPort("fake0", 115200) {}

  void feed(const std::string& chunk) { steps_.push_back({step::bytes, chunk}); }
  void feedClosed(const std::string& err) { steps_.push_back({step::closed, err}); }
  void feedError(const std::string& err) { steps_.push_back({step::failed, err}); }
  // A chunk the device sends `delay` after now, by its own clock; from onWrite, that is
  // `delay` after the write. Reads before then wait for it as for a late byte on a line.
  void feedAfter(std::chrono::milliseconds delay, const std::string& chunk) {
    steps_.push_back({step::bytes, chunk, clock::now() + delay});
  }
  // The device says nothing for this long before the next chunk (a line still arriving),
  // counted from when the reader has taken everything before it.
  void feedPause(int ms) { steps_.push_back({step::pause, "", {}, std::chrono::milliseconds(ms)}); }
  // Called with every write; whatever it returns is queued as one chunk.
  std::function<std::string(const std::string&)> onWrite;
  std::string writeError;        // when set, every write fails with it
  size_t writeTakes = SIZE_MAX;  // a stalled line: a write takes this many bytes, then times out
  // When set, an empty queue plays this chunk again and again (a chatty chip). So that a
  // caller with no bound fails its test instead of hanging it, the chatter ends after
  // endlessFor with a read error.
  std::string endless;
  std::chrono::milliseconds endlessFor{5000};
  static constexpr const char* endlessOver = "read fake0: the chatter went on unbounded";

  // Each change asked of the modem-control lines, in order, with when it was asked.
  struct lineChange {
    modemLine line;
    bool asserted;
    clock::time_point at;
  };
  const std::vector<lineChange>& lineChanges() const { return lines_; }
  // When set, setLine fails with this text: on every line, or on failLine only.
  std::string lineError;
  std::optional<modemLine> failLine;

  const std::vector<written>& writes() const { return writes_; }
  const std::vector<readCall>& reads() const { return reads_; }
  std::string wire() const {
    std::string all;
    for (const auto& w : writes_) all += w.bytes;
    return all;
  }

  ioResult read(uint8_t* buf, size_t n, int timeoutMs) override {
    reads_.push_back({timeoutMs, logCaptured().size()});
    if (steps_.empty() && !endless.empty()) {
      const auto now = clock::now();
      if (endlessSince_ == clock::time_point{}) endlessSince_ = now;
      if (now - endlessSince_ > endlessFor) return ioResult{ioResult::failed, 0, endlessOver};
      feed(endless);
    }
    const auto until = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!steps_.empty() && steps_.front().k == step::pause) {
      step& p = steps_.front();
      if (p.due == clock::time_point{}) p.due = clock::now() + p.silence;
      if (p.due > until) break;  // the silence outlasts this read
      std::this_thread::sleep_until(p.due);
      steps_.pop_front();
    }
    if (steps_.empty() || steps_.front().due > until) {
      // A silent device: the read waits out its time and comes back empty.
      std::this_thread::sleep_until(until);
      return ioResult{};
    }
    step& s = steps_.front();
    std::this_thread::sleep_until(s.due);
    if (s.k != step::bytes) {
      const ioResult r{s.k == step::closed ? ioResult::closed : ioResult::failed, 0, s.data};
      steps_.pop_front();
      return r;
    }
    const size_t got = std::min(n, s.data.size());
    std::memcpy(buf, s.data.data(), got);
    s.data.erase(0, got);
    if (s.data.empty()) steps_.pop_front();
    return ioResult{ioResult::data, got, ""};
  }

  bool setLine(modemLine line, bool asserted, std::string& err) override {
    if (!lineError.empty() && (!failLine || *failLine == line)) {
      err = lineError;
      return false;
    }
    lines_.push_back({line, asserted, clock::now()});
    return true;
  }

  ioResult write(const uint8_t* buf, size_t n, int) override {
    if (!writeError.empty()) return ioResult{ioResult::failed, 0, writeError};
    if (n > writeTakes) return ioResult{ioResult::timedOut, writeTakes, ""};
    const std::string bytes(reinterpret_cast<const char*>(buf), n);
    writes_.push_back({bytes, logCaptured().size()});
    if (onWrite) {
      const std::string answer = onWrite(bytes);
      if (!answer.empty()) feed(answer);
    }
    return ioResult{ioResult::data, n, ""};
  }

 private:
  std::deque<step> steps_;
  std::vector<written> writes_;
  clock::time_point endlessSince_;
  std::vector<readCall> reads_;
  std::vector<lineChange> lines_;
};

// A target on a fake port, with the log captured and fatal() throwing.
struct fakeTarget {
  fakeTarget() {
    auto port = std::make_unique<fakePort>();
    fake = port.get();
    t.p = std::move(port);
    t.answerTimeoutMs = 200;  // a silent fake costs a fraction of the real 3 s
    logCaptureStart();
  }
  ~fakeTarget() { logCaptureStop(); }
  fakeTarget(const fakeTarget&) = delete;
  fakeTarget& operator=(const fakeTarget&) = delete;

  // The captured log with each line's 20-character timestamp removed.
  static std::string untimed(const std::string& log) {
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size() - 1;
      out += log.substr(std::min(pos + 20, end), end + 1 - std::min(pos + 20, end));
      pos = end + 1;
    }
    return out;
  }
  // The log as it ends up, with the lines still held written out.
  std::string log() const {
    logFlush();
    return untimed(logCaptured());
  }

  target t;
  fakePort* fake = nullptr;
};
