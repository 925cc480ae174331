#include "link/reset.h"

#include <chrono>
#include <string>
#include <thread>

// Every wait in one place, and where each comes from: the boot ROM samples PIO0_1 up to
// about 3 ms after RESET rises, and the chip needs a far shorter reset pulse than any
// adapter makes; the rest is margin for the adapter (a USB adapter applies a line change
// when its driver gets to it: the next USB frame at best, a millisecond) and for a
// capacitor that a board may put on RESET.
const resetTimings resetTiming = {
    // RESET active: the chip needs far less; a capacitor that a board puts on RESET must
    // discharge, and the adapter must have applied the change before it is taken back.
    std::chrono::milliseconds(50),
    // RESET released to the first byte: past the boot ROM's 3 ms sampling of PIO0_1 and its
    // start into auto-baud, with room for an adapter that applies the release late. The
    // ISP line is held on after it until the chip has answered, so this wait does not have
    // to cover the sampling alone.
    std::chrono::milliseconds(100),
};

namespace {

const char* lineName(serialPort::modemLine l) {
  return l == serialPort::modemLine::dtr ? "DTR" : "RTS";
}

// Drives `line` to the pin's active level (low) or releases it; with the wiring inverted,
// an asserted line is the released pin.
bool drive(serialPort& p, const std::optional<serialPort::modemLine>& line, bool active,
           bool inverted, std::string& err) {
  if (!line) return true;
  return p.setLine(*line, active != inverted, err);
}

// One line cannot be both pins.
bool distinct(const serialPort& p, const resetWiring& w, std::string& err) {
  if (!w.reset || !w.isp || *w.reset != *w.isp) return true;
  err = std::string("reset the chip through ") + p.name() + ": " + lineName(*w.reset) +
        " cannot be wired to both RESET and the ISP pin";
  return false;
}

}  // namespace

bool enterIsp(serialPort& p, const resetWiring& w, std::string& err) {
  if (!distinct(p, w, err)) return false;
  // The ISP line first, so that it is low well before RESET rises.
  if (!drive(p, w.isp, true, w.inverted, err)) return false;
  if (!w.reset) return true;
  if (!drive(p, w.reset, true, w.inverted, err)) return false;
  std::this_thread::sleep_for(resetTiming.pulse);
  if (!drive(p, w.reset, false, w.inverted, err)) return false;
  std::this_thread::sleep_for(resetTiming.bootWait);
  return true;
}

bool releaseIsp(serialPort& p, const resetWiring& w, std::string& err) {
  return drive(p, w.isp, false, w.inverted, err);
}

bool resetToRun(serialPort& p, const resetWiring& w, std::string& err) {
  if (!distinct(p, w, err)) return false;
  // PIO0_1 high (its pull-up) before RESET rises: the boot ROM starts the flash.
  if (!drive(p, w.isp, false, w.inverted, err)) return false;
  if (!w.reset) return true;
  if (!drive(p, w.reset, true, w.inverted, err)) return false;
  std::this_thread::sleep_for(resetTiming.pulse);
  return drive(p, w.reset, false, w.inverted, err);
}
