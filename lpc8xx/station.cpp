#include "lpc8xx/station.h"

#ifndef _WIN32
#  include <poll.h>
#  include <signal.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/sha256.h"
#include "base/strfmt.h"
#include "base/syserror.h"
#include "image/parts.h"
#include "isp/fast.h"
#include "link/interrupt.h"
#include "link/serial.h"
#include "lpc8xx/joblog.h"
#include "lpc8xx/load.h"
#include "lpc8xx/ports.h"
#include "lpc8xx/screen.h"
#include "lpc8xx/serialfile.h"
#include "lpc8xx/session.h"

namespace {

// How often a waiting port asks again whether a new board answers.
constexpr int askEveryMs = 500;

// What every port's thread shares. The log and the serial file lock themselves.
struct stationJob {
  const lpc8xxOptions& o;
  flashImage img;
  std::string sha256;
  std::unique_ptr<jobLog> log;
  std::unique_ptr<serialFile> serials;
  stationScreen* screen = nullptr;
};

// The boards done, for the closing line.
struct tally {
  std::mutex m;
  size_t passed = 0;
  std::vector<std::string> failed;  // "PORT (the failure's line)"
};

// ---- Ctrl-C: the first lets the boards in progress finish, the second stops them too.

std::atomic<int> stopSignal{0};

#ifndef _WIN32
int stopWake[2] = {-1, -1};
struct sigaction before[3];
constexpr int stopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onStop(int sig) {
  const int saved = errno;
  if (stopSignal.load() == 0) {
    stopSignal = sig;
    const char b = 0;
    [[maybe_unused]] const ssize_t n = ::write(stopWake[1], &b, 1);
  } else {
    // The run's own handler: every wait on a port ends, as Ctrl-C ends a single load.
    for (int k = 0; k < 3; ++k) {
      if (stopSignals[k] == sig && before[k].sa_handler != SIG_DFL &&
          before[k].sa_handler != SIG_IGN) {
        before[k].sa_handler(sig);
      }
    }
  }
  errno = saved;
}

// Put over the run's handlers (catchInterrupts), which the second signal still reaches.
void catchStop() {
  if (::pipe(stopWake) != 0) stopWake[0] = stopWake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  for (int k = 0; k < 3; ++k) {
    if (::sigaction(stopSignals[k], nullptr, &before[k]) != 0) continue;
    if (before[k].sa_handler == SIG_IGN) continue;
    ::sigaction(stopSignals[k], &sa, nullptr);
  }
}

// Until every port's thread has ended (each writes a byte to `done` as it does), saying
// once that the station stops when the first Ctrl-C comes.
void waitForPorts(int done, size_t threads, stationScreen& screen) {
  bool told = false;
  size_t ended = 0;
  while (ended < threads) {
    pollfd p[2] = {{done, POLLIN, 0}, {told ? -1 : stopWake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    char b[16];
    if (p[0].revents != 0) {
      const ssize_t n = ::read(done, b, sizeof b);
      if (n > 0) ended += static_cast<size_t>(n);
    }
    if (p[1].revents != 0 && !told) {
      told = true;
      screen.line(
          strfmt("%s: the station stops once the boards in progress are done (again: "
                 "they stop too)",
                 interruptName(stopSignal.load())));
    }
  }
}

void portEnded(int fd) {
  const char b = 0;
  if (fd >= 0) [[maybe_unused]]
    const ssize_t n = ::write(fd, &b, 1);
}

void closePipe(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits ms, or less once the station is asked to stop.
void pause(int ms) {
  pollfd p{stopWake[0], POLLIN, 0};
  if (stopSignal.load() == 0) ::poll(&p, stopWake[0] >= 0 ? 1 : 0, ms);
}
#else
void catchStop() {}
void waitForPorts(int, size_t, stationScreen&) {}
void portEnded(int) {}
void closePipe(int) {}
void pause(int ms) {
  if (stopSignal.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#endif

bool stopping() { return stopSignal.load() != 0 || interruptSignal() != 0; }

// ---- One board.

// What a session's chip told about itself: boot code version and unique id.
void readIds(chipSession& s, boardRecord& rec) {
  chipLink& c = s.link();
  rec.partId = s.facts().id;
  rec.part = s.facts().known != nullptr ? s.facts().known->fullName : "unknown";
  command(c, "K");
  const uint32_t major = answerNumber(c, "boot code version for \"K\"");
  const uint32_t minor = answerNumber(c, "boot code version for \"K\"");
  rec.bootCode = strfmt("%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor));
  command(c, "N");
  rec.uid.clear();
  for (int k = 0; k < 4; ++k) {
    rec.uid += strfmt("%08x", static_cast<unsigned>(answerNumber(c, "unique id for \"N\"")));
  }
}

// The image with the serial number's bytes at their place; 0xFF fills what lies between.
flashImage numbered(const flashImage& img, uint32_t addr, const std::vector<uint8_t>& serial) {
  flashImage out = img;
  const uint32_t start = std::min(out.base, addr);
  const uint64_t end =
      std::max(uint64_t{out.base} + out.bytes.size(), uint64_t{addr} + serial.size());
  std::vector<uint8_t> bytes(static_cast<size_t>(end - start), 0xFF);
  std::copy(img.bytes.begin(), img.bytes.end(), bytes.begin() + (img.base - start));
  std::copy(serial.begin(), serial.end(), bytes.begin() + (addr - start));
  out.base = start;
  out.bytes = std::move(bytes);
  return out;
}

// The part of a load that follows the session's opening and the ids: number, write,
// record fields. A failure is fatal (in this thread).
void loadOnSession(stationJob& job, size_t i, chipSession& s, boardRecord& rec) {
  flashImage img = job.img;
  if (job.serials) {
    rec.serial = job.serials->take();
    const std::optional<std::vector<uint8_t>> serial = job.o.serialAs.encode(*rec.serial);
    if (!serial) {
      fatalf("serial number %u does not fit in %s: the board was not written, and the number "
             "is not given again; give more digits",
             static_cast<unsigned>(*rec.serial), job.o.serialAs.describe().c_str());
    }
    img = numbered(job.img, *job.o.serialAt, *serial);
  }
  job.screen->status(i, "write", true);
  progressLine progress([&job, i](const std::string& text) { job.screen->status(i, text); });
  const loaded r = loadBoard(s, img, job.o, progress);
  rec.sectors.clear();
  for (const sectorRun& run : r.erased) {
    if (!rec.sectors.empty()) rec.sectors += ",";
    rec.sectors += run.first == run.last ? strfmt("%u", static_cast<unsigned>(run.first))
                                         : strfmt("%u-%u", static_cast<unsigned>(run.first),
                                                  static_cast<unsigned>(run.last));
  }
  if (job.o.go) startLoaded(s, img, r, job.o.goHow);
}

// The last line a board's run logged (the failure's, when it failed), without the
// timestamp -v puts in front.
std::string lastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                 end - (start == std::string::npos ? 0 : start + 1));
  const bool stamped = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                       line[13] == ':' && line[16] == ':' && line[19] == ' ';
  return stamped ? line.substr(20) : line;
}

// Lines a board's run logs: kept for its record, shown as its live line (with -v each
// one stays, the port in front).
class boardLog {
 public:
  boardLog(stationJob& job, size_t i, const std::string& port) {
    logSetThreadSink([this, &job, i, port](const std::string& text) {
      text_ += text;
      if (job.o.verbose) {
        std::string t = text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        size_t at = 0;
        while (at <= t.size()) {
          const size_t lf = t.find('\n', at);
          job.screen->line(port + ": " + t.substr(at, lf - at));
          if (lf == std::string::npos) break;
          at = lf + 1;
        }
      } else {
        job.screen->status(i, lastLine(text));
      }
    });
  }
  ~boardLog() { logSetThreadSink({}); }
  boardLog(const boardLog&) = delete;
  boardLog& operator=(const boardLog&) = delete;

  void clear() { text_.clear(); }
  std::string last() const { return lastLine(text_); }

 private:
  std::string text_;
};

// With --repeat: the session with the next board on the port, its ids in rec; nothing
// once the station stops. A board that answers with the id of the one just done is still
// that one; once nothing answers, the next that does is new (even the same one seated
// again). One function, so that another way to wait for a boot ROM can take its place.
std::unique_ptr<chipSession> waitForBoard(stationJob& job, size_t i, const lpc8xxOptions& po,
                                          const portOpener& open, std::string& lastUid,
                                          const std::string& lastResult, boardRecord& rec,
                                          boardLog& lines) {
  bool away = lastUid.empty();
  for (;;) {
    if (stopping()) return nullptr;
    lines.clear();
    try {
      auto s = std::make_unique<chipSession>(po, open);
      readIds(*s, rec);
      if (rec.uid != lastUid) return s;
    } catch (const fatalExit& e) {
      if (e.signal != 0) return nullptr;
      lastUid.clear();
      away = true;
    }
    job.screen->status(i,
                       away ? "waiting for a board in ISP mode" + lastResult
                            : "board done: put the next one in" + lastResult,
                       true);
    pause(askEveryMs);
  }
}

void addUp(tally& t, const boardRecord& rec) {
  const std::lock_guard<std::mutex> hold(t.m);
  if (rec.passed) {
    ++t.passed;
  } else {
    t.failed.push_back(rec.port + " (" + rec.failure + ")");
  }
}

std::atomic<bool> logBroken{false};

// Logs the record (synced before the board is reported passed), then shows the result.
// A log that cannot be written stops the station: no board goes unrecorded.
std::string finishBoard(stationJob& job, boardRecord& rec) {
  std::string err;
  if (job.log && !job.log->add(rec, err)) {
    rec.passed = false;
    rec.failure = "its record could not be logged (" + err + "): the station stops";
    logBroken = true;
  }
  const std::string serial = rec.serial ? strfmt(", serial %u", *rec.serial) : "";
  std::string line =
      rec.passed
          ? strfmt("%s: passed: %s, unique id %s%s, %.1f s", rec.port.c_str(), rec.part.c_str(),
                   rec.uid.c_str(), serial.c_str(), rec.seconds)
          : strfmt("%s: FAILED%s: %s", rec.port.c_str(),
                   rec.serial ? strfmt(" (serial %u, not given again)", *rec.serial).c_str() : "",
                   rec.failure.c_str());
  if (rec.passed && job.o.quiet) return line;
  job.screen->line(line);
  return line;
}

boardRecord blankRecord(const stationJob& job, const std::string& port) {
  boardRecord rec;
  rec.port = port;
  rec.image = job.o.args.at(0);
  rec.sha256 = job.sha256;
  rec.verify = job.o.verify == verifyMode::echo   ? "echo"
               : job.o.verify == verifyMode::read ? "read"
                                                  : "none";
  return rec;
}

// One port's thread: one board, or with --repeat one after another until the station stops.
void servePort(stationJob& job, size_t i, const std::string& port, tally& t) {
  lpc8xxOptions po = job.o;
  po.port = port;
  const portOpener open = [&port, &job] { return newTarget(port, job.o.baud); };
  boardLog lines(job, i, port);
  failureIspHold(holdIspPin(nullptr));  // this thread's, until a part answers
  std::string lastUid;
  std::string lastResult;
  do {
    boardRecord rec = blankRecord(job, port);
    std::unique_ptr<chipSession> s;
    if (job.o.repeat) {
      s = waitForBoard(job, i, po, open, lastUid, lastResult, rec, lines);
      if (!s) break;
    }
    const auto t0 = clockType::now();
    rec.time = utcNow();
    // A board's failure line says what its flash holds, and what to do, in its own thread.
    const failureScene scene("nothing was erased or written", "load it again");
    try {
      if (!s) s = std::make_unique<chipSession>(po, open);
      if (rec.uid.empty()) readIds(*s, rec);
      loadOnSession(job, i, *s, rec);
      rec.passed = true;
    } catch (const fatalExit& e) {
      rec.failure = e.signal != 0
                        ? strfmt("interrupted by %s: stopped part-way%s%s", interruptName(e.signal),
                                 e.leftWaiting.empty() ? "" : "; ", e.leftWaiting.c_str())
                        : lines.last();
    } catch (const std::exception& e) {
      rec.failure = std::string("stopped: ") + e.what();
    }
    s.reset();  // the port's settings back before the board is reported
    rec.seconds = secondsSince(t0);
    lastUid = rec.uid;
    const std::string result = finishBoard(job, rec);
    lastResult = " (last: " + std::string(rec.passed ? "passed" : "FAILED") +
                 (rec.serial ? strfmt(", serial %u", *rec.serial) : "") + ")";
    job.screen->status(i, rec.passed ? "passed" : "FAILED: " + rec.failure, true);
    addUp(t, rec);
  } while (job.o.repeat && !stopping() && !logBroken);
}

std::vector<std::string> stationPorts(const lpc8xxOptions& o) {
  if (!o.allPorts) return o.ports.size() > 1 ? o.ports : std::vector<std::string>{choosePort(o)};
  std::vector<std::string> usb;
  const std::vector<std::string> here = serialPortsHere();
  for (const std::string& p : here) {
    if (usbSerialName(p)) usb.push_back(p);
  }
  if (usb.empty()) {
    fatal("--all: no USB serial adapter found: plug them in, or name the ports with -p (" +
          portsText(here) + ")");
  }
  return usb;
}

std::string summaryText(const tally& t) {
  const size_t total = t.passed + t.failed.size();
  std::string text = strfmt("%zu of %zu board%s passed", t.passed, total, total == 1 ? "" : "s");
  if (t.failed.empty()) return text;
  text += "; failed: ";
  for (size_t k = 0; k < t.failed.size(); ++k) text += (k > 0 ? ", " : "") + t.failed[k];
  return text;
}

}  // namespace

bool stationWanted(const lpc8xxOptions& o) {
  return o.ports.size() > 1 || o.allPorts || o.repeat || !o.logFile.empty() ||
         !o.serialFile.empty();
}

int stationCommand(const lpc8xxOptions& o) {
  const std::vector<std::string> ports = stationPorts(o);
  std::vector<uint8_t> file;
  stationJob job{o, loadImage(o, &file), sha256Hex(file), nullptr, nullptr, nullptr};
  if (o.serialAt && uint64_t{*o.serialAt} + o.serialAs.bytes() > largestFlash()) {
    fatalf("--serial-at 0x%08x lies beyond the flash of every part",
           static_cast<unsigned>(*o.serialAt));
  }
  if (!o.logFile.empty()) job.log = std::make_unique<jobLog>(o.logFile, o.logCsv);
  if (!o.serialFile.empty()) job.serials = std::make_unique<serialFile>(o.serialFile);
  catchStop();
  stationScreen screen(ports, progressLine::onTerminal() && !o.quiet && !o.verbose);
  job.screen = &screen;
  tally t;
  {
    int done[2] = {-1, -1};
#ifndef _WIN32
    if (::pipe(done) != 0) fatal(sysError("pipe"));
#endif
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
      threads.emplace_back([&, i, fd = done[1]] {
        servePort(job, i, ports[i], t);
        portEnded(fd);
      });
    }
    if (done[0] >= 0) waitForPorts(done[0], threads.size(), screen);
    for (std::thread& th : threads) th.join();
    for (const int fd : done) closePipe(fd);
  }
  screen.close();
  const std::string summary = summaryText(t);
  if (const int sig = interruptSignal()) {
    logLine(summary);
    throw fatalExit{128 + sig, sig};
  }
  if (!t.failed.empty() || logBroken) fatal(summary);
  logLine(summary);
  return 0;
}
