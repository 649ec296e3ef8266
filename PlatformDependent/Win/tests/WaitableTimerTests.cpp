/*
 * Checks the timer-based sleep by counting the Windows calls it makes rather than by measuring
 * time. The fixture resets the call counters and injected faults around a test, but the timer
 * belongs to the thread and outlives such a reset. Counts therefore add up within a test, and
 * several expectations rest on one thread creating its timer a single time.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "PlatformDependent/Win/WaitableTimer.h"
#include "PlatformDependent/Win/WinUtils.h"
#include "Runtime/Utilities/TimeUtilities.h"
#include "wincompat/testing.h"

namespace wt = wincompat::testing;

namespace {

// Each test runs in its own process, so the thread's timer starts untried.
class SleepTest : public ::testing::Test {
 protected:
  void SetUp() override { wt::Reset(); }
  void TearDown() override { wt::Reset(); }
  static uint64_t Calls(const char* api) { return wt::CallCount(api); }
};

TEST_F(SleepTest, DueTimesAndFallbackMilliseconds) {
  // For 0.01 s the due time is 5000 - 100000 = -95000 units. At 0.0005 s it is 5000 - 5000 = 0,
  // which already counts as too short, and a negative duration gives a positive value: 5000 +
  // 10000000 for -1 s.
  const struct {
    double seconds;
    LONGLONG due;
    DWORD fallbackMs;
  } cases[] = {{0.01, -95000, 10}, {0.0005, 0, 0}, {0.0004, 1000, 0}, {0.00051, -100, 0},
               {-1.0, 10005000, 0}, {0.0123, -118000, 12}, {2.5, -24995000, 2500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(WaitableTimerDueTime(c.seconds), c.due);
    EXPECT_EQ(FallbackSleepMilliseconds(c.seconds), c.fallbackMs);
  }
  EXPECT_EQ(FallbackSleepMilliseconds(1e12), 0xFFFFFFFEu);  // never INFINITE
}

TEST_F(SleepTest, ZeroSecondsSleepsZeroWithoutATimer) {
  HighResolutionSleep(0);
  EXPECT_EQ(Calls("SleepEx"), 1u);
  EXPECT_EQ(Calls("CreateWaitableTimerExW"), 0u);
}

TEST_F(SleepTest, ShortAndNegativeSleepsCreateTheTimerButDoNotWait) {
  for (double s : {0.0005, 0.0001, -3.0}) {
    SCOPED_TRACE(s);
    HighResolutionSleep(s);
    // The counters are not reset between rounds, so 1 after the third round shows that the timer
    // was reused.
    EXPECT_EQ(Calls("CreateWaitableTimerExW"), 1u);  // once per thread
    EXPECT_EQ(Calls("SetWaitableTimer"), 0u);
    EXPECT_EQ(Calls("WaitForSingleObjectEx"), 0u);
    EXPECT_EQ(Calls("SleepEx"), 0u);
  }
}

TEST_F(SleepTest, TimedSleepWaitsOnceOnTheTimer) {
  const double before = SecondsSinceStartup();
  HighResolutionSleep(0.01);
  EXPECT_EQ(Calls("SetWaitableTimer"), 1u);
  EXPECT_EQ(Calls("WaitForSingleObjectEx"), 1u);
  EXPECT_EQ(Calls("SleepEx"), 0u);
  EXPECT_GE(SecondsSinceStartup(), before);
}

TEST_F(SleepTest, AlertedWaitWaitsAgain) {
  // The first wait ends as if an APC had run. The timer stays armed, so the code waits again
  // without setting it anew.
  wt::FailCall("WaitForSingleObjectEx:alerted", 1, 0);
  HighResolutionSleep(0.002);
  EXPECT_EQ(Calls("WaitForSingleObjectEx"), 2u);
  EXPECT_EQ(Calls("SleepEx"), 0u);
}

TEST_F(SleepTest, FailedCreationFallsBackForTheThreadsLife) {
  wt::FailCall("CreateWaitableTimerExW", 0, ERROR_NOT_ENOUGH_MEMORY);
  HighResolutionSleep(0.002);
  EXPECT_EQ(Calls("SleepEx"), 1u);
  // A negative duration sleeps 0 ms here rather than about 49 days.
  HighResolutionSleep(-0.5);
  // The failed attempt left the thread marked as tried, so this sleep goes to the fallback without
  // another creation.
  EXPECT_EQ(Calls("SleepEx"), 2u);
  EXPECT_EQ(Calls("CreateWaitableTimerExW"), 1u);
  EXPECT_EQ(Calls("SetWaitableTimer"), 0u);
}

TEST_F(SleepTest, TimerErrorsAreLoggedAndTheSleepCompleted) {
  const struct {
    const char* fault;
    uint32_t code;
    const char* prefix;
  } cases[] = {{"SetWaitableTimer", ERROR_INVALID_HANDLE, "Failed to set waitable timer: "},
               {"WaitForSingleObjectEx", ERROR_ACCESS_DENIED, "Waiting on waitable timer failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Clears the previous case's counts, so that the single SleepEx expected below belongs to this
    // case.
    wt::Reset();
    wt::FailCall(c.fault, 1, c.code);
    wt::CaptureStdout();
    HighResolutionSleep(0.002);
    const std::string out = wt::TakeStdout();
    std::string systemText = FormatSystemError(c.code).c_str();
    // The record folds the system text's CRLF into one line feed.
    if (systemText.size() >= 2 && systemText.compare(systemText.size() - 2, 2, "\r\n") == 0)
      systemText.replace(systemText.size() - 2, 2, "\n");
    EXPECT_EQ(out, c.prefix + systemText);
    EXPECT_EQ(Calls("SleepEx"), 1u);
  }
}

TEST_F(SleepTest, ThreadExitClosesItsTimer) {
  const int64_t timers = wt::LiveObjects("timer");
  int64_t whileRunning = 0;
  std::thread t([&] {
    // Too short to wait, yet long enough to create the timer.
    HighResolutionSleep(0.0001);
    whileRunning = wt::LiveObjects("timer");
  });
  t.join();
  EXPECT_EQ(whileRunning, timers + 1);
  EXPECT_EQ(Calls("CreateWaitableTimerExW"), 1u);
  // Valid only after the join, since the timer is closed by the thread's own exit.
  EXPECT_EQ(wt::LiveObjects("timer"), timers);
  EXPECT_GE(Calls("CloseHandle"), 1u);
}

}  // namespace
