/*
 * Relays bytes between a serial port and the user's console until one of several endings occurs,
 * then turns that ending into an exit status or an error. termCommand releases the chip's lines or
 * resets it, sets the baud rate and calls runTerminal, which can also be handed text received
 * beforehand. The loop waits on port and keys together; each handler returns an ending to stop or
 * nothing to carry on. Silence is measured from the chip's last bytes, so typing does not extend
 * it.
 */
#include "lpc8xx/term.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/strfmt.h"
#include "base/syserror.h"
#include "image/parts.h"
#include "link/console.h"
#include "link/interrupt.h"
#include "link/reset.h"
#include "lpc8xx/commands.h"
#include "lpc8xx/session.h"

namespace {

constexpr uint8_t ctrlBracket = 0x1D;  // Ctrl-]: ends the terminal, as in telnet and picocom
constexpr uint8_t ctrlC = 0x03;
constexpr int writeTimeoutMs = 2000;
// How often a wait without a deadline looks up; a signal wakes it at once.
constexpr int idleWaitMs = 1000;

// Set by runTerminal once the log file is open, and not cleared again here.
bool started = false;

using fileCloser = int (*)(std::FILE*);
using logFile = std::unique_ptr<std::FILE, fileCloser>;

// With no name the pointer is null, and unique_ptr then skips fclose. "wb" empties an existing
// file and keeps the bytes untranslated.
logFile openLog(const std::string& name) {
  if (name.empty()) return logFile(nullptr, std::fclose);
  logFile f(std::fopen(name.c_str(), "wb"), std::fclose);
  if (!f) fatal(sysError("open " + name) + ": nothing was started");
  return f;
}

// How the terminal ended.
enum class ending { key, interruptKey, silence, signal, portGone, portFailed, outputGone };

// Borrows the port, options, console and log; runTerminal keeps them alive while the loop runs.
struct terminal {
  serialPort& p;
  const lpc8xxOptions& o;
  userConsole& con;
  std::FILE* log;
  std::string err;  // the port's own text when it went away or failed
  bool keysOpen = true;
  clockType::time_point lastHeard = clockType::now();

  // The chip's bytes to the screen (LF as CR LF if asked) and to the log as they came.
  bool show(const uint8_t* b, size_t n) {
    if (log != nullptr) {
      std::fwrite(b, 1, n, log);
      // Flushed per chunk, so the file is current while the terminal is still running.
      std::fflush(log);
    }
    lastHeard = clockType::now();
    if (!o.termCrlf) return con.show(b, n);
    std::string out;
    // "ok\n" goes to the screen as 4 bytes, with CR before LF; the log above got the original 3.
    for (size_t i = 0; i < n; ++i) {
      if (b[i] == '\n') out += '\r';
      out += static_cast<char>(b[i]);
    }
    return con.show(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  }

  std::optional<ending> fromPort() {
    uint8_t buf[512];
    const ioResult r = p.read(buf, sizeof buf, p.pollDescriptor() >= 0 ? 0 : 10);
    if (r.st == ioResult::data) {
      // A reader that has seen enough (grep -m 1) ends the terminal.
      if (!show(buf, r.n)) return ending::outputGone;
      return std::nullopt;
    }
    err = r.err;
    if (r.st == ioResult::closed) return ending::portGone;
    if (r.st == ioResult::failed) return ending::portFailed;
    return std::nullopt;
  }

  // Keys, up to Ctrl-] (on a terminal), to the chip.
  std::optional<ending> fromKeys() {
    uint8_t buf[512];
    const long n = con.readKeys(buf, sizeof buf);
    // -2 leaves the keys open for a later try; 0 or another negative value closes them.
    if (n == -2) return std::nullopt;
    if (n <= 0) {
      keysOpen = false;  // the input's end stops the copying, not the terminal
      // Piped input may end long before the chip has answered, so the loop goes on without keys;
      // on a terminal the end counts as Ctrl-].
      return con.isTerminal() ? std::optional<ending>(ending::key) : std::nullopt;
    }
    size_t send = static_cast<size_t>(n);
    std::optional<ending> end;
    if (con.isTerminal()) {
      // The first ending key decides, and what follows it is dropped: for "ab", 0x1D, "c", send
      // becomes 2 and only "ab" goes out. Piped input skips this, so both byte values reach the
      // chip as data.
      for (size_t i = 0; i < send; ++i) {
        if (buf[i] != ctrlBracket && buf[i] != ctrlC) continue;
        end = buf[i] == ctrlBracket ? ending::key : ending::interruptKey;
        send = i;
        break;
      }
    }
    if (send > 0) {
      const ioResult w = p.write(buf, send, writeTimeoutMs);
      if (w.st == ioResult::closed) {
        err = w.err;
        return ending::portGone;
      }
      // A write cut short by a signal is no port failure; unless an ending key was read, loop()
      // sees the signal next.
      if (w.st != ioResult::data && interruptSignal() == 0) {
        err = w.st == ioResult::failed ? w.err : "write " + p.name() + ": the port took nothing";
        return ending::portFailed;
      }
    }
    return end;
  }

  // With a 2.5 s limit and bytes last heard 1.8 s ago this gives 700 ms; right after a byte it
  // gives the 1000 ms cap. Rounding up keeps a last fraction of a millisecond from becoming a zero
  // wait that spins.
  int waitMs() const {
    if (!o.termTimeout) return idleWaitMs;
    const auto until = lastHeard + std::chrono::duration_cast<clockType::duration>(
                                       std::chrono::duration<double>(*o.termTimeout));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clockType::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), idleWaitMs)));
  }

  bool silent() const {
    const double quiet = std::chrono::duration<double>(clockType::now() - lastHeard).count();
    return o.termTimeout && quiet >= *o.termTimeout;
  }

  ending loop() {
    for (;;) {
      if (interruptSignal() != 0) return ending::signal;
      if (silent()) return ending::silence;
      const userConsole::ready r = con.wait(p, keysOpen, waitMs());
      if (interruptSignal() != 0) return ending::signal;
      if (r.outputGone) return ending::outputGone;
      // Port before keys, so chip output that is already waiting is shown before Ctrl-] ends the
      // loop.
      if (r.port) {
        if (const auto e = fromPort()) return *e;
      }
      if (r.keys) {
        if (const auto e = fromKeys()) return *e;
      }
    }
  }
};

std::string startLine(const serialPort& p, bool onTerminal, const lpc8xxOptions& o) {
  std::string line = strfmt("terminal on %s at %lld baud", p.name().c_str(), p.baud());
  if (onTerminal) return line + ": Ctrl-] ends it";
  line += ": standard input to the chip, its output here";
  if (o.termTimeout) line += strfmt(" until it is silent for %g s", *o.termTimeout);
  return line;
}

}  // namespace

bool terminalStarted() { return started; }

// A rate of 0, or the one already set, leaves the port untouched.
void programRate(serialPort& p, const lpc8xxOptions& o) {
  if (o.termBaud == 0 || o.termBaud == p.baud()) return;
  std::string err;
  if (!p.setRate(o.termBaud, err)) fatal(err);
}

int runTerminal(serialPort& p, const std::string& early, const lpc8xxOptions& o) {
  // Opened before the console is set up, so a bad file name ends the run first.
  const logFile log = openLog(o.termLog);
  started = true;
  ending end;
  std::string err;
  {
    userConsole con;
    logLine(startLine(p, con.isTerminal(), o) + con.lineEnd());
    logFlush();
    terminal t{p, o, con, log.get(), "", true, clockType::now()};
    // Early text takes the same path as live bytes, so it is logged too and restarts the silence
    // clock.
    const bool shown =
        early.empty() || t.show(reinterpret_cast<const uint8_t*>(early.data()), early.size());
    end = shown ? t.loop() : ending::outputGone;
    err = t.err;
  }  // the terminal's settings are back from here on
  switch (end) {
  case ending::key:
  case ending::silence: return 0;
  case ending::outputGone: logLine("standard output was closed: the terminal ended"); return 0;
  case ending::interruptKey:
    logLine("terminal ended by Ctrl-C");
    // The same status form as for a real signal: 128 + 2 = 130.
    throw fatalExit{128 + SIGINT, SIGINT};
  case ending::signal: {
    const int sig = interruptSignal();
    logLinef("terminal ended by %s", interruptName(sig));
    throw fatalExit{128 + sig, sig};
  }
  case ending::portGone:
    logLine(err + ": the terminal ended (was the adapter pulled out?)");
    return portGoneStatus;
  case ending::portFailed: break;
  }
  fatal(err + ": the terminal ended");
}

int termCommand(const lpc8xxOptions& o, const portOpener& open) {
  target t = open();
  std::string err;
  if (o.reset) {
    // The rate changes before the reset, so the program's first output is already read at its own
    // speed.
    programRate(*t.p, o);
    if (!resetToRun(*t.p, o.wiring, err)) linesFailed(err);
    logLinef("reset the chip with its ISP pin (%s) released: it starts the program in its flash",
             ispPinText(nullptr));
  } else {
    // Whatever the lines are wired to, the chip runs with them released (an inverted
    // line is released asserted).
    for (const auto& line : {o.wiring.reset, o.wiring.isp}) {
      if (line && !t.p->setLine(*line, o.wiring.inverted, err)) linesFailed(err);
    }
    programRate(*t.p, o);
  }
  return runTerminal(*t.p, "", o);
}
