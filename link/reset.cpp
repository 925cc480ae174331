#include "link/reset.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

// How long each step holds. The boot ROM samples PIO0_1 up to about 3 ms after RESET
// rises; the rest is margin for an adapter that applies line changes late.
constexpr std::chrono::milliseconds resetPulse{50};
constexpr std::chrono::milliseconds ispHoldAfterReset{100};

// Drives `line` to the pin's active level (low) or releases it.
bool drive(serialPort& p, const std::optional<serialPort::modemLine>& line, bool active,
           bool inverted, std::string& err) {
  if (!line) return true;
  return p.setLine(*line, active != inverted, err);
}

}  // namespace

bool enterIsp(serialPort& p, const resetWiring& w, std::string& err) {
  if (!drive(p, w.isp, true, w.inverted, err) || !drive(p, w.reset, true, w.inverted, err)) {
    return false;
  }
  std::this_thread::sleep_for(resetPulse);
  if (!drive(p, w.reset, false, w.inverted, err)) return false;
  std::this_thread::sleep_for(ispHoldAfterReset);
  return true;
}

bool releaseIsp(serialPort& p, const resetWiring& w, std::string& err) {
  return drive(p, w.isp, false, w.inverted, err);
}

bool resetToRun(serialPort& p, const resetWiring& w, std::string& err) {
  if (!drive(p, w.isp, false, w.inverted, err) || !drive(p, w.reset, true, w.inverted, err)) {
    return false;
  }
  std::this_thread::sleep_for(resetPulse);
  return drive(p, w.reset, false, w.inverted, err);
}
