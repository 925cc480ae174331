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
  // `awaited` names what we wait for in the time-out message.
  std::string waitln(const std::string& match, const std::string& awaited = "");

  // Time the port needs to move n bytes at its baud rate (10 bits a byte), rounded up.
  std::chrono::milliseconds wireTime(size_t n) const;

 private:
  std::string recvln(deadlineClock::time_point deadline, const std::string& awaited);
  size_t readSome(uint8_t* buf, size_t n, deadlineClock::time_point deadline,
                  const std::string& awaited);
};

// Opens the port or ends the run with the system's reason.
target newTarget(const std::string& port, long long baud);
