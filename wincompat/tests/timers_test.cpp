/*
 * Checks waitable timers through the waits that observe them: one-shot, absolute, periodic, with a
 * completion routine, and failing. A timer is created, set and waited on, and a steady clock
 * measures the lower bound of the delay. Upper bounds are not checked, since a busy machine may
 * wake the thread late. Some tests steer the library through its testing hooks, which replace the
 * system clock or make a named call fail.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

using namespace std::chrono_literals;
namespace wt = wincompat::testing;
using Clock = std::chrono::steady_clock;

// Negative due times are relative, in units of 100 ns: 20 ms becomes -200000.
LARGE_INTEGER Relative(int64_t milliseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -milliseconds * 10000;
  return due;
}

TEST(Timers, RelativeDueTimeAndResetKinds) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr,
                                      CREATE_WAITABLE_TIMER_HIGH_RESOLUTION | (manual ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0),
                                      TIMER_ALL_ACCESS);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // inactive until set
    LARGE_INTEGER due = Relative(20);
    auto start = Clock::now();
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObjectEx(t, INFINITE, TRUE), WAIT_OBJECT_0);
    EXPECT_GE(Clock::now() - start, 20ms);
    // The wait above used up the signal of an auto-reset timer, while a manual-reset one stays
    // signalled.
    EXPECT_EQ(WaitForSingleObject(t, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // Setting again makes it non-signalled until the new due time.
    due = Relative(3600 * 1000);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CancelWaitableTimer(t));
    CloseHandle(t);
  }
  // Both timers were closed, so a count above zero would mean that a timer object outlived its
  // handle.
  EXPECT_EQ(wt::LiveObjects("timer"), 0);
}

TEST(Timers, AbsoluteDueTimeFollowsTheSystemClock) {
  const uint64_t now = 133485408000000000ull;
  // The due time below is computed from this value, so the clock must be set first.
  wt::SetSystemClock(now);
  HANDLE t = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  LARGE_INTEGER due;
  // Positive due times are absolute, in the same 100 ns units as the clock.
  due.QuadPart = (LONGLONG)(now + 15 * 10000);  // 15 ms after "now"
  auto start = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_GE(Clock::now() - start, 15ms);
  due.QuadPart = (LONGLONG)(now - 10000);  // in the past: at once
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
}

TEST(Timers, PeriodicUntilCancelled) {
  HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = Relative(1);
  auto start = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 5, nullptr, nullptr, FALSE));
  // The timer is auto-reset, so each wait takes one firing and the next must wait for another
  // period.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_GE(Clock::now() - start, 16ms);  // 1 ms then three periods of 5 ms
  EXPECT_TRUE(CancelWaitableTimer(t));
  // The result is ignored on purpose: either outcome is fine, and a leftover signal would
  // otherwise spoil the next check.
  WaitForSingleObject(t, 0);  // a period that fired just before the cancel
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  CloseHandle(t);
}

struct RoutineRecord {
  int calls = 0;
  DWORD thread = 0;
  uint64_t firedAt = 0;
};
// The firing time comes as the two halves of a FILETIME, joined here into 64 bits.
void CALLBACK OnTimer(LPVOID arg, DWORD low, DWORD high) {
  auto* r = static_cast<RoutineRecord*>(arg);
  ++r->calls;
  r->thread = GetCurrentThreadId();
  r->firedAt = ((uint64_t)high << 32) | low;
}

TEST(Timers, CompletionRoutineRunsInTheSettersAlertableWait) {
  HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  RoutineRecord record;
  LARGE_INTEGER due = Relative(5);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, &OnTimer, &record, FALSE));
  // The routine is delivered to the thread that set the timer, and only in an alertable wait such
  // as this one.
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.thread, GetCurrentThreadId());
  EXPECT_GT(record.firedAt, 133485408000000000ull);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // the timer is signalled as well
  CloseHandle(t);
}

TEST(Timers, FailuresAndInjectedWaitResults) {
  // A timer name is refused here, and so is the flag value 0x100 below.
  EXPECT_EQ(CreateWaitableTimerExW(nullptr, u"named", CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateWaitableTimerExW(nullptr, nullptr, 0x100, TIMER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  wt::FailCall("CreateWaitableTimerExW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);

  HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  LARGE_INTEGER due = Relative(1);
  // Makes the next call fail, so the wait further down shows that no due time was taken over.
  wt::FailCall("SetWaitableTimer", 1, ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);  // the failed call left it inactive
  EXPECT_FALSE(SetWaitableTimer((HANDLE)(uintptr_t)0x7FF0, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));  // not a timer
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(event);

  // A sleeper that waits again after an alertable wake-up, as high-resolution sleeps do.
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  // Makes one wait report an alert although no APC is queued. The loop then waits again and gets
  // the timer's signal, so `alerted` ends at 1.
  wt::FailCall("WaitForSingleObjectEx:alerted", 1, 0);
  int alerted = 0;
  DWORD r;
  while ((r = WaitForSingleObjectEx(t, INFINITE, TRUE)) == WAIT_IO_COMPLETION) ++alerted;
  EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(alerted, 1);
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  // The handle is still valid; the failure and its error code come from the hook.
  wt::FailCall("WaitForSingleObjectEx", 1, ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObjectEx(t, INFINITE, TRUE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(t);
}

}  // namespace
