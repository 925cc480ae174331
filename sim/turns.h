#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class report;

// What a paced session costs the client: each of its turns (from the chip's last byte of an
// answer written to the client's next byte read), and the least time the session's bytes and
// flash work take on a real line. It only watches: nothing here changes what is sent or when.
class turnMeter {
 public:
  using clock = std::chrono::steady_clock;

  // Off: records nothing, reports nothing.
  turnMeter(bool on, report& rep) : on_(on), rep_(rep) {}
  // n of the chip's bytes went onto the line at baud, bits a byte. Echoed bytes travel back
  // while the client's next bytes come in, so they add nothing to the least time.
  void chipOnLine(size_t n, long long baud, int bits, bool echoed);
  // Flash work that held an answer back.
  void flashWork(int ms);
  // A write to the client ended at `at`; handsOver: it took out the last byte of an answer,
  // so the chip now waits for the client. Echoed bytes of a line never do: the client may
  // wait for them, but the chip has not answered yet.
  void chipWrote(clock::time_point at, bool handsOver);
  // n bytes read from the client at `at`, sent at baud. caughtUp: the chip has taken in
  // everything the client sent before; otherwise the client did not wait for it.
  void clientSent(size_t n, long long baud, clock::time_point at, bool caughtUp);
  // "N turns, turnaround median ..., p99 ..., sum ...; modelled ... s, wall ... s"
  std::string summary() const;
  // The session's summary, as the report's "pace" line and on stdout; then starts afresh
  // for the next session.
  void finish();

 private:
  void moved(clock::time_point at);

  bool on_;
  report& rep_;
  std::vector<double> turnsMs_;
  double modelledMs_ = 0;
  bool clientsTurn_ = false;  // the chip has said all it had to say
  clock::time_point answered_{};
  bool started_ = false;
  clock::time_point first_{};
  clock::time_point last_{};
};
