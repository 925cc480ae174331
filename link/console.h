#pragma once

// The user's side of a serial terminal: keys from standard input, the chip's bytes to
// standard output. On a terminal the keys come raw (no line editing, no echo, no signal
// keys) until the object goes, which puts the terminal's settings back, however the run
// ends (a throw unwinds through it).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/serial.h"

class userConsole {
 public:
  userConsole();
  ~userConsole();
  userConsole(const userConsole&) = delete;
  userConsole& operator=(const userConsole&) = delete;

  // Standard input is a terminal (and was made raw).
  bool isTerminal() const;
  // What a line written to standard error needs before its LF while the terminal is raw:
  // "\r" where that terminal no longer adds it.
  const char* lineEnd() const;

  // What woke a wait: the port has input, keys are there (or their end), or neither (the
  // time ran out, or a signal came: interruptSignal() tells).
  struct ready {
    bool port = false;
    bool keys = false;
    bool outputGone = false;  // standard output's reader has gone (where this can be seen)
  };
  // Waits at most timeoutMs for either; withKeys false leaves standard input alone (its
  // end has been seen). Where the port cannot be polled beside the keys, it reports the
  // port ready after a short wait, and the caller's read finds out.
  ready wait(const serialPort& p, bool withKeys, int timeoutMs);

  // Reads keys: the count, 0 at the end of the input, -1 on failure, -2 when there was
  // nothing to read after all (a console event that is no key).
  long readKeys(uint8_t* buf, size_t n);
  // Writes all n bytes to standard output; false when it refused (a closed pipe).
  bool show(const uint8_t* buf, size_t n);

 private:
  struct saved;
  std::unique_ptr<saved> saved_;
};
