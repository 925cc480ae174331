#include "link/interrupt.h"

#include <atomic>

#include "link/win32.h"

namespace {

// Console control events arrive on a thread of their own.
std::atomic<int> caught{0};

// How long a close, logoff or shutdown handler may hold the process: Windows ends it
// about 5 s after the event whatever the handler does, and the run unwinds within a
// wait slice (or a write's bound, on a stalled port).
constexpr DWORD closeGraceMs = 4500;

// The event number plus one, so that CTRL_C_EVENT (0) is not "nothing caught". A
// second Ctrl-C while the run unwinds is taken and dropped: the run is on its way out.
bool note(DWORD event) {
  int none = 0;
  return caught.compare_exchange_strong(none, static_cast<int>(event) + 1);
}

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT: note(event); return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    // Windows ends the process as soon as this returns, so do not return: the run
    // unwinds, puts the port's settings back, and ends the process itself (in
    // endByInterrupt, or main's return), which ends this thread too. Returning first
    // would race that end and cut the clean-up short.
    if (!note(event)) return FALSE;
    ::Sleep(closeGraceMs);
    return TRUE;
  default: return FALSE;
  }
}

}  // namespace

void catchInterrupts() { ::SetConsoleCtrlHandler(onControl, TRUE); }

int interruptSignal() { return caught.load(); }

int interruptFd() { return -1; }

const char* interruptName(int sig) {
  switch (sig - 1) {
  case CTRL_C_EVENT: return "Ctrl-C";
  case CTRL_BREAK_EVENT: return "Ctrl-Break";
  case CTRL_CLOSE_EVENT: return "closing the console";
  case CTRL_LOGOFF_EVENT: return "logging off";
  case CTRL_SHUTDOWN_EVENT: return "the system shutting down";
  default: return "a console event";
  }
}

void endByInterrupt(int) {
  // What a console program killed by Ctrl-C ends with. This also ends a close handler
  // still holding the process.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}
