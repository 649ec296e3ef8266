#include "PlatformDependent/Win/WaitableTimer.h"

#include "PlatformDependent/Win/WinUtils.h"
#include "Runtime/Logging/LogAssert.h"
#include "Runtime/Utilities/Word.h"

// Older SDK headers lack the high-resolution flag (Windows 10 1803 and later).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

const char kSourcePath[] = "PlatformDependent/Win/WaitableTimer.cpp";
const int kSetTimerFailedLine = 43;
const int kWaitFailedLine = 61;

// The thread's timer; its destructor closes the handle when the thread exits.
struct ThreadTimer {
  bool tried = false;
  HANDLE handle = nullptr;
  ~ThreadTimer() { CloseThreadTimer(); }
};
thread_local ThreadTimer t_Timer;

void ReportTimerError(const core::string& message, int line) {
  LogRecord record;
  record.message = message.c_str();
  record.file = kSourcePath;
  record.line = line;
  record.flags = kLogFlagError;
  SubmitLogRecord(record);
}

}  // namespace

// A negative (or not-a-number) duration sleeps 0 rather than wrapping to about 49 days, and no
// duration reaches INFINITE.
DWORD FallbackSleepMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;
  if (ms >= 4294967294.0) return 0xFFFFFFFE;
  return (DWORD)ms;
}

LONGLONG WaitableTimerDueTime(double seconds) {
  // Fires 0.5 ms early, so that the thread is running again when the time is up.
  const LONGLONG t = (LONGLONG)(seconds * 10.0 * 1000000.0);
  return 5000 - t;
}

void CloseThreadTimer() {
  if (t_Timer.handle) {
    CloseHandle(t_Timer.handle);
    t_Timer.handle = nullptr;
  }
}

bool WaitOnWaitableTimer(HANDLE* timer, double seconds) {
  if (!*timer) return false;
  LARGE_INTEGER due;
  due.QuadPart = WaitableTimerDueTime(seconds);
  if (due.QuadPart >= 0) return true;
  if (!SetWaitableTimer(*timer, &due, 0, nullptr, nullptr, FALSE)) {
    ReportTimerError(PrintfToString("Failed to set waitable timer: %s", FormatSystemError(GetLastError()).c_str()),
                     kSetTimerFailedLine);
    return false;
  }
  for (;;) {
    const DWORD r = WaitForSingleObjectEx(*timer, INFINITE, TRUE);
    if (r == WAIT_IO_COMPLETION) continue;
    if (r == WAIT_OBJECT_0) return true;
    ReportTimerError(
        PrintfToString("Waiting on waitable timer failed: %s", FormatSystemError(GetLastError()).c_str()),
        kWaitFailedLine);
    return false;
  }
}

void HighResolutionSleep(double seconds) {
  if (seconds == 0) {
    SleepEx(0, TRUE);
    return;
  }
  ThreadTimer& timer = t_Timer;
  if (!timer.tried) {
    timer.tried = true;
    timer.handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  }
  if (WaitOnWaitableTimer(&timer.handle, seconds)) return;
  SleepEx(FallbackSleepMilliseconds(seconds), TRUE);
}
