#include "sim/wire.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sim/report.h"

namespace {

constexpr auto noiseGap = std::chrono::milliseconds(3);
constexpr auto chunkGap = std::chrono::milliseconds(1);
constexpr long long pacedPieceMs = 2;

}  // namespace

wire::wire(wireConfig cfg, report& rep) : cfg_(cfg), rep_(rep), meter_(cfg.pace, rep) {}

void wire::sendLine(const std::string& text, int busyMs) {
  item it{text + "\r\n", {{"answer", text}}, {}, false};
  if (cfg_.pace) it.pause = std::chrono::milliseconds(busyMs);
  meter_.flashWork(busyMs);
  push(std::move(it));
}

void wire::sendLate(const std::string& text, int ms) {
  push(item{text + "\r\n", {{"answer", text}}, std::chrono::milliseconds(ms), false});
}

void wire::sendMore(const std::string& text) { join(text + "\r\n", note{"answer", text}); }

void wire::sendData(const std::string& bytes) {
  join(bytes, note{"data-out", std::to_string(bytes.size())});
}

// The boot ROM sends the rest of an answer straight after its status line, with nothing in
// between: the bytes join the answer queued last, so they go out in the same pieces and
// writes. As items of their own, each line waited for a wake-up of ours, and on a busy
// machine a late one left the client a gap that no chip makes; a client that takes
// whatever one read brings after the status line then read half an answer.
void wire::join(const std::string& bytes, note n) {
  if (forever_) return;
  if (queue_.empty() || queue_.back().echo || queue_.back().noise || queue_.back().newBaud > 0) {
    return push(item{bytes, {std::move(n)}, {}, false});
  }
  item& last = queue_.back();
  for (note& earlier : last.notes) {
    if (earlier.end == 0) earlier.end = last.bytes.size();
  }
  last.bytes += bytes;
  n.end = last.bytes.size();
  last.notes.push_back(std::move(n));
  queued_ += bytes.size();
  answerEnd_ = queued_;
  turnEnd_ = queued_;
}

void wire::sendJunk(const std::string& bytes, const std::string& what) {
  push(item{bytes, {{"junk", what}}, {}, false});
}

// Joins the item queued last, so a client reading that answer finds the extra line with it.
void wire::sendStray(const std::string& text) {
  if (forever_) return;
  if (queue_.empty()) queue_.push_back(item{});
  queue_.back().bytes += text + "\r\n";
  queued_ += text.size() + 2;
  answerEnd_ = queued_;
  turnEnd_ = queued_;
  queue_.back().notes.push_back(note{"stray", text});
}

void wire::sendNoise(uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) pushNoise();
}

void wire::noiseForever() {
  forever_ = true;
  if (queue_.empty()) pushNoise();
}

void wire::push(item it) {
  if (forever_ && !it.noise) return;  // nothing gets past endless noise
  queued_ += it.bytes.size();
  if (!it.echo) {
    answerEnd_ = queued_;
    turnEnd_ = queued_;
  }
  queue_.push_back(std::move(it));
}

void wire::pushNoise() {
  const std::string text = "noise " + std::to_string(++noiseSeq_);
  push(item{text + "\r\n", {{"answer", text}}, noiseGap, true});
}

// Echoed bytes join the echo still waiting at the end of the queue, so a fast client's
// data goes back in few writes.
void wire::sendEcho(uint8_t b) {
  if (forever_) return;
  if (queue_.empty() || !queue_.back().echo) {
    item it;
    it.echo = true;
    queue_.push_back(std::move(it));
  }
  queue_.back().bytes += static_cast<char>(b);
  queue_.back().heard.push_back(heardAt_);
  ++queued_;
}

void wire::echoDone(const std::string& kind, const std::string& text, bool clientsTurn) {
  if (forever_) return;
  if (clientsTurn) turnEnd_ = queued_;
  // Gone already (a line held for its LF that never came): recorded now.
  if (queue_.empty() || !queue_.back().echo) return rep_.put(kind, text);
  queue_.back().notes.push_back(note{kind, text});
}

void wire::switchRate(long long baud, int stopBits) {
  item it;
  it.newBaud = baud;
  it.newStopBits = stopBits;
  if (queue_.empty()) return applyRate(it);
  queue_.push_back(std::move(it));
}

void wire::applyRate(const item& it) {
  baud_ = it.newBaud;
  bits_ = 1 + 8 + it.newStopBits;
  rep_.put("baud", std::to_string(baud_) + " stopbits=" + std::to_string(it.newStopBits));
}

int wire::pump(int fd, clock::time_point now) {
  blocked_ = false;
  if (const int e = queueOut(fd, now)) return e;
  return flushHeld(fd, now);
}

int wire::queueOut(int fd, clock::time_point now) {
  while (!queue_.empty()) {
    // The bytes before the switch are out; what the client sends next is at the new rate.
    if (queue_.front().newBaud > 0) {
      applyRate(queue_.front());
      queue_.pop_front();
      continue;
    }
    startItem(now);
    if (now < readyAt_) return 0;
    item& it = queue_.front();
    const size_t n = pieceSize(it.bytes.size() - offset_);
    // Echoes and stray lines may join the item after this, bringing notes of their own.
    for (; recorded_ < it.notes.size(); ++recorded_) {
      const note& nt = it.notes[recorded_];
      if (offset_ + n < (nt.end > 0 ? nt.end : it.bytes.size())) break;
      rep_.put(nt.kind, nt.text);
    }
    // A piece starts once the line is free, and an echo once its byte was in: a chip woken
    // late sends it as a UART would have, not later still, so echoes keep pace with the
    // bytes coming in.
    clock::time_point start =
        std::max(readyAt_, it.echo && offset_ < it.heard.size() ? it.heard[offset_] : now);
    if (it.echo && offset_ + n <= it.heard.size() && cfg_.pace && baud_ > 0) {
      // Nor does the piece's last byte leave before it was in.
      const auto byteTime = std::chrono::duration_cast<clock::duration>(
          std::chrono::microseconds(bits_ * 1000000LL / baud_));
      const clock::time_point lastIn =
          it.heard[offset_ + n - 1] - byteTime * static_cast<long long>(n - 1);
      start = std::max(start, lastIn);
    }
    // Paced, a piece reaches the client when its last byte is in, not when it starts.
    if (cfg_.usbLatencyMs > 0 || (cfg_.pace && baud_ > 0)) {
      std::string piece = it.bytes.substr(offset_, n);
      finishPiece(n, now, start);
      // readyAt_ is now when the piece's last byte is in: no burst takes it earlier.
      const clock::time_point in = std::max(readyAt_, now);
      held_.push_back(heldBytes{std::move(piece), cfg_.usbLatencyMs > 0 ? nextBurst(in) : in});
      continue;
    }
    const ssize_t w = ::write(fd, it.bytes.data() + offset_, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      blocked_ = true;
      return 0;
    }
    if (w < 0) return errno;
    finishPiece(static_cast<size_t>(w), now, start);
    wrote(static_cast<size_t>(w));
  }
  return 0;
}

// The client's turn comes with the write that takes the last byte of an answer (or of a
// W data phase's echo) out; an echoed byte of a line leaves it waiting for the answer.
void wire::wrote(size_t n) {
  const bool before = sent_ < turnEnd_;
  sent_ += n;
  meter_.chipWrote(clock::now(), before && sent_ >= turnEnd_);
}

// Bursts fall on a grid from the session's start, as USB frames and a latency timer do.
wire::clock::time_point wire::nextBurst(clock::time_point t) const {
  const clock::duration period = std::chrono::milliseconds(cfg_.usbLatencyMs);
  const auto periods = (t - burstOrigin_ + period - clock::duration(1)) / period;
  return burstOrigin_ + periods * period;
}

// Everything due by now leaves in one write, as one USB transfer brings it.
int wire::flushHeld(int fd, clock::time_point now) {
  std::string burst;
  for (const heldBytes& h : held_) {
    if (h.due > now) break;
    burst += h.bytes;
  }
  while (!burst.empty()) {
    const ssize_t w = ::write(fd, burst.data(), burst.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      blocked_ = true;
      return 0;
    }
    if (w < 0) return errno;
    dropHeld(static_cast<size_t>(w));
    wrote(static_cast<size_t>(w));
    break;
  }
  return 0;
}

void wire::dropHeld(size_t n) {
  while (n > 0) {
    std::string& front = held_.front().bytes;
    if (front.size() > n) {
      front.erase(0, n);
      return;
    }
    n -= front.size();
    held_.pop_front();
  }
}

void wire::startItem(clock::time_point now) {
  if (started_) return;
  started_ = true;
  const clock::duration pause = queue_.front().pause;
  if (pause.count() > 0) readyAt_ = std::max(readyAt_, now) + pause;
}

size_t wire::pieceSize(size_t left) {
  size_t n = left;
  if (cfg_.pace && baud_ > 0) {
    const long long perPiece = std::max(1LL, baud_ / bits_ * pacedPieceMs / 1000);
    n = std::min(n, static_cast<size_t>(perPiece));
  }
  if (cfg_.chunked) n = std::min(n, size_t{1} + chunkSeq_++ % 3);
  return n;
}

void wire::finishPiece(size_t n, clock::time_point now, clock::time_point start) {
  const bool noise = queue_.front().noise;
  if (!noise) lastSent_ = now;
  meter_.chipOnLine(n, baud_, bits_, queue_.front().echo);
  if (cfg_.pace && baud_ > 0) {
    const auto wireTime =
        std::chrono::microseconds(static_cast<long long>(n) * bits_ * 1000000 / baud_);
    readyAt_ = start + wireTime;
  }
  if (cfg_.chunked) readyAt_ = std::max(readyAt_, now + chunkGap);
  offset_ += n;
  if (offset_ < queue_.front().bytes.size()) return;
  queue_.pop_front();
  offset_ = 0;
  started_ = false;
  recorded_ = 0;
  if (queue_.empty() && forever_) pushNoise();
}

void wire::discard() {
  for (const item& it : queue_) {
    if (it.newBaud > 0) applyRate(it);
  }
  queue_.clear();
  held_.clear();
  offset_ = 0;
  started_ = false;
  recorded_ = 0;
  sent_ = queued_;
  blocked_ = false;
  if (forever_) pushNoise();
}

std::optional<wire::clock::time_point> wire::due(clock::time_point now) const {
  if (blocked_) return std::nullopt;
  std::optional<clock::time_point> at;
  if (!held_.empty()) at = held_.front().due;
  if (queue_.empty()) return at;
  if (queue_.front().newBaud > 0) return now;
  clock::time_point ready = readyAt_;
  if (!started_) ready = std::max(readyAt_, now) + queue_.front().pause;
  return at ? std::min(*at, ready) : ready;
}
