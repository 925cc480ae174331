#include "lpc8xx/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "image/parts.h"
#include "isp/fast.h"
#include "isp/isp.h"
#include "link/interrupt.h"
#include "link/reset.h"
#include "lpc8xx/ports.h"
#include "lpc8xx/wait.h"

uint32_t largestFlash() {
  uint32_t most = 0;
  for (const part& p : parts) most = std::max(most, p.flashSize);
  return most;
}

double secondsSince(clockType::time_point start) {
  return std::chrono::duration<double>(clockType::now() - start).count();
}

std::string sectorsText(uint32_t first, uint32_t last) {
  return first == last
             ? strfmt("sector %u", static_cast<unsigned>(first))
             : strfmt("sectors %u-%u", static_cast<unsigned>(first), static_cast<unsigned>(last));
}

std::string sectorsText(const std::vector<sectorRun>& runs) {
  if (runs.size() == 1) return sectorsText(runs[0].first, runs[0].last);
  std::string out = "sectors ";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out += i + 1 == runs.size() ? " and " : ", ";
    out += runs[i].first == runs[i].last ? strfmt("%u", static_cast<unsigned>(runs[i].first))
                                         : strfmt("%u-%u", static_cast<unsigned>(runs[i].first),
                                                  static_cast<unsigned>(runs[i].last));
  }
  return out;
}

uint32_t wordAt(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

[[noreturn]] void linesFailed(const std::string& err) { fatal(err); }

std::string choosePort(const lpc8xxOptions& o) {
  if (!o.port.empty()) return o.port;
  std::string err;
  const std::string port = defaultPort(serialPortsHere(), err);
  if (port.empty()) fatal(err);
  return port;
}

namespace {

// The ISP line held active until the chip has answered; a run that fails or is interrupted
// before then lets it go on its way out, so that the next reset starts the program.
class ispHeld {
 public:
  ispHeld(serialPort& p, const resetWiring& w) : p_(p), w_(w) {}
  ~ispHeld() {
    std::string ignored;  // on the way out of a failure already told
    if (held_) releaseIsp(p_, w_, ignored);
  }
  ispHeld(const ispHeld&) = delete;
  ispHeld& operator=(const ispHeld&) = delete;
  void release() {
    held_ = false;
    std::string err;
    if (!releaseIsp(p_, w_, err)) linesFailed(err);
  }

 private:
  serialPort& p_;
  const resetWiring& w_;
  bool held_ = true;
};

// How long the ISP line is held for a reset by hand before the handshake starts: the
// chip must be out of reset and waiting for "?" by then.
constexpr std::chrono::seconds handResetTime(3);

// Without a reset line the user resets the chip while the ISP line is held; Ctrl-C ends the
// wait at once (the handshake's first step notices it).
void askForReset(const resetWiring& w) {
  if (!w.isp || w.reset) return;
  logLinef("press RESET now: the ISP pin (%s) is held low for %lld s", ispPinText(nullptr),
           static_cast<long long>(handResetTime.count()));
  const auto until = std::chrono::steady_clock::now() + handResetTime;
  while (std::chrono::steady_clock::now() < until && interruptSignal() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

chipSession::chipSession(const lpc8xxOptions& o, const portOpener& open)
    : wiring_(o.wiring), link_{t_, false} {
  const syncResult s = o.wait ? waitForBootRom(o, open) : connect(open, 0);
  link_.echo = s.echo;
  facts_ = factsFor(s.partId != 0 ? s.partId : readPartId(link_));
  failureIspHold(holdIspPin(facts_.known));
  if (facts_.known == nullptr) {
    logLinef(
        "warning: part id %u is none of the LPC81x/LPC82x parts known here: taken for the "
        "smallest, 4 KB flash and 1 KB RAM",
        static_cast<unsigned>(facts_.id));
  }
}

syncResult chipSession::connect(const portOpener& open, int answerMs) {
  t_ = target{};  // an earlier attempt's port closed first: it is opened for exclusive use
  t_ = open();
  std::string err;
  ispHeld isp(*t_.p, wiring_);
  if (wiring_.any() && !enterIsp(*t_.p, wiring_, err)) linesFailed(err);
  askForReset(wiring_);
  const int normal = t_.answerTimeoutMs;
  if (answerMs > 0) t_.answerTimeoutMs = std::min(normal, answerMs);
  // A chip reset through the lines just now waits for "?": no need to ask it with "J".
  const syncResult s = sync(t_, false, wiring_.reset ? chipStart::justReset : chipStart::unknown);
  t_.answerTimeoutMs = normal;
  if (wiring_.isp) isp.release();
  return s;
}

// While waiting, a silent chip is given up on sooner, so that the next attempt comes soon;
// a boot ROM answers within milliseconds.
constexpr int waitingAnswerMs = 1000;

syncResult chipSession::waitForBootRom(const lpc8xxOptions& o, const portOpener& open) {
  const std::string port = o.port.empty() ? "the USB serial adapter" : o.port;
  const std::string until = o.waitSeconds > 0 ? strfmt("for %g s", o.waitSeconds) : "until Ctrl-C";
  syncResult s;
  untilItAnswers(waitLimit{o.waitSeconds},
                 "waiting " + until + " for a boot ROM on " + port +
                     ": press RESET with ISP held (PIO0_1 on the LPC810, PIO0_12 on the "
                     "LPC811/812/82x); a port that is not there yet is waited for too",
                 [&] { s = connect(open, waitingAnswerMs); });
  return s;
}
