#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/serial.h"

// How long the peer may keep us waiting for an answer, on top of the time the answer
// itself needs on the wire.
inline constexpr int defaultAnswerTimeoutMs = 3000;
// Bytes allowed on the wire for one awaited line (an echo and a status fit easily).
inline constexpr size_t lineWireBudget = 64;
// What a USB serial adapter may hold received bytes back for, where the port does not say
// (see adapterLatencyMs): an FTDI chip's default latency timer, the longest of the common
// adapters.
inline constexpr int defaultAdapterLatencyMs = 16;
// The longest received line we keep. Anything longer is noise: it never matches, and
// the transcript shows its start and how much was left out.
inline constexpr size_t maxLineBytes = 256;

using deadlineClock = std::chrono::steady_clock;

// What a wait accepts, said at the call site: lineIs::number(), lineIs::exactly("OK"),
// lineIs::endingIn("Synchronized").
class lineIs {
 public:
  // Decimal digits and nothing else: a status line, or a number that follows one.
  static lineIs number() { return lineIs(kind::number, ""); }
  static lineIs exactly(std::string text) { return lineIs(kind::exactly, std::move(text)); }
  // The text at the line's end, whatever came before it on the line.
  static lineIs endingIn(std::string text) { return lineIs(kind::endingIn, std::move(text)); }

  bool operator()(const std::string& line) const;
  // For a time-out message: "number line", "line \"OK\"", "line ending in \"OK\"".
  std::string describe() const;

 private:
  enum class kind { number, exactly, endingIn };
  lineIs(kind k, std::string text) : k_(k), text_(std::move(text)) {}
  kind k_;
  std::string text_;
};

// The link to the chip. Every failure here is fatal: nothing returns an error.
//
// Lines are read by one reader (readLine below): it takes bytes until a LF ends a line or
// its wait ends, and a line begun when the wait ends stays for the next read. A wait ends
// at its deadline, or, for a wait that allows it, once the line has been quiet (no byte
// for quietGap) after a least time; a line begun that is the start of the awaited text is
// never quiet, it is waited for up to the deadline. The operations below are that reader
// with their own deadlines and quiet rules.
struct target {
  std::unique_ptr<serialPort> p;
  int answerTimeoutMs = defaultAnswerTimeoutMs;
  int adapterLatencyMs = defaultAdapterLatencyMs;

  // Writes the bytes as they are; nothing is logged.
  void send(const std::string& str);
  void send(const uint8_t* buf, size_t n);
  // Reads exactly n bytes; nothing is logged. `awaited` names them in a time-out.
  std::vector<uint8_t> recv(size_t n, const std::string& awaited = "");
  // What sendln does with what the peer sent unasked before the line.
  enum class unasked {
    drop,  // drained: logged and dropped, so it cannot pass for the answer to the line
    keep,  // left for the next read: a line the peer has begun (its echo of a lone "?")
           // is continued by what comes next
  };
  // Logs "send: <line><CR><LF>", then sends the line and CR LF. With unasked::drop the
  // drain comes first (skipped when the last read found the input empty). The received
  // lines still held in the log go out in the same write as the send line.
  void sendln(const std::string& line, unasked before = unasked::drop);
  // Reads lines until `match` accepts one and returns that line.
  // `awaited` names what we wait for in the time-out message, `hint` what to check.
  std::string waitln(const lineIs& match, const std::string& awaited = "",
                     const std::string& hint = "");
  // Like waitln, but waits only waitMs plus the wire time of `wireBytes`, and running out
  // of time is no failure: returns nothing then, and a line begun stays for the next read.
  std::optional<std::string> tryWaitln(const lineIs& match, int waitMs,
                                       size_t wireBytes = lineWireBudget);
  // Lines a wait passed over: every one counted, the first few and the last kept. A device
  // may flood a line faster than any UART (a pty: a million lines in 3 s), and memory must
  // not grow with it; the transcript has every line.
  class skippedLines {
   public:
    static constexpr size_t keptFirst = 64;
    void add(const std::string& line);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The lines kept: all of them while there are no more than keptFirst + 1, else the
    // first keptFirst and the last.
    std::vector<std::string>::const_iterator begin() const { return kept_.begin(); }
    std::vector<std::string>::const_iterator end() const { return kept_.end(); }

   private:
    std::vector<std::string> kept_;
    size_t count_ = 0;
  };
  // Like waitln, but after waitMs (plus the wire time of a line) it also gives up as soon
  // as the line is quiet: returns nothing then, and a line begun stays for the next read.
  // A line begun that is the start of `begun` is waited for up to waitln's bound. Lines it
  // did not accept go into `skipped`. A peer that is never quiet ends the run at waitln's
  // bound.
  std::optional<std::string> waitlnOrQuiet(const lineIs& match, int waitMs, skippedLines& skipped,
                                           const std::string& awaited, const std::string& hint,
                                           const std::string& begun = "");
  // Where the peer's silence tells more than its bytes: nothing at all for `firstByte`, and
  // the line is quiet; a line begun that is only our own `echo` sent back, and nothing else
  // since, is quiet `echoGap` after it came, however soon that is: the echo tells that
  // the peer is listening, not about to answer. Otherwise as above, from the start.
  struct firstByteRule {
    std::chrono::milliseconds firstByte;
    std::string echo;
    std::chrono::milliseconds echoGap;
  };
  std::optional<std::string> waitlnOrQuiet(const lineIs& match, const firstByteRule& rule,
                                           skippedLines& skipped,
                                           const std::string& awaited, const std::string& hint,
                                           const std::string& begun);
  // Every line that comes until the line is quiet, waiting at least waitMs (plus the wire
  // time of a line) for the first byte; a line begun stays for the next read. A peer that
  // is never quiet ends the run at waitln's bound. Past maxQuietLines lines only the count
  // grows: the lines are kept no more (the transcript has them), so memory stays bounded
  // and the result says there were more than a short answer holds.
  std::vector<std::string> linesUntilQuiet(int waitMs);
  // Whether the lines so far are only the start of an answer.
  using unfinishedAnswer = bool (*)(const std::vector<std::string>&);
  // The same for a peer whose answer's shape is known: nothing at all for `firstByte`, or
  // no byte for `gap` after a complete answer, and the line is quiet. While the lines so
  // far are `partial` or a line is begun, the rest may be held up on its way (a loaded
  // host, an adapter), and quietGap applies.
  // `hint` goes after the time-out of a peer that is never quiet.
  std::vector<std::string> linesUntilQuiet(std::chrono::milliseconds firstByte,
                                           std::chrono::milliseconds gap, unfinishedAnswer partial,
                                           const std::string& hint);
  static constexpr size_t maxQuietLines = 256;
  // The bytes of a line begun and not yet ended, as received; "" when there is none.
  const std::string& partialLine() const { return line_.bytes; }
  // No byte for this long and the peer has stopped sending for now.
  std::chrono::milliseconds quietGap() const;
  // How soon a boot ROM's answer starts: the wire time of `bytes` (what we sent and the
  // answer's first line) and of a character or two of its own, the adapter's latency, and
  // a little for a host that runs us or the far end late.
  std::chrono::milliseconds answerWindow(size_t bytes) const;
  // No byte for this long after a whole answer, and the boot ROM has said all it says:
  // its lines follow each other without a pause.
  std::chrono::milliseconds answerGap() const;
  // No byte for this long after our own bytes came back, and nothing follows them: the
  // wire time of a few characters and the adapter's latency. (No slack for a late host
  // is needed: the host has just read the echo.)
  std::chrono::milliseconds echoGap() const;
  // Hands over what has been received and not yet read as a line (a line begun, the
  // read-ahead), and forgets it: for whoever reads the port raw from here on.
  std::string takeUnread();
  // The last line sendln sent, without its CR LF.
  const std::string& lastSent() const { return lastSent_; }
  // Takes whatever the peer has sent so far and drops it, each line logged. A line that
  // is still arriving is waited for (until it ends, or no byte has come for quietGap), so
  // it is logged whole; one that stopped unfinished is logged without its <LF>.
  void drain();

  // Time the port needs to move n bytes at its baud rate (10 bits a byte), rounded up.
  std::chrono::milliseconds wireTime(size_t n) const;

 private:
  // One bounded wait: started now, allowed answerTimeoutMs plus the wire time of `bytes`.
  // With quietFrom set, the wait also ends once the line is quiet after that time, unless
  // a line begun is the start of `begun`.
  struct wait {
    deadlineClock::time_point start;
    deadlineClock::time_point deadline;
    std::optional<deadlineClock::time_point> quietFrom;
    std::string begun;
    std::optional<deadlineClock::time_point> lastByte;  // when the last byte came
    std::chrono::milliseconds gap{0};                   // quiet after the last byte
    std::string echo;                                   // see firstByteRule
    std::chrono::milliseconds echoGap{0};
    bool lineSeen = false;  // a whole line came in this wait
  };
  // The bytes of the line being received: kept up to maxLineBytes, CR included.
  struct rxLine {
    std::string bytes;
    size_t dropped = 0;  // bytes past maxLineBytes
    // Adds a received byte; true when it is the LF that ends the line.
    bool add(uint8_t c);
    bool empty() const { return bytes.empty() && dropped == 0; }
  };
  // A line as read: its text, and whether it was too long to be anything but noise.
  struct rxText {
    std::string text;
    bool noise = false;
  };
  // How a read of a line ended.
  enum class readEnd { line, deadline, quiet };

  wait startWait(size_t bytes) const { return startWait(bytes, answerTimeoutMs); }
  wait startWait(size_t bytes, int allowMs) const;
  // The one line reader: the next line, logged, or why there is none.
  readEnd readLine(wait& w, rxText& line);
  // When a wait that allows it takes the line for quiet, from what came so far.
  deadlineClock::time_point quietAt(const wait& w) const;
  // Every read of the port and every write to it goes through here: the log's held lines
  // go out first, so that no wait starts with a line held, and an interrupt is noticed.
  template <typename io>
  ioResult atPort(io&& op);
  // Fills buf with up to n bytes; false when `until` passed first.
  bool readSome(uint8_t* buf, size_t n, deadlineClock::time_point until, size_t& got);
  // The next received byte; false when `until` passed first.
  bool nextByte(deadlineClock::time_point until, uint8_t& c);
  // Reads what the port has right now into the read-ahead; false when it had nothing.
  bool look();
  // Logs line_ (with its <LF> when it ended), clears it and returns what it was.
  rxText logRx(bool ended);
  // The line begun and not ended, for a time-out message; "" when there is none.
  std::string unfinished() const;
  void checkInterrupt() const;
  // A time-out: the chip stopped answering (silent) or never stops talking (garbled);
  // with `hinted` the text already says what to do.
  [[noreturn]] void timeout(const wait& w, const std::string& what, bool hinted = false,
                            bool garbled = false) const;
  // The time-out of a wait for a line: what was awaited, what came instead, the hint.
  [[noreturn]] void waitTimeout(const wait& w, size_t skipped, const lineIs& match,
                                const std::string& awaited, const std::string& hint) const;

  std::vector<uint8_t> rx_ = std::vector<uint8_t>(4096);  // read ahead from the port
  size_t rxPos_ = 0;
  size_t rxEnd_ = 0;
  rxLine line_;
  // The last read came back with less than it asked for, and since then nothing has
  // waited for the port or written to it: its input was empty then.
  bool inputEmpty_ = false;
  std::string lastSent_;
};

// Opens the port or ends the run with the system's reason. For a port the user did not
// name, `defaultNote` says so, and the line gives it and the ports that exist in place
// of the usual remedy: whoever did not name a port most likely meant another one.
target newTarget(const std::string& port, long long baud, const std::string& defaultNote = "");
