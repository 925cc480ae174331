#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/serial.h"

// How long the chip may keep us waiting for an answer, on top of the time the
// answer itself needs on the wire. Covers a 100 ms sector erase with a wide margin.
inline constexpr int answerTimeoutMs = 3000;
// Bytes allowed on the wire for one awaited line (an echo and a status fit easily).
inline constexpr size_t lineWireBudget = 64;

using deadlineClock = std::chrono::steady_clock;

// The link to the chip. Every failure here is fatal: nothing returns an error.
struct target {
  std::unique_ptr<serialPort> p;

  // Writes the bytes as they are; nothing is logged.
  void send(const std::string& str);
  void send(const uint8_t* buf, size_t n);
  // Reads exactly n bytes; nothing is logged. `awaited` names them in a time-out.
  std::vector<uint8_t> recv(size_t n, const std::string& awaited = "");
  // Logs "send: <line><CR><LF>", then sends the line and CR LF.
  void sendln(const std::string& line);
  // Reads one LF-terminated line, logs its transcript and returns its text.
  std::string recvln();
  // Reads lines until one matches the pattern anywhere and returns that line.
  // `awaited` names what we wait for in the time-out message, `hint` what to check.
  std::string waitln(const std::string& match, const std::string& awaited = "",
                     const std::string& hint = "");

  // Time the port needs to move n bytes at its baud rate (10 bits a byte), rounded up.
  std::chrono::milliseconds wireTime(size_t n) const;

 private:
  // One bounded wait: started now, allowed answerTimeoutMs plus the wire time of `bytes`.
  struct wait {
    deadlineClock::time_point start;
    deadlineClock::time_point deadline;
  };
  wait startWait(size_t bytes) const;
  // Fills buf with up to n bytes; false when the deadline passed first.
  bool readSome(uint8_t* buf, size_t n, const wait& w, size_t& got);
  // One line, or false when the deadline passed before its LF.
  bool recvln(const wait& w, std::string& s);
  [[noreturn]] void timeout(const wait& w, const std::string& what) const;
};

// Opens the port or ends the run with the system's reason.
target newTarget(const std::string& port, long long baud);
