/*
 * Checks thread-local slots and the time functions. The slot test follows one index through
 * allocation, use from two threads, freeing and reissue, checking the last error along the way.
 * The time tests compare the real clocks with loose bounds, then fix the counter or the system
 * clock through testing hooks so that exact values can be expected. Those hooks change state
 * shared by the whole process, so the tests put the real clocks back before they end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

namespace wt = wincompat::testing;

TEST(Tls, PerThreadValuesAndLastError) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int here = 1, there = 2;
  // A nonzero error beforehand shows that the successful read of a null value clears it.
  SetLastError(99);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);  // a stored null is told from a failure this way
  EXPECT_TRUE(TlsSetValue(slot, &here));
  std::thread([&] {
    // The other thread starts with null although this thread has stored a pointer in the same
    // slot.
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    TlsSetValue(slot, &there);
    EXPECT_EQ(TlsGetValue(slot), &there);
  }).join();
  EXPECT_EQ(TlsGetValue(slot), &here);
  EXPECT_TRUE(TlsFree(slot));
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TlsSetValue(slot, &here));
  EXPECT_FALSE(TlsFree(slot));
  // A reissued index starts out null, whatever an earlier owner stored.
  DWORD again = TlsAlloc();
  // The freed index is handed out again, so the null below is a real check that the old value is
  // gone.
  EXPECT_EQ(again, slot);
  EXPECT_EQ(TlsGetValue(again), nullptr);
  TlsFree(again);
  EXPECT_EQ(TlsGetValue(5000), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Time, PerformanceCounterAndTicks) {
  LARGE_INTEGER f, a, b;
  EXPECT_TRUE(QueryPerformanceFrequency(&f));
  // At 10 MHz one count is 100 ns, so the 2 ms sleep must add at least 20000 counts.
  EXPECT_EQ(f.QuadPart, 10000000);
  QueryPerformanceCounter(&a);
  Sleep(2);
  QueryPerformanceCounter(&b);
  EXPECT_GE(b.QuadPart - a.QuadPart, 20000);
  wt::SetPerformanceCounter(123456789);
  QueryPerformanceCounter(&a);
  EXPECT_EQ(a.QuadPart, 123456789);
  // The tick count follows the fixed counter: 123456789 / 10000 gives 12345 whole milliseconds.
  // Adding 10000000 counts, one second, makes it 13345.
  EXPECT_EQ(GetTickCount64(), 12345u);
  wt::AdvancePerformanceCounter(10000000);
  QueryPerformanceCounter(&a);
  EXPECT_EQ(a.QuadPart, 133456789);
  EXPECT_EQ(GetTickCount(), 13345u);
  wt::ClearPerformanceCounter();
  QueryPerformanceCounter(&a);
  EXPECT_GT(a.QuadPart, 0);
}

uint64_t Ft(const FILETIME& f) { return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime; }

// The third field of each SYSTEMTIME is the weekday. It is given as 0 and ignored on the way in,
// then checked against dayOfWeek on the way back. File time 0 is 1 January 1601, a Monday.
TEST(Time, SystemTimeToFileTimeTable) {
  struct Case {
    SYSTEMTIME st;
    uint64_t ft;
    WORD dayOfWeek;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0, 1},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ull, 4},
      {{2000, 2, 0, 29, 12, 34, 56, 789}, 125963012967890000ull, 2},
      {{2024, 1, 0, 1, 0, 0, 0, 1}, 133485408000010000ull, 1},
      {{30827, 12, 0, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ull, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st.wYear);
    FILETIME f{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &f));
    EXPECT_EQ(Ft(f), c.ft);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&f, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
  const SYSTEMTIME invalid[] = {
      {2001, 2, 0, 29, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000},
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0, 0},
  };
  // 2001 and 1900 are not leap years, while 29 February 2000 is accepted above. The other rows
  // each break one field's range or fall before 1601.
  for (const auto& st : invalid) {
    FILETIME f{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &f)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  // The top bit of the high half is set, so the value is negative as a signed 64-bit number.
  FILETIME negative{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Time, SettableSystemAndLocalClock) {
  wt::SetSystemClock(125963012967890000ull);  // 2000-02-29 12:34:56.789 UTC
  FILETIME f;
  GetSystemTimeAsFileTime(&f);
  EXPECT_EQ(Ft(f), 125963012967890000ull);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wHour, 12);
  EXPECT_EQ(st.wMinute, 34);
  // The offset is in minutes. 12:34 less 13 hours is 23:34 on the day before, Monday the 28th.
  wt::SetLocalTimeOffset(-13 * 60);
  GetLocalTime(&st);
  EXPECT_EQ(st.wDay, 28);
  EXPECT_EQ(st.wHour, 23);
  EXPECT_EQ(st.wDayOfWeek, 1);
  // Drops the fixed clock, so the next read gives real time.
  wt::Reset();
  GetSystemTimeAsFileTime(&f);
  EXPECT_GT(Ft(f), 133485408000000000ull);  // the real clock, after 2024
}

}  // namespace
