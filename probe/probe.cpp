#include "probe/probe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/reset_stub.h"
#include "link/interrupt.h"
#include "link/serial.h"

namespace {

using clock = std::chrono::steady_clock;

constexpr int echoWaitMs = 500;    // what clients that wait for each byte's echo allow
constexpr int firstWaitMs = 1000;  // for the first byte of an answer
constexpr int quietMs = 300;       // an answer is over once the line is quiet this long
constexpr int answerMaxMs = 3000;  // and at the latest after this long
constexpr int writeMs = 1000;

struct heard {
  std::string bytes;
  double firstMs = -1;  // from the last byte sent to the first byte back; -1: none
  double lastMs = -1;   // ... to the last byte back
};

double msSince(clock::time_point t) {
  return std::chrono::duration<double, std::milli>(clock::now() - t).count();
}

class asker {
 public:
  explicit asker(serialPort& p) : p_(p) {}

  // Times count from the start of the write: it may wait for the bytes to leave.
  bool send(const std::string& bytes) {
    sent_ = clock::now();
    const ioResult r =
        p_.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), writeMs);
    return ok(r, "write");
  }

  // What comes back: the first byte within firstMs, then until quiet or answerMaxMs.
  heard collect(int firstMs = firstWaitMs) {
    heard h;
    const clock::time_point start = clock::now();
    int wait = firstMs;
    while (failed_.empty() && interruptSignal() == 0) {
      const int left = answerMaxMs - static_cast<int>(msSince(start));
      if (!readSome(h, std::min(wait, std::max(left, 0)))) break;
      wait = quietMs;
    }
    return h;
  }

  // Sends the bytes and collects the answer.
  heard ask(const std::string& bytes) {
    if (!send(bytes)) return heard{};
    return collect();
  }

  // Reads what arrives within ms; false when nothing did.
  bool readSome(heard& h, int ms) {
    uint8_t buf[256];
    const ioResult r = p_.read(buf, sizeof buf, ms);
    if (r.st != ioResult::data) {
      ok(r, "read");
      return false;
    }
    if (h.firstMs < 0) h.firstMs = msSince(sent_);
    h.lastMs = msSince(sent_);
    h.bytes.append(reinterpret_cast<const char*>(buf), r.n);
    return true;
  }

  const std::string& failed() const { return failed_; }

 private:
  bool ok(const ioResult& r, const char* op) {
    if (r.st == ioResult::closed || r.st == ioResult::failed) failed_ = r.err;
    if (r.st == ioResult::timedOut && std::string(op) == "write") {
      failed_ = "write " + p_.name() + ": timed out";
    }
    return failed_.empty();
  }

  serialPort& p_;
  clock::time_point sent_ = clock::now();
  std::string failed_;
};

// A line sent one byte at a time, each awaited as long as a client that waits for its
// echo would: how the echo came back, and what followed it.
struct byteLine {
  std::string echo;    // "byte by byte", "after the line end", ...
  std::string timing;  // of the bytes that came back before the next was sent
  std::string rest;    // what came back beyond the echo (or everything, without one)
};

std::string tenths(double v) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f", v);
  return t;
}

std::string msText(double ms) { return tenths(ms) + " ms"; }

byteLine sendByBytes(asker& a, const std::string& line) {
  heard all;
  std::vector<double> inTime;
  std::string each;                // ms from each byte to its echo; "-": none in time
  size_t firstBack = line.size();  // the byte after which the first echo came
  for (size_t i = 0; i < line.size() && a.failed().empty(); ++i) {
    const clock::time_point t0 = clock::now();
    if (!a.send(line.substr(i, 1))) break;
    while (all.bytes.size() <= i && msSince(t0) < echoWaitMs) {
      if (!a.readSome(all, echoWaitMs - static_cast<int>(msSince(t0)))) break;
    }
    if (!all.bytes.empty()) firstBack = std::min(firstBack, i);
    const bool back = all.bytes.size() > i && all.bytes.compare(0, i + 1, line, 0, i + 1) == 0;
    if (back) inTime.push_back(msSince(t0));
    each += (i == 0 ? "" : " ") + (back ? tenths(inTime.back()) : std::string("-"));
  }
  const heard after = a.collect(quietMs);
  all.bytes += after.bytes;
  byteLine r;
  const bool echoed = all.bytes.compare(0, line.size(), line) == 0;
  r.rest = echoed ? all.bytes.substr(line.size()) : all.bytes;
  if (!echoed) {
    r.echo = "none: the line did not come back as sent";
  } else if (inTime.size() == line.size()) {
    r.echo = "byte by byte: each byte came back before the next was sent";
  } else if (firstBack + 2 >= line.size()) {
    r.echo = "after the line end: nothing came back until " +
             std::string(firstBack + 1 == line.size() ? "the last byte" : "the line end");
  } else {
    r.echo = std::to_string(inTime.size()) + " of " + std::to_string(line.size()) +
             " bytes came back before the next was sent";
  }
  if (!inTime.empty()) {
    std::sort(inTime.begin(), inTime.end());
    r.timing = "echo " + msText(inTime[inTime.size() / 2]) + " after its byte (median), " +
               msText(inTime.back()) + " at most; ";
  }
  r.timing += "each byte, ms: " + each;
  return r;
}

void put(const std::string& question, const std::string& what, const std::string& timing = "") {
  std::printf("%s\t%s\t%s\n", question.c_str(), what.c_str(), timing.c_str());
  std::fflush(stdout);
}

void put(const std::string& question, const heard& h) {
  std::string t;
  if (h.firstMs >= 0) t = "first byte after " + msText(h.firstMs);
  if (h.lastMs - h.firstMs >= 1) t += ", last after " + msText(h.lastMs);
  put(question, shown(h.bytes), t);
}

// The answer without the echo of what was sent, when it starts with one.
std::string withoutEcho(const std::string& answer, const std::string& sent) {
  return answer.compare(0, sent.size(), sent) == 0 ? answer.substr(sent.size()) : answer;
}

// "0" CR LF and n decimal lines: those lines; empty when the answer is not that.
std::vector<std::string> numberLines(const std::string& answer, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; i <= n; ++i) {
    const size_t end = answer.find("\r\n", at);
    if (end == std::string::npos || end == at) return {};
    const std::string word = answer.substr(at, end - at);
    if (word.find_first_not_of("0123456789") != std::string::npos) return {};
    out.push_back(word);
    at = end + 2;
  }
  if (out.front() != "0") return {};
  out.erase(out.begin());
  return out;
}

void handshake(asker& a) {
  put("empty line while waiting for Synchronized", a.ask("\r\n"));
  byteLine s = sendByBytes(a, "Synchronized\r\n");
  put("Synchronized, one byte at a time: echo", s.echo, s.timing);
  put("Synchronized: answer", shown(s.rest));
  if (s.rest.find("OK\r\n") == std::string::npos) {
    // The line was not taken (the empty line may have sent the chip back): once more.
    put("? again", a.ask("?"));
    s = sendByBytes(a, "Synchronized\r\n");
    put("Synchronized again: echo", s.echo, s.timing);
    put("Synchronized again: answer", shown(s.rest));
  }
  const byteLine c = sendByBytes(a, "12000\r\n");
  put("clock line, one byte at a time: echo", c.echo, c.timing);
  put("clock line: answer", shown(c.rest));
}

// A line ended by CR alone: whether the chip answers at once or waits for an LF.
void crAlone(asker& a) {
  put("J ended by CR alone", a.ask("J\r"));
  put("the LF after it", a.ask("\n"));
}

// W's data one byte at a time, each byte's echo timed (echo is on here).
void writeEcho(asker& a) {
  put("U 23130 (unlock)", a.ask("U 23130\r\n"));
  put("W 268436224 4", a.ask("W 268436224 4\r\n"));
  const byteLine d = sendByBytes(a, std::string("\x5A\xA5\x00\xFF", 4));
  put("W data, one byte at a time: echo", d.echo, d.timing);
  put("W data: after the echo", shown(d.rest));
}

// Whether the reset stub resets the chip: written to RAM and run by G, then "?". A chip
// that restarts its boot ROM answers "?" with Synchronized when it enters ISP mode again
// (the ISP pin still low, or no valid program), and nothing when it starts its program.
// Asked last: whatever the answer, the boot ROM no longer holds the session.
void resetStubQuestion(asker& a, const std::string& notAskedWhy) {
  const std::string g = "G " + std::to_string(resetStubAddr) + " T";
  if (!notAskedWhy.empty()) {
    put(g + " (the reset stub)", "not asked: " + notAskedWhy);
    return;
  }
  const std::string w =
      "W " + std::to_string(resetStubAddr) + " " + std::to_string(resetStub.size()) + "\r\n";
  put(w.substr(0, w.size() - 2) + " (the reset stub)", a.ask(w));
  put("the stub's data", a.ask(std::string(resetStub.begin(), resetStub.end())));
  put(g + " (the reset stub)", a.ask(g + "\r\n"));
  put("? after the reset stub", a.ask("?"));
}

// Whether G starts the program: at 0 first (said to be refused below 0x200), then at the
// reset handler (read at 4; the board test's 0x20 where 0-63 show the boot ROM). "J" after
// each tells whether the boot ROM still listens.
void goQuestions(asker& a) {
  const std::string r = withoutEcho(a.ask("R 4 4\r\n").bytes, "R 4 4\r\n");
  uint32_t handler = 0x20;
  if (r.size() >= 7 && r.compare(0, 3, "0\r\n") == 0) {
    const auto* w = reinterpret_cast<const unsigned char*>(r.data() + 3);
    const uint32_t v = w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
    if ((v & 1) == 1 && v < 0x10000000) handler = v & ~1u;
  }
  put("G 0 T", a.ask("G 0 T\r\n"));
  const heard j = a.ask("J\r\n");
  put("J after G 0 T", j);
  const std::string go = "G " + std::to_string(handler) + " T";
  if (j.bytes.empty()) {
    put(go + " (the reset handler)", "not asked: nothing answers J after G 0 T");
    resetStubQuestion(a, "nothing answers J after G 0 T");
    return;
  }
  put(go + " (the reset handler)", a.ask(go + "\r\n"));
  const heard after = a.ask("J\r\n");
  put("J after " + go, after);
  resetStubQuestion(a, after.bytes.empty() ? "nothing answers J after " + go : "");
}

void commands(asker& a, bool fresh) {
  if (fresh) put("? in command mode", a.ask("?"));
  put("J after that ?, making the line ?J", a.ask("J\r\n"));
  put("J", a.ask("J\r\n"));
  if (!fresh) put("A 1 (echo on for what follows)", a.ask("A 1\r\n"));
  const byteLine j = sendByBytes(a, "J\r\n");
  put("J, one byte at a time: echo", j.echo, j.timing);
  const std::vector<std::string> id = numberLines(j.rest, 1);
  char hex[32] = "";
  if (!id.empty())
    std::snprintf(hex, sizeof hex, " (0x%lX)", std::strtoul(id[0].c_str(), nullptr, 10));
  put("part id", id.empty() ? "not given: " + shown(j.rest) : id[0] + hex);
  const heard k = a.ask("K\r\n");
  put("K", k);
  const std::vector<std::string> v = numberLines(withoutEcho(k.bytes, "K\r\n"), 2);
  put("boot code version", v.empty() ? "not given" : v[0] + "." + v[1]);
  put("empty line in command mode", a.ask("\r\n"));
  if (fresh) return;
  crAlone(a);
  writeEcho(a);
  goQuestions(a);
}

}  // namespace

std::string shown(const std::string& bytes) {
  if (bytes.empty()) return "nothing";
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool probeChip(serialPort& p, std::string& err) {
  asker a(p);
  const heard q = a.ask("?");
  const bool fresh = q.bytes.find("Synchronized") != std::string::npos;
  put("?", q);
  put("the chip was", fresh ? "freshly reset: it answered \"?\" with Synchronized"
                            : "not waiting for \"?\": synchronised already, or not listening");
  if (fresh && a.failed().empty()) handshake(a);
  if (a.failed().empty()) commands(a, fresh);
  err = a.failed();
  if (err.empty() && interruptSignal() != 0) err = "interrupted";
  return err.empty();
}

bool bootAnswer(serialPort& p, std::string& answer, std::string& err) {
  asker a(p);
  answer = a.ask("?").bytes;
  err = a.failed();
  if (err.empty() && interruptSignal() != 0) err = "interrupted";
  return err.empty();
}

int probeCommand(const std::string& program, const std::string& port, long long baud) {
  std::string err;
  if (!checkRate(port, baud, err)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), err.c_str());
    return 2;
  }
  // Bytes at a rate the chip was not asked at (an adapter left at another rate), before
  // the "?" that a fresh chip measures its rate from.
  const long long wrong = baud == 115200 ? 9600 : 115200;
  bool ok = false;
  if (const std::unique_ptr<serialPort> p = openSerial(port, wrong, err)) {
    asker a(*p);
    if (a.send("xU")) {
      put("\"xU\" at " + std::to_string(wrong) + " baud before \"?\": answer at that rate",
          a.collect(quietMs));
    }
    err = a.failed();
    ok = err.empty() && interruptSignal() == 0;
  }
  if (ok) {
    const std::unique_ptr<serialPort> p = openSerial(port, baud, err);
    if (p && probeChip(*p, err)) return 0;
    // The port went away between the two opens, or at the first read after the second:
    // a simulated chip that serves one session does that.
    if (!p || err.find("disconnected") != std::string::npos) {
      err +=
          "; the probe opens the port twice and needs the chip across both opens (run "
          "lpc810-sim with --sessions 0), then reset the chip into ISP mode and probe again";
    }
  }  // the port is put back before a signal ends us
  if (const int sig = interruptSignal()) endByInterrupt(sig);
  std::fprintf(stderr, "%s: %s\n", program.c_str(), err.c_str());
  return 1;
}
