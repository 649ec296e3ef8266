// Critical sections, thread termination and the system version.
// Leaves out: spin counts and debug information of critical sections; TerminateThread cannot end
// a thread here (a Linux thread cannot be killed without ending the process), so it fails with
// ERROR_ACCESS_DENIED. The system reports itself as Windows 10.0, build 19045, with no service pack.
#include <pthread.h>

#include <new>

#include "windows.h"

static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION has its Windows x64 size");

namespace {
// The recursive mutex lives on the heap; the record's first field points to it.
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION cs) { return static_cast<pthread_mutex_t*>(cs->DebugInfo); }
}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  *cs = CRITICAL_SECTION{};
  auto* m = new pthread_mutex_t;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->DebugInfo = m;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_lock(MutexOf(cs));
  ++cs->RecursionCount;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  --cs->RecursionCount;
  pthread_mutex_unlock(MutexOf(cs));
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (auto* m = MutexOf(cs)) {
    pthread_mutex_destroy(m);
    delete m;
  }
  cs->DebugInfo = nullptr;
}

BOOL WINAPI TerminateThread(HANDLE, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG mask, DWORD typeMask, BYTE condition) {
  // Three bits per field, in the order of the type-mask bits.
  for (int bit = 0; bit < 8; ++bit)
    if (typeMask & (1u << bit)) mask = (mask & ~(7ull << (bit * 3))) | ((ULONGLONG)(condition & 7) << (bit * 3));
  return mask;
}

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, DWORDLONG mask) {
  if (!info || !typeMask) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  // Compared as one number, major first, as Windows does for the version fields together.
  const unsigned long long system = (10ull << 48) | (0ull << 32) | 0;
  unsigned long long wanted = ((unsigned long long)info->dwMajorVersion << 48) |
                              ((unsigned long long)info->dwMinorVersion << 32) | info->wServicePackMajor;
  int condition = (int)((mask >> 3) & 7);  // the major version's condition rules the version fields
  if (!condition) condition = (int)(mask & 7);
  bool ok;
  switch (condition) {
    case VER_EQUAL: ok = system == wanted; break;
    case VER_GREATER: ok = system > wanted; break;
    case VER_GREATER_EQUAL: ok = system >= wanted; break;
    case VER_LESS: ok = system < wanted; break;
    case VER_LESS_EQUAL: ok = system <= wanted; break;
    default: ok = false; break;
  }
  if (!ok) SetLastError(1150);  // ERROR_OLD_WIN_VERSION
  return ok ? TRUE : FALSE;
}

}  // extern "C"
