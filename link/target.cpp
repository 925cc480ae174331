#include "link/target.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "link/interrupt.h"
#include "link/latency.h"

namespace {

using std::chrono::milliseconds;

// Without an interrupt descriptor to poll, waits are cut into slices this long so
// that Ctrl-C is noticed soon.
constexpr int interruptSliceMs = 200;
// How much of an unfinished line a time-out message shows.
constexpr size_t unfinishedShown = 64;
// The line counts as quiet after no byte for a few byte times, plus what an adapter may
// hold back (an FTDI chip's latency timer defaults to 16 ms; a network serial bridge
// takes longer) and time for the far end to be scheduled late: a simulated chip on a busy
// host was seen to pause for more than 40 ms in the middle of its noise lines. A chip
// that says nothing is quiet from the start, so this costs nothing there.
constexpr size_t quietBytes = 4;
constexpr int quietSlackMs = 200;
// A boot ROM starts its answer within a character time or two of the line's end and sends
// its lines back to back; what the host adds (the far end or we run a few milliseconds
// late, more on a busy machine) is allowed for here. It is short on purpose: where a wait this long runs out on a
// chip that did answer, the answer still comes, and the dialogue that follows recognises
// it (a late "Synchronized" starts the handshake over).
constexpr size_t answerOwnBytes = 2;
constexpr int hostSlackMs = 25;

int msUntil(deadlineClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - deadlineClock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1LL << 30)) : 0;
}

// Bytes 0x80-0xFF become the characters U+0080-U+00FF, encoded as UTF-8.
void appendChar(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// A received line's text: every byte but CR, as characters.
std::string textOf(const std::string& bytes) {
  std::string s;
  for (const char ch : bytes) {
    if (ch != '\r') appendChar(s, static_cast<unsigned char>(ch));
  }
  return s;
}

// How received bytes appear in the log: CR as <CR> where the transcript shows it (and
// not at all in the text), other control bytes as <1B>, so that nothing a device sends
// reaches the terminal raw.
std::string shown(const std::string& bytes, bool transcript, size_t limit = std::string::npos) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      if (transcript) out += "<CR>";
    } else if (c < 0x20 || c == 0x7F) {
      out += strfmt("<%02X>", c);
    } else {
      appendChar(out, c);
    }
  }
  return out;
}

// How the bytes cut from a long line show in the log.
std::string leftOut(size_t n) { return n > 0 ? strfmt("<%zu bytes left out>", n) : ""; }

}  // namespace

bool lineIs::operator()(const std::string& line) const {
  switch (k_) {
  case kind::number:
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  case kind::exactly: return line == text_;
  case kind::endingIn:
    return line.size() >= text_.size() &&
           line.compare(line.size() - text_.size(), text_.size(), text_) == 0;
  }
  return false;
}

std::string lineIs::describe() const {
  switch (k_) {
  case kind::number: return "number line";
  case kind::exactly: return "line \"" + text_ + "\"";
  case kind::endingIn: return "line ending in \"" + text_ + "\"";
  }
  return "";
}

target newTarget(const std::string& port, long long baud, const std::string& defaultNote) {
  std::string err;
  std::string hint;
  target t;
  t.p = openSerial(port, baud, err, &hint);
  if (t.p) {
    if (const auto ms = adapterLatencyMs(port)) t.adapterLatencyMs = *ms;
    return t;
  }
  if (defaultNote.empty()) fatal(err + hint);
  fatal(err + " (" + defaultNote + "; " + portsText(serialPortsHere()) + ")");
}

milliseconds target::wireTime(size_t n) const {
  const long long baud = std::max(p->baud(), 1LL);
  const long long bits = static_cast<long long>(n) * 10;
  return milliseconds((bits * 1000 + baud - 1) / baud);
}

milliseconds target::quietGap() const { return wireTime(quietBytes) + milliseconds(quietSlackMs); }

milliseconds target::answerWindow(size_t bytes) const {
  return wireTime(bytes + answerOwnBytes) + milliseconds(adapterLatencyMs + hostSlackMs);
}

milliseconds target::answerGap() const {
  return wireTime(quietBytes) + milliseconds(adapterLatencyMs + hostSlackMs);
}

milliseconds target::echoGap() const {
  return wireTime(quietBytes) + milliseconds(adapterLatencyMs);
}

target::wait target::startWait(size_t bytes, int allowMs) const {
  const auto now = deadlineClock::now();
  wait w;
  w.start = now;
  w.deadline = now + milliseconds(allowMs) + wireTime(bytes);
  w.gap = quietGap();
  return w;
}

deadlineClock::time_point target::quietAt(const wait& w) const {
  if (!w.lastByte) return *w.quietFrom;
  const bool echoOnly =
      !w.echo.empty() && !w.lineSeen && line_.dropped == 0 && line_.bytes == w.echo;
  if (echoOnly) return *w.lastByte + w.echoGap;
  const milliseconds gap = line_.empty() ? w.gap : quietGap();
  return std::max(*w.quietFrom, *w.lastByte + gap);
}

void target::timeout(const wait& w, const std::string& what, bool hinted, bool garbled) const {
  const double secs = std::chrono::duration<double>(w.deadline - w.start).count();
  const std::string line =
      strfmt("timeout on %s after %.1f s: %s", p->name().c_str(), secs, what.c_str());
  if (hinted) fatal(line);
  failed(garbled ? failKind::garbled : failKind::silent, line);
}

// The run unwinds from here; main ends the process by the same signal. Every line logged
// so far is out by now (see atPort), and whatever is logged on the way out comes after it.
void target::checkInterrupt() const {
  if (const int sig = interruptSignal()) throw fatalExit{128 + sig, sig};
}

template <typename io>
ioResult target::atPort(io&& op) {
  logFlush();
  inputEmpty_ = false;
  checkInterrupt();
  return op(*p);
}

std::string target::takeUnread() {
  std::string bytes = line_.bytes;
  bytes.append(rx_.begin() + static_cast<std::ptrdiff_t>(rxPos_),
               rx_.begin() + static_cast<std::ptrdiff_t>(rxEnd_));
  line_ = rxLine{};
  rxPos_ = rxEnd_ = 0;
  return bytes;
}

void target::send(const std::string& str) {
  send(reinterpret_cast<const uint8_t*>(str.data()), str.size());
}

void target::send(const uint8_t* buf, size_t n) {
  const wait w = startWait(n);
  const ioResult r =
      atPort([&](serialPort& port) { return port.write(buf, n, msUntil(w.deadline)); });
  // Once every byte is out, an interrupt is noticed at the next wait, which follows at once:
  // the peer has the whole write, and the caller knows it did.
  if (r.st == ioResult::data) return;
  checkInterrupt();
  if (r.st == ioResult::timedOut) {
    timeout(w, strfmt("the port took %zu of %zu bytes; nothing is draining the line", r.n, n));
  }
  if (r.st != ioResult::data) failed(failKind::port, r.err);
}

bool target::readSome(uint8_t* buf, size_t n, deadlineClock::time_point until, size_t& got) {
  for (;;) {
    int left = msUntil(until);
    if (left == 0) {
      checkInterrupt();
      return false;
    }
    if (interruptFd() < 0) left = std::min(left, interruptSliceMs);
    const ioResult r = atPort([&](serialPort& port) { return port.read(buf, n, left); });
    switch (r.st) {
    case ioResult::data:
      got = r.n;
      // Less than asked for: the port had nothing more at that moment.
      inputEmpty_ = got < n;
      return true;
    case ioResult::timedOut: continue;
    case ioResult::closed:
    case ioResult::failed: failed(failKind::port, r.err);
    }
  }
}

bool target::look() {
  const ioResult r = atPort([&](serialPort& port) { return port.read(rx_.data(), rx_.size(), 0); });
  if (r.st == ioResult::closed || r.st == ioResult::failed) failed(failKind::port, r.err);
  if (r.st != ioResult::data) return false;
  rxPos_ = 0;
  rxEnd_ = r.n;
  inputEmpty_ = r.n < rx_.size();
  return true;
}

bool target::nextByte(deadlineClock::time_point until, uint8_t& c) {
  if (rxPos_ == rxEnd_) {
    size_t got = 0;
    if (!readSome(rx_.data(), rx_.size(), until, got)) return false;
    rxPos_ = 0;
    rxEnd_ = got;
  }
  c = rx_[rxPos_++];
  return true;
}

// Through the read-ahead like every line: a read that comes back with less than the
// buffer holds tells that the input is empty, so the next command needs no drain first.
std::vector<uint8_t> target::recv(size_t n, const std::string& awaited) {
  std::vector<uint8_t> buf(n);
  const wait w = startWait(n);
  size_t i = 0;
  while (i < n) {
    if (rxPos_ == rxEnd_) {
      size_t got = 0;
      if (!readSome(rx_.data(), rx_.size(), w.deadline, got)) {
        const std::string what = awaited.empty() ? strfmt("%zu bytes", n) : awaited;
        timeout(w, strfmt("no %s (%zu of %zu bytes received)", what.c_str(), i, n));
      }
      rxPos_ = 0;
      rxEnd_ = got;
    }
    const size_t take = std::min(n - i, rxEnd_ - rxPos_);
    std::memcpy(buf.data() + i, rx_.data() + rxPos_, take);
    rxPos_ += take;
    i += take;
  }
  return buf;
}

void target::sendln(const std::string& line, unasked before) {
  // The drain is skipped when the last read already did its work: it came back with less
  // than it asked for, so the port's input was empty then, and since then we have only
  // worked through what it brought (no wait, no write). Every byte received before that
  // read is in it; so what a drain could still find now arrived in the microseconds of
  // our own work since, and such a line could as well arrive just after a drain's read,
  // which would miss it too. The drain's promise holds all the same: what came unasked
  // before this command was read is logged and dropped here (the bytes read ahead and a
  // line begun go through the drain), never taken for this command's answer. A stray
  // status line that slips in later still puts every answer after it one command behind,
  // and the quiet check at the end of the run catches the last one.
  if (before == unasked::drop && (!inputEmpty_ || rxPos_ != rxEnd_ || !line_.empty())) drain();
  // Held together with the lines received since the last wait: one write for both.
  transcriptLine("send: " + line + "<CR><LF>\n");
  lastSent_ = line;
  send(line + "\r\n");
}

bool target::rxLine::add(uint8_t c) {
  if (c == '\n') return true;
  if (bytes.size() < maxLineBytes) {
    bytes += static_cast<char>(c);
  } else {
    ++dropped;
  }
  return false;
}

target::rxText target::logRx(bool ended) {
  const std::string cut = leftOut(line_.dropped);
  // Held until the next line logged, the next write to the port or the next wait.
  transcriptLater("recv: " + shown(line_.bytes, true) + cut + (ended ? "<LF>" : "") + "[" +
                  shown(line_.bytes, false) + cut + "]");
  rxText done{textOf(line_.bytes), line_.dropped > 0};
  line_ = rxLine{};
  return done;
}

target::readEnd target::readLine(wait& w, rxText& line) {
  for (;;) {
    // A line begun that is the start of what is awaited is still arriving, however long
    // the pause inside it: an adapter or a loaded host can split a line.
    const bool awaitedBegun = !line_.bytes.empty() && line_.dropped == 0 &&
                              w.begun.compare(0, line_.bytes.size(), line_.bytes) == 0;
    const bool quietEnds = w.quietFrom && !awaitedBegun;
    const auto until = quietEnds ? std::min(w.deadline, quietAt(w)) : w.deadline;
    uint8_t c = 0;
    if (!nextByte(until, c)) {
      // At the bound too, a quiet line ends the wait: only one still talking times out.
      // (A wait ends when less than a millisecond is left.)
      const bool quiet =
          quietEnds && (until < w.deadline || deadlineClock::now() + milliseconds(1) >= quietAt(w));
      return quiet ? readEnd::quiet : readEnd::deadline;
    }
    w.lastByte = deadlineClock::now();
    if (line_.add(c)) {
      w.lineSeen = true;
      line = logRx(true);
      return readEnd::line;
    }
  }
}

std::string target::unfinished() const {
  if (line_.empty()) return "";
  const size_t shownBytes = std::min(line_.bytes.size(), unfinishedShown);
  return "then \"" + shown(line_.bytes, true, unfinishedShown) +
         leftOut(line_.bytes.size() + line_.dropped - shownBytes) + "\" without a line end";
}

void target::drain() {
  const wait bound = startWait(0);
  // A line begun when the bound passes still has its quiet gap to end.
  wait w = bound;
  w.deadline += quietGap();
  // Nothing more is waited for, except the rest of a line begun.
  while (rxPos_ < rxEnd_ || !line_.empty() || look()) {
    w.quietFrom = w.start = deadlineClock::now();
    w.lastByte = w.start;
    rxText line;
    switch (readLine(w, line)) {
    case readEnd::line:
      if (msUntil(bound.deadline) == 0)
        timeout(bound, "the chip keeps sending unasked", false, true);
      continue;
    case readEnd::quiet:
      if (!line_.empty()) logRx(false);
      return;
    // A peer that never stops talking cannot hold us here for ever.
    case readEnd::deadline: timeout(bound, "the chip keeps sending unasked", false, true);
    }
  }
}

void target::waitTimeout(const wait& w, size_t skipped, const lineIs& match,
                         const std::string& awaited, const std::string& hint) const {
  std::string seen =
      skipped > 0 ? strfmt("%zu other line%s received", skipped, skipped == 1 ? "" : "s") : "";
  const std::string partial = unfinished();
  if (!seen.empty() && !partial.empty()) seen += ", ";
  seen += partial;
  std::string what = "no " + (awaited.empty() ? match.describe() : awaited);
  if (!seen.empty()) what += " (" + seen + ")";
  if (!hint.empty()) what += "; " + hint;
  timeout(w, what, !hint.empty());
}

std::string target::waitln(const lineIs& match, const std::string& awaited,
                           const std::string& hint) {
  wait w = startWait(lineWireBudget);
  rxText line;
  for (size_t skipped = 0;; ++skipped) {
    if (readLine(w, line) != readEnd::line) waitTimeout(w, skipped, match, awaited, hint);
    if (!line.noise && match(line.text)) return line.text;
  }
}

std::optional<std::string> target::tryWaitln(const lineIs& match, int waitMs, size_t wireBytes) {
  wait w = startWait(wireBytes, waitMs);
  rxText line;
  while (readLine(w, line) == readEnd::line) {
    if (!line.noise && match(line.text)) return line.text;
  }
  return std::nullopt;
}

void target::skippedLines::add(const std::string& line) {
  ++count_;
  if (kept_.size() <= keptFirst) {
    kept_.push_back(line);
  } else {
    kept_.back() = line;
  }
}

std::optional<std::string> target::waitlnOrQuiet(const lineIs& match, int waitMs,
                                                 skippedLines& skipped, const std::string& awaited,
                                                 const std::string& hint,
                                                 const std::string& begun) {
  // No byte at all counts as quiet only once quietGap has passed too.
  const milliseconds least = milliseconds(waitMs) + wireTime(lineWireBudget);
  return waitlnOrQuiet(match, firstByteRule{std::max(least, quietGap()), "", milliseconds(0)},
                       skipped, awaited, hint, begun);
}

std::optional<std::string> target::waitlnOrQuiet(const lineIs& match, const firstByteRule& rule,
                                                 skippedLines& skipped,
                                                 const std::string& awaited,
                                                 const std::string& hint,
                                                 const std::string& begun) {
  wait w = startWait(lineWireBudget);
  w.quietFrom = w.start + rule.firstByte;
  w.begun = begun;
  w.echo = rule.echo;
  w.echoGap = rule.echoGap;
  rxText line;
  for (;;) {
    switch (readLine(w, line)) {
    case readEnd::line: break;
    case readEnd::quiet: return std::nullopt;
    case readEnd::deadline: waitTimeout(w, skipped.size(), match, awaited, hint);
    }
    if (!line.noise && match(line.text)) return line.text;
    skipped.add(line.text);
  }
}

std::vector<std::string> target::linesUntilQuiet(int waitMs) {
  const milliseconds least = milliseconds(waitMs) + wireTime(lineWireBudget);
  return linesUntilQuiet(std::max(least, quietGap()), quietGap(), nullptr, "");
}

std::vector<std::string> target::linesUntilQuiet(milliseconds firstByte, milliseconds gap,
                                                 unfinishedAnswer partial,
                                                 const std::string& hint) {
  wait w = startWait(lineWireBudget);
  w.quietFrom = w.start + firstByte;
  std::vector<std::string> lines;
  rxText line;
  for (;;) {
    switch (readLine(w, line)) {
    case readEnd::line:
      if (lines.size() < maxQuietLines) lines.push_back(line.text);
      // Once a line has come, the rest of the answer follows it closely.
      w.quietFrom = deadlineClock::now();
      w.gap = partial != nullptr && partial(lines) ? quietGap() : gap;
      continue;
    case readEnd::quiet: return lines;
    case readEnd::deadline:
      timeout(w, std::string("the chip keeps sending") + (hint.empty() ? "" : "; " + hint),
              !hint.empty(), true);
    }
  }
}
