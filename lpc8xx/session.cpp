#include "lpc8xx/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strfmt.h"
#include "image/parts.h"
#include "isp/fast.h"
#include "isp/isp.h"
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

chipSession::chipSession(const lpc8xxOptions& o, const portOpener& open)
    : wiring_(o.wiring), t_(open()), link_{t_, false} {
  std::string err;
  if (wiring_.any() && !enterIsp(*t_.p, wiring_, err)) linesFailed(err);
  // A chip reset through the lines just now waits for "?": no need to ask it with "J".
  const syncResult s = sync(t_, false, wiring_.reset ? chipStart::justReset : chipStart::unknown);
  link_.echo = s.echo;
  if (wiring_.isp && !releaseIsp(*t_.p, wiring_, err)) linesFailed(err);
  facts_ = factsFor(s.partId != 0 ? s.partId : readPartId(link_));
  if (facts_.known == nullptr) {
    logLinef(
        "warning: part id %u is none of the LPC81x/LPC82x parts known here: taken for the "
        "smallest, 4 KB flash and 1 KB RAM",
        static_cast<unsigned>(facts_.id));
  }
}
