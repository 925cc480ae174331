/*
 * Times how long the client takes to answer the chip, and adds up the time the session's bytes and
 * flash work need on a real line. A chip write that hands over starts a turn; the next client read
 * ends it, and records it only if the client was caught up. finish() reports the totals and clears
 * them for the next session.
 */
#include "sim/turns.h"

#include <algorithm>
#include <cstdio>

#include "base/strfmt.h"
#include "sim/report.h"

namespace {

constexpr int clientBits = 10;  // 8N1: the frame every client here sets

double msBetween(turnMeter::clock::time_point from, turnMeter::clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double wireMs(size_t n, long long baud, int bits) {
  // For example, 96 bytes of 10 bits at 9600 baud take 100 ms; an unknown or zero baud adds
  // nothing.
  return baud > 0 ? static_cast<double>(n) * bits * 1000.0 / static_cast<double>(baud) : 0;
}

// The value at rank ceil(p * n) of the sorted values, the nearest-rank percentile.
double percentile(const std::vector<double>& sorted, double p) {
  // Adding just under 1 and truncating rounds up: 150 values at 0.99 give 148.5, so rank 149,
  // index 148. sorted must not be empty.
  const auto rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::max<size_t>(rank, 1) - 1];
}

double median(const std::vector<double>& sorted) {
  const size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace

void turnMeter::chipOnLine(size_t n, long long baud, int bits, bool echoed) {
  if (on_ && !echoed) modelledMs_ += wireMs(n, baud, bits);
}

void turnMeter::flashWork(int ms) {
  if (on_) modelledMs_ += ms;
}

void turnMeter::chipWrote(clock::time_point at, bool handsOver) {
  if (!on_) return;
  moved(at);
  clientsTurn_ = handsOver;
  answered_ = at;
}

void turnMeter::clientSent(size_t n, long long baud, clock::time_point at, bool caughtUp) {
  if (!on_) return;
  if (!started_) first_ = at;
  started_ = true;
  moved(at);
  modelledMs_ += wireMs(n, baud, clientBits);
  const bool turn = clientsTurn_ && caughtUp;
  // Cleared even when no turn is recorded, so later reads of the same client message do not count
  // as further turns.
  clientsTurn_ = false;
  if (!turn) return;
  const double ms = msBetween(answered_, at);
  turnsMs_.push_back(ms);
  rep_.put("turn", strfmt("%.3f ms", ms));
}

void turnMeter::moved(clock::time_point at) { last_ = std::max(last_, at); }

std::string turnMeter::summary() const {
  std::vector<double> sorted = turnsMs_;
  std::sort(sorted.begin(), sorted.end());
  std::string s = strfmt("%zu turn%s", sorted.size(), sorted.size() == 1 ? "" : "s");
  if (!sorted.empty()) {
    double sum = 0;
    for (const double ms : sorted) sum += ms;
    s += strfmt(", turnaround median %.3f ms, p99 %.3f ms, sum %.1f ms", median(sorted),
                percentile(sorted, 0.99), sum);
  }
  const double wallMs = started_ ? msBetween(first_, last_) : 0;
  return s + strfmt("; modelled %.3f s, wall %.3f s", modelledMs_ / 1000, wallMs / 1000);
}

void turnMeter::finish() {
  if (!on_) return;
  const std::string s = summary();
  rep_.put("pace", s);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
  // first_ and answered_ may keep old values: started_ and clientsTurn_ guard their use until they
  // are set again.
  turnsMs_.clear();
  modelledMs_ = 0;
  clientsTurn_ = false;
  started_ = false;
  last_ = clock::time_point{};
}
