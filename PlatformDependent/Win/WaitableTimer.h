// High-resolution sleep on a per-thread high-resolution waitable timer, with the alertable sleep
// as fallback.
#pragma once
#include <windows.h>

// Sleeps about `seconds`.
void HighResolutionSleep(double seconds);
// True when the wait is complete (or too short to be worth a timer); false when the caller must
// sleep another way.
bool WaitOnWaitableTimer(HANDLE* timer, double seconds);
// The relative due time (100 ns units, negative) programmed for a sleep; 0 or more means the
// sleep is too short for a timer.
LONGLONG WaitableTimerDueTime(double seconds);
// Milliseconds of the fallback sleep: truncated; a negative duration sleeps 0.
DWORD FallbackSleepMilliseconds(double seconds);
// Thread-exit work: closes the calling thread's timer.
void CloseThreadTimer();
