#include "link/interrupt.h"

#include <atomic>

#include "link/win32.h"

namespace {

// Console control events arrive on a thread of their own.
std::atomic<int> caught{0};

// The event number plus one, so that CTRL_C_EVENT (0) is not "nothing caught".
BOOL WINAPI onControl(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT: {
    int none = 0;
    // A second event while the run unwinds falls through to the default: the end.
    return caught.compare_exchange_strong(none, static_cast<int>(event) + 1) ? TRUE : FALSE;
  }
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
  default: return "a console event";
  }
}

void endByInterrupt(int) {
  // What a console program killed by Ctrl-C ends with.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}
