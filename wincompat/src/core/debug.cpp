// Debugger calls and ending the process.
// Leaves out: a debugger's capture of OutputDebugString (the text goes to standard error) and the
// DLL detach notifications of ExitProcess (it flushes the C streams and ends at once, so that
// other threads cannot run static destructors under it).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"
#include "core_internal.h"

extern "C" {

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString) return;
  fflush(stderr);
  size_t n = strlen(lpOutputString);
  while (n > 0) {
    ssize_t w = write(2, lpOutputString, n);
    if (w <= 0) break;
    lpOutputString += w;
    n -= (size_t)w;
  }
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  if (!lpOutputString) return;
  OutputDebugStringA(wincompat::detail::Utf16ToUtf8((const char16_t*)lpOutputString).c_str());
}

BOOL WINAPI IsDebuggerPresent(void) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return FALSE;
  char line[256];
  long tracer = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  fclose(f);
  return tracer != 0;
}

void WINAPI DebugBreak(void) { raise(SIGTRAP); }

void WINAPI ExitProcess(UINT uExitCode) {
  wincompat::core::ReleaseSharedNames();
  fflush(nullptr);
  _exit((int)uExitCode);
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  WINC_FAULT_WIN32("TerminateProcess", FALSE);
  // Ending the own process runs in signal handlers (the C runtime's abort handler): shared names
  // whose table is busy are left to the sweep of names of ended processes. Unflushed, as a hard end.
  if (hProcess == GetCurrentProcess()) {
    wincompat::core::ReleaseSharedNames(/*mayWait=*/false);
    _exit((int)uExitCode);
  }
  auto target = wincompat::LookupHandle(hProcess);
  if (!target) return FALSE;
  DWORD error = GetLastError();
  auto self = wincompat::LookupHandle(GetCurrentProcess());
  SetLastError(error);
  if (self && target == self) {
    wincompat::core::ReleaseSharedNames();
    _exit((int)uExitCode);
  }
  return target->Terminate(uExitCode);
}

}  // extern "C"
