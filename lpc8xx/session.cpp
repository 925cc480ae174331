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
    : wiring_(o.wiring), t_(open()), link_{t_, false} {
  std::string err;
  ispHeld isp(*t_.p, wiring_);
  if (wiring_.any() && !enterIsp(*t_.p, wiring_, err)) linesFailed(err);
  askForReset(wiring_);
  const syncResult s = sync(t_, false);
  link_.echo = s.echo;
  if (wiring_.isp) isp.release();
  facts_ = factsFor(s.partId != 0 ? s.partId : readPartId(link_));
  failureIspHold(holdIspPin(facts_.known));
  if (facts_.known == nullptr) {
    logLinef(
        "warning: part id %u is none of the LPC81x/LPC82x parts known here: taken for the "
        "smallest, 4 KB flash and 1 KB RAM",
        static_cast<unsigned>(facts_.id));
  }
}

namespace {

// The program's reset handler, as G takes it: the reset vector without its Thumb bit.
uint32_t resetHandler(const std::vector<uint8_t>& table, const partFacts& facts,
                      const std::string& from) {
  const uint32_t vector = wordAt(table, 4);
  if ((vector & 1) == 0 || vector >= facts.flashSize) {
    fatalf(
        "%s reset vector is 0x%08x, no Thumb address in the %u-byte flash: there is no "
        "program to start; load one first (lpc8xx load FILE)",
        from.c_str(), static_cast<unsigned>(vector), static_cast<unsigned>(facts.flashSize));
  }
  return vector & ~1u;
}

}  // namespace

void startProgram(chipSession& s, const std::optional<std::vector<uint8_t>>& table) {
  std::string err;
  const char* pin = ispPinText(s.facts().known);
  if (s.wiring().reset) {
    if (!resetToRun(s.port(), s.wiring(), err)) linesFailed(err);
    logLinef("reset the chip with %s released: it starts the program in its flash", pin);
    return;
  }
  std::vector<uint8_t> vectors;
  std::string from = "the image's";
  if (table) {
    vectors = *table;
  } else {
    vectors = readMemory(s.link(), 0, 8);
    from = "the flash's";
    if (bootRomVectors(vectors)) {
      fatalf(
          "cannot start the program with G: the chip shows its boot ROM at 0x00-0x3F in ISP "
          "mode, so the program's reset handler cannot be read; reset the chip with %s "
          "released (or wire --reset-pin)",
          pin);
    }
  }
  const uint32_t addr = resetHandler(vectors, s.facts(), from);
  unlock(s.link());
  goTo(s.link(), addr);
  logLinef(
      "started the program at 0x%08x with the boot ROM's G; a reset with %s released is "
      "the sure way (after G the interrupt vectors still point into the boot ROM, and some "
      "parts refuse G at low addresses)",
      static_cast<unsigned>(addr), pin);
}
