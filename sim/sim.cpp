#include "sim/sim.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/baud.h"
#include "base/fd.h"
#include "base/strfmt.h"
#include "base/syserror.h"
#include "sim/chip.h"
#include "sim/flash_file.h"
#include "sim/options.h"
#include "sim/pty.h"
#include "sim/report.h"
#include "sim/settings.h"
#include "sim/watch.h"
#include "sim/wire.h"
#include "version.h"

namespace {

using clock = std::chrono::steady_clock;

// How long a line ended by CR waits for its LF while echo is on. A client that waits for
// each byte's echo sends the LF once the CR's has come back, which a USB adapter may hold
// for 16 ms; a client that ends its lines with CR alone pays this once a line.
constexpr auto lfGrace = std::chrono::milliseconds(250);

enum class endReason { clientClosed, vanished, idleTimeout, signal, failed };

const char* reasonName(endReason r) {
  switch (r) {
  case endReason::clientClosed: return "client-closed";
  case endReason::vanished: return "vanished";
  case endReason::idleTimeout: return "idle-timeout";
  case endReason::signal: return "signal";
  default: return "failed";
  }
}

void complain(const std::string& text) { std::fprintf(stderr, "lpc810-sim: %s\n", text.c_str()); }

// SIGTERM and SIGINT arrive as readable data, so the loop ends cleanly between two events.
fileDesc signalDesc(std::string& err) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    err = sysError("block signals");
    return fileDesc();
  }
  fileDesc fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) err = sysError("signalfd");
  return fd;
}

// What every session works with: the sim's switches, the pty, the chip and its wire.
struct bench {
  const simOptions& opts;
  ptyPair& pty;
  int sigFd;
  clientWatch& watch;
  chip& c;
  wire& w;
  report& rep;
  clock::time_point lastHeard = clock::now();  // across sessions, for the idle time-out
};

// Waits on fds until something happens on one of them or until `until`. To the
// microsecond: at 9600 baud a byte takes 1.04 ms, and waking on whole milliseconds would
// halve the paced line's speed. Returns what ppoll does.
int waitFor(pollfd* fds, nfds_t n, clock::time_point until) {
  const auto wait = std::chrono::ceil<std::chrono::microseconds>(until - clock::now());
  const long long us = std::max<long long>(wait.count(), 0);
  const timespec timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  return ::ppoll(fds, n, &timeout, nullptr);
}

// One client session on the master side of the pty: from the client's open until nobody
// holds the port any more. The n-th session is the watch's n-th arrival.
class session {
 public:
  session(bench& b, unsigned long number) : b_(b), number_(number) {}
  endReason run(std::string& err);

 private:
  std::optional<endReason> awaitClient(std::string& err);
  bool gone() const { return b_.watch.departures() >= number_; }
  std::optional<endReason> step(std::string& err);
  std::optional<endReason> readClient(std::string& err);
  endReason closed(std::string& err);
  std::optional<endReason> feed(const uint8_t* buf, size_t n);
  std::optional<endReason> deliver(clock::time_point upTo);
  std::optional<endReason> process(uint8_t b, long long baud);
  void firstByte();
  long long currentRate();
  clock::time_point idleDeadline() const;
  clock::time_point wakeAt(clock::time_point now, clock::time_point deadline) const;

  // A received byte and the time its last bit would be in on a real line.
  struct arrival {
    uint8_t b;
    clock::time_point at;
    long long baud;  // the client's rate when it sent the byte
  };

  bench& b_;
  unsigned long number_;
  bool heard_ = false;
  uint64_t received_ = 0;
  long long clientBaud_ = 0;
  std::deque<arrival> inbox_;
  clock::time_point lastArrival_{};
  std::optional<clock::time_point> heldSince_;  // the chip holds a line for its LF
};

endReason session::run(std::string& err) {
  if (const auto r = awaitClient(err)) return *r;
  b_.rep.put("session", std::to_string(number_));
  if (gone()) return closed(err);  // came and went before we looked
  for (;;) {
    if (const auto r = step(err)) return *r;
  }
}

// Until a client has opened the port, perhaps closed it again too. The master is left out:
// while nobody holds the slave it reports the hang-up at once, every time.
std::optional<endReason> session::awaitClient(std::string& err) {
  for (;;) {
    b_.watch.look();
    if (b_.watch.arrivals() >= number_) return std::nullopt;
    const clock::time_point deadline = idleDeadline();
    if (clock::now() >= deadline) return endReason::idleTimeout;
    pollfd fds[2] = {{b_.sigFd, POLLIN, 0}, {b_.watch.fd(), POLLIN, 0}};
    if (waitFor(fds, 2, deadline) < 0 && errno != EINTR) {
      err = sysError("poll");
      return endReason::failed;
    }
    if (fds[0].revents != 0) return endReason::signal;
  }
}

std::optional<endReason> session::step(std::string& err) {
  const clock::time_point now = clock::now();
  if (const auto r = deliver(now)) return r;
  if (heldSince_ && now >= *heldSince_ + lfGrace) {
    b_.c.endHeldLine();
    heldSince_.reset();
  }
  // The kernel keeps what the master writes for the slave, open or not, so a client that
  // has gone never fails a write: the hang-up tells.
  if (const int e = b_.w.pump(b_.pty.master.get(), now)) {
    err = sysError("write to the client", e);
    return endReason::failed;
  }
  const clock::time_point deadline = idleDeadline();
  if (now >= deadline) return endReason::idleTimeout;
  const short events = POLLIN | (b_.w.blocked() ? POLLOUT : 0);
  pollfd fds[3] = {
      {b_.pty.master.get(), events, 0}, {b_.sigFd, POLLIN, 0}, {b_.watch.fd(), POLLIN, 0}};
  if (waitFor(fds, 3, wakeAt(now, deadline)) < 0) {
    if (errno == EINTR) return std::nullopt;
    err = sysError("poll");
    return endReason::failed;
  }
  if (fds[1].revents != 0) return endReason::signal;
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    if (const auto r = readClient(err)) return r;
  }
  if (fds[2].revents != 0 || (fds[0].revents & POLLHUP) != 0) {
    b_.watch.look();
    if (gone()) return closed(err);
  }
  return std::nullopt;
}

std::optional<endReason> session::readClient(std::string& err) {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(b_.pty.master.get(), buf, sizeof buf);
    if (n > 0) {
      if (const auto r = feed(buf, static_cast<size_t>(n))) return r;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    // Nobody holds the slave, and all it sent has been read: the watch ends the session.
    if (n < 0 && errno == EIO) return std::nullopt;
    err = n == 0 ? std::string("read from the client: end of file")
                 : sysError("read from the client");
    return endReason::failed;
  }
}

// The client has closed the port: what it sent before still reaches the chip, and a line
// it left unended stays with the chip, as on a real line.
endReason session::closed(std::string& err) {
  if (const auto r = readClient(err)) return *r;
  const auto r = deliver(clock::time_point::max());
  b_.c.endHeldLine();
  return r ? *r : endReason::clientClosed;
}

// When pacing, the chip takes the bytes in at the client's line speed.
std::optional<endReason> session::feed(const uint8_t* buf, size_t n) {
  const clock::time_point now = clock::now();
  b_.lastHeard = now;
  if (!heard_) firstByte();
  const long long baud = currentRate();
  b_.w.meter().clientSent(n, baud, now, inbox_.empty());
  const bool paced = b_.opts.wire.pace && baud > 0;
  const auto byteTime =
      paced ? std::chrono::duration_cast<clock::duration>(
                  std::chrono::duration<double>(double{bitsPerByte} / static_cast<double>(baud)))
            : clock::duration{};
  for (size_t i = 0; i < n; ++i) {
    if (!paced && inbox_.empty()) {
      b_.w.heardAt(now);
      if (const auto r = process(buf[i], baud)) return r;
      continue;
    }
    lastArrival_ = std::max(lastArrival_, now) + byteTime;
    inbox_.push_back(arrival{buf[i], lastArrival_, baud});
  }
  return deliver(now);
}

// The client may change its rate at any time (after B, for one); each read checks it.
long long session::currentRate() {
  const long long baud = ttyBaud(b_.pty.master.get());
  if (baud != clientBaud_) {
    if (clientBaud_ != 0) b_.rep.put("client-baud", std::to_string(baud));
    clientBaud_ = baud;
  }
  return baud;
}

std::optional<endReason> session::deliver(clock::time_point upTo) {
  while (!inbox_.empty() && inbox_.front().at <= upTo) {
    const arrival a = inbox_.front();
    inbox_.pop_front();
    b_.w.heardAt(a.at);
    if (const auto r = process(a.b, a.baud)) return r;
  }
  return std::nullopt;
}

std::optional<endReason> session::process(uint8_t b, long long baud) {
  b_.c.receive(b, baud);
  if (!b_.c.holdsLine()) {
    heldSince_.reset();
  } else if (!heldSince_) {
    heldSince_ = clock::now();
  }
  if (++received_ == b_.opts.vanishAfter) {
    b_.pty.master.reset();  // the adapter is unplugged: the client's next read fails
    return endReason::vanished;
  }
  return std::nullopt;
}

// The client has opened the port and set it up: its settings are final now.
void session::firstByte() {
  heard_ = true;
  lineSettings s;
  std::string err;
  if (readLineSettings(b_.pty.master.get(), s, err)) {
    b_.rep.put("settings", settingsText(s));
    for (const std::string& w : settingsWarnings(s)) {
      b_.rep.put("warning", w);
      complain("warning: " + w);
    }
    // A chip synchronised in an earlier session keeps its rate; a client at another
    // one is heard as garbage.
    if (!b_.c.synchronized()) b_.w.setBaud(s.baud);
    clientBaud_ = s.baud;
  } else {
    b_.rep.put("warning", err);
    complain("warning: " + err);
  }
}

clock::time_point session::idleDeadline() const {
  const auto idle = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(b_.opts.idleTimeout));
  return std::max(b_.lastHeard, b_.w.lastSent()) + idle;
}

// The next thing due: the idle deadline, the transmitter, a paced byte coming in.
clock::time_point session::wakeAt(clock::time_point now, clock::time_point deadline) const {
  clock::time_point at = std::min(deadline, now + std::chrono::seconds(60));
  if (const auto due = b_.w.due(now)) at = std::min(at, *due);
  if (!inbox_.empty()) at = std::min(at, inbox_.front().at);
  if (heldSince_) at = std::min(at, *heldSince_ + lfGrace);
  return at;
}

// What the chip would do at its next reset, on stdout and in the report.
void tellResetVerdict(const chip& c, report& rep) {
  const std::string verdict = resetVerdict(c.flash());
  std::printf("%s\n", verdict.c_str());
  std::fflush(stdout);
  rep.put("reset", verdict);
}

// Between two clients: what the chip sent after the last one closed, and what that one
// never read, reach nobody, as on a real line with the port closed. Unless the next client
// has opened the port already: then what is queued may be for it.
void silence(bench& b) {
  b.watch.look();
  if (b.watch.held()) return;
  b.w.discard();
  if (const int e = dropUnread(b.pty.master.get())) {
    complain("warning: " + sysError("drop what no client read", e));
  }
}

int finish(const simOptions& o, endReason r, const chip& c, report& rep) {
  int status = r == endReason::idleTimeout ? 3 : r == endReason::failed ? 1 : 0;
  if (r == endReason::idleTimeout) {
    complain(strfmt("no traffic for %g s: idle time-out, exiting", o.idleTimeout));
  }
  std::string err;
  if (!o.flashOut.empty() && !saveFlash(o.flashOut, c.flash(), err)) {
    complain(err);
    status = 1;
  }
  rep.put("end", reasonName(r));  // last, so a reader who sees it finds the flash file complete
  return status;
}

int serve(const simOptions& o) {
  std::string err;
  std::vector<uint8_t> flash;
  report rep;
  if ((!o.flashIn.empty() && !loadFlash(o.flashIn, o.chip.model.flashSize, flash, err)) ||
      (!o.reportPath.empty() && !rep.open(o.reportPath, err))) {
    complain(err);
    return 1;
  }
  const fileDesc sig = signalDesc(err);
  ptyPair pty;
  clientWatch watch;
  if (!sig.valid() || !openPty(pty, err) || !watch.start(pty.slavePath, pty.master, err) ||
      !placeLink(o.link, pty.slavePath, err)) {
    complain(err);
    return 1;
  }
  const linkGuard guard(o.link, pty.slavePath);
  std::printf("%s\n", pty.slavePath.c_str());
  std::fflush(stdout);
  wire w(o.wire, rep);
  chip c(o.chip, std::move(flash), w, rep);
  bench b{o, pty, sig.get(), watch, c, w, rep};
  endReason r = endReason::clientClosed;
  for (unsigned long n = 1;; ++n) {
    r = session(b, n).run(err);
    // Before the verdict: a client that has seen it finds the port quiet.
    if (r == endReason::clientClosed) silence(b);
    w.meter().finish();
    tellResetVerdict(c, rep);
    if (r != endReason::clientClosed || (o.sessions != 0 && n >= o.sessions)) break;
  }
  if (r == endReason::failed) complain(err);
  return finish(o, r, c, rep);
}

}  // namespace

int runSim(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("lpc810-sim %s\n", projectVersion);
    return 0;
  }
  parsedOptions p = parseSimOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!p.opts.uidGiven) p.opts.chip.uniqueId = instanceUid(p.opts.link);
  if (!p.error.empty()) {
    complain(p.error);
    std::fputs(simUsage().c_str(), stderr);
    return 2;
  }
  if (p.opts.help) {
    std::fputs(simUsage().c_str(), stdout);
    return 0;
  }
  return serve(p.opts);
}
