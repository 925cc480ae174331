#include "link/console.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/win32.h"

struct userConsole::saved {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  bool raw = false;
  DWORD before = 0;
};

userConsole::userConsole() : saved_(std::make_unique<saved>()) {
  saved_->in = ::GetStdHandle(STD_INPUT_HANDLE);
  saved_->out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (::GetConsoleMode(saved_->in, &saved_->before) == 0) return;
  // Keys one at a time, not echoed, Ctrl-C a key like the others.
  const DWORD raw = saved_->before & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                         ENABLE_PROCESSED_INPUT);
  saved_->raw = ::SetConsoleMode(saved_->in, raw) != 0;
}

userConsole::~userConsole() {
  if (saved_->raw) ::SetConsoleMode(saved_->in, saved_->before);
}

bool userConsole::isTerminal() const { return saved_->raw; }

// Only the input is made raw: the console still ends each line.
const char* userConsole::lineEnd() const { return ""; }

// The port's handle cannot be waited on beside the console here: a short wait for keys,
// then the port is said to be ready, and its read (with a short wait of its own) tells.
userConsole::ready userConsole::wait(const serialPort&, bool withKeys, int timeoutMs) {
  ready r;
  r.port = true;
  if (!withKeys) return r;
  const DWORD slice = static_cast<DWORD>(timeoutMs < 10 ? (timeoutMs < 0 ? 0 : timeoutMs) : 10);
  if (saved_->raw) {
    r.keys = ::WaitForSingleObject(saved_->in, slice) == WAIT_OBJECT_0;
    return r;
  }
  DWORD avail = 0;
  if (::PeekNamedPipe(saved_->in, nullptr, 0, nullptr, &avail, nullptr) == 0) {
    r.keys = true;  // a file, or a pipe whose writer is gone: the read tells
  } else {
    r.keys = avail > 0;
  }
  return r;
}

long userConsole::readKeys(uint8_t* buf, size_t n) {
  if (saved_->raw) {
    // Key-up events and the like wake the wait without a byte to read.
    DWORD events = 0;
    if (::GetNumberOfConsoleInputEvents(saved_->in, &events) != 0 && events > 0) {
      INPUT_RECORD rec;
      DWORD got = 0;
      if (::PeekConsoleInputA(saved_->in, &rec, 1, &got) != 0 && got == 1 &&
          (rec.EventType != KEY_EVENT || rec.Event.KeyEvent.bKeyDown == 0 ||
           rec.Event.KeyEvent.uChar.AsciiChar == 0)) {
        ::ReadConsoleInputA(saved_->in, &rec, 1, &got);
        return -2;
      }
    }
  }
  DWORD got = 0;
  if (::ReadFile(saved_->in, buf, static_cast<DWORD>(n), &got, nullptr) == 0) {
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<long>(got);
}

bool userConsole::show(const uint8_t* buf, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    if (::WriteFile(saved_->out, buf, static_cast<DWORD>(n), &put, nullptr) == 0 || put == 0) {
      return false;
    }
    buf += put;
    n -= put;
  }
  return true;
}
