#include "lpc8xx/wait.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "base/log.h"
#include "link/interrupt.h"

namespace {

using clockType = std::chrono::steady_clock;

// Between two attempts: long enough not to load the machine, short enough that a chip
// that just came up is found at once.
constexpr auto attemptPause = std::chrono::milliseconds(250);
constexpr auto pauseSlice = std::chrono::milliseconds(25);

// A pause that an interrupt cuts short.
void pause(clockType::time_point until) {
  while (clockType::now() < until && interruptSignal() == 0) {
    std::this_thread::sleep_for(pauseSlice);
  }
}

}  // namespace

void untilItAnswers(const waitLimit& limit, const std::string& waitingFor,
                    const std::function<void()>& attempt) {
  const auto start = clockType::now();
  const auto end = start + std::chrono::duration_cast<clockType::duration>(
                               std::chrono::duration<double>(limit.seconds));
  for (bool told = false;; told = true) {
    const auto next = clockType::now() + attemptPause;
    // The lines of one attempt are held: shown if it succeeds, dropped if it fails.
    logCaptureStart();
    try {
      attempt();
      std::fputs(logCaptureStop().c_str(), stderr);
      return;
    } catch (const fatalExit& e) {
      const std::string lines = logCaptureStop();
      const bool last = limit.seconds > 0 && clockType::now() >= end;
      if (e.signal != 0 || interruptSignal() != 0 || last) {
        std::fputs(lines.c_str(), stderr);
        throw;
      }
    }
    if (!told) logLine(waitingFor);
    pause(next);
    if (const int sig = interruptSignal()) throw fatalExit{128 + sig, sig};
  }
}
