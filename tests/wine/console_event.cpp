// console-event EXE EVENT: delivers a console control event to the running program
// EXE the way Windows does, and ends it as Windows does.
//
// Windows runs the program's handlers on a thread it starts in the program at
// kernel32's CtrlRoutine. For CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT and
// CTRL_SHUTDOWN_EVENT it ends the program once that thread has returned, or after
// about 5 s. Wine delivers Ctrl-C but has no console window to close, so this plays
// that part. Prints how long the handler thread took, in ms.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD graceMs = 5000;  // what Windows waits for a close handler

DWORD findProcess(const char* exe) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 pe{};
  pe.dwSize = sizeof pe;
  DWORD pid = 0;
  for (BOOL more = ::Process32First(snap, &pe); more; more = ::Process32Next(snap, &pe)) {
    if (::_stricmp(pe.szExeFile, exe) == 0) pid = pe.th32ProcessID;
  }
  ::CloseHandle(snap);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: console-event EXE EVENT\n");
    return 2;
  }
  const DWORD pid = findProcess(argv[1]);
  const DWORD event = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  HANDLE proc = pid != 0 ? ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid) : nullptr;
  if (proc == nullptr) {
    std::fprintf(stderr, "console-event: no running %s\n", argv[1]);
    return 1;
  }
  // kernel32 sits at the same address in every process of a session.
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "CtrlRoutine")));
  const DWORD start = ::GetTickCount();
  HANDLE thread = routine != nullptr ? ::CreateRemoteThread(proc, nullptr, 0, routine,
                                                            reinterpret_cast<void*>(
                                                                static_cast<ULONG_PTR>(event)),
                                                            0, nullptr)
                                     : nullptr;
  if (thread == nullptr) {
    std::fprintf(stderr, "console-event: cannot start CtrlRoutine in %s (error %lu)\n", argv[1],
                 static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  // The handler thread ends when the handler returns (with CtrlRoutine's own result),
  // or when the program ends itself (with the program's exit status, for a program
  // interrupted by the console STATUS_CONTROL_C_EXIT). Windows ends the program in the
  // first case; in the second it is on its way out already, and is let finish.
  ::WaitForSingleObject(thread, graceMs);
  const DWORD took = ::GetTickCount() - start;
  DWORD code = 0;
  if (!::GetExitCodeThread(thread, &code) || code != STATUS_CONTROL_C_EXIT) {
    ::TerminateProcess(proc, STATUS_CONTROL_C_EXIT);
  }
  ::WaitForSingleObject(proc, graceMs);
  std::printf("%lu\n", static_cast<unsigned long>(took));
  ::CloseHandle(thread);
  ::CloseHandle(proc);
  return 0;
}
