// Performance counter, tick counts and system time (FILETIME = 100 ns units since 1601-01-01 UTC),
// with clocks that tests can set.
// Leaves out: leap seconds, time-zone rules other than the C library's, and the 10-16 ms tick
// granularity of GetTickCount (it has millisecond resolution here).
#include <time.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

// A counter tick and a FILETIME unit are both 100 ns, so this constant also converts seconds in
// the FILETIME arithmetic below.
constexpr int64_t kTicksPerSecond = 10000000;           // 10 MHz, as on Windows 10 and later
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;  // 1970-01-01 in FILETIME units

// An empty optional means the real clock is used. The three are independent, and lock guards them
// all.
struct Overrides {
  std::mutex lock;
  std::optional<int64_t> counter;      // frozen performance counter
  std::optional<uint64_t> systemTime;  // frozen FILETIME
  std::optional<int> localOffsetMinutes;
};
// Never destroyed, so clock calls made during static destruction still find it.
Overrides& O() {
  static Overrides* o = new Overrides;
  return *o;
}

// Uses the monotonic clock, so changing the system time does not move the counter. 1 s and 250 ns
// give 10000002 ticks; the remainder is dropped.
int64_t RealCounter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * kTicksPerSecond + ts.tv_nsec / 100;
}

// Set while any override is active, so that the usual path takes no lock.
std::atomic<bool> g_overridden{false};

int64_t Counter() {
  if (!g_overridden.load(std::memory_order_acquire)) return RealCounter();
  Overrides& o = O();
  std::lock_guard<std::mutex> g(o.lock);
  // The flag covers all three overrides, so the counter may still be the real one here.
  return o.counter ? *o.counter : RealCounter();
}

uint64_t NowFileTime() {
  Overrides& o = O();
  if (g_overridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(o.lock);
    if (o.systemTime) return *o.systemTime;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochAsFileTime + (uint64_t)ts.tv_sec * kTicksPerSecond + (uint64_t)ts.tv_nsec / 100;
}

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  // Day of the March-based year, from 0. January is month 10 there: (153 * 10 + 2) / 5 = 306 days
  // precede it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + (int64_t)doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the era's final day:
  // doe 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Cuts ft down to whole milliseconds, then splits it into a day number and a time of day. Expects
// ft to be already in range.
void ToSystemTime(uint64_t ft, SYSTEMTIME* st) {
  constexpr int64_t kDaysFrom1601To1970 = 134774;
  uint64_t totalMs = ft / 10000;
  int64_t days = (int64_t)(totalMs / 86400000ull) - kDaysFrom1601To1970;
  uint64_t msOfDay = totalMs % 86400000ull;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  st->wYear = (WORD)y;
  st->wMonth = (WORD)m;
  st->wDay = (WORD)d;
  // Adding 11 (4 + 7) keeps the sum positive for days before 1970: day -1 gives 10 % 7 = 3, a
  // Wednesday.
  st->wDayOfWeek = (WORD)(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  st->wHour = (WORD)(msOfDay / 3600000);
  st->wMinute = (WORD)(msOfDay / 60000 % 60);
  st->wSecond = (WORD)(msOfDay / 1000 % 60);
  st->wMilliseconds = (WORD)(msOfDay % 1000);
}

// Finds the offset in force at ft itself, so daylight saving follows the date asked about rather
// than today's.
int LocalOffsetMinutes(uint64_t ft) {
  Overrides& o = O();
  if (g_overridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(o.lock);
    if (o.localOffsetMinutes) return *o.localOffsetMinutes;
  }
  // For times before 1970 the unsigned subtraction wraps; the signed cast turns it back into a
  // negative count.
  time_t t = (time_t)((int64_t)(ft - kUnixEpochAsFileTime) / kTicksPerSecond);
  struct tm local;
  localtime_r(&t, &local);
  return (int)(local.tm_gmtoff / 60);
}

// Call with O().lock held: it reads the optionals and does not lock, as the mutex is not
// recursive.
void UpdateOverridden() {
  Overrides& o = O();
  g_overridden.store(o.counter || o.systemTime || o.localOffsetMinutes, std::memory_order_release);
}

}  // namespace

namespace wincompat::testing {
// Also freezes the tick counts, which derive from Counter().
void SetPerformanceCounter(int64_t ticks) {
  std::lock_guard<std::mutex> g(O().lock);
  O().counter = ticks;
  UpdateOverridden();
}
// Without an override, this freezes the counter at the real value plus ticks; later advances add
// to the frozen value.
void AdvancePerformanceCounter(int64_t ticks) {
  std::lock_guard<std::mutex> g(O().lock);
  O().counter = (O().counter ? *O().counter : RealCounter()) + ticks;
  UpdateOverridden();
}
void ClearPerformanceCounter() {
  std::lock_guard<std::mutex> g(O().lock);
  O().counter.reset();
  UpdateOverridden();
}
// Absolute due times in SetWaitableTimer are measured against this clock too, through
// GetSystemTimeAsFileTime.
void SetSystemClock(uint64_t fileTime) {
  std::lock_guard<std::mutex> g(O().lock);
  O().systemTime = fileTime;
  UpdateOverridden();
}
void ClearSystemClock() {
  std::lock_guard<std::mutex> g(O().lock);
  O().systemTime.reset();
  UpdateOverridden();
}
void SetLocalTimeOffset(int minutesEastOfUtc) {
  std::lock_guard<std::mutex> g(O().lock);
  O().localOffsetMinutes = minutesEastOfUtc;
  UpdateOverridden();
}
void ClearLocalTimeOffset() {
  std::lock_guard<std::mutex> g(O().lock);
  O().localOffsetMinutes.reset();
  UpdateOverridden();
}
}  // namespace wincompat::testing

extern "C" {

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpPerformanceCount->QuadPart = Counter();
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpFrequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

// 10000 ticks of 100 ns make one millisecond.
ULONGLONG WINAPI GetTickCount64(void) { return (ULONGLONG)(Counter() / 10000); }
// Keeps the low 32 bits, so it wraps to 0 about every 49.7 days.
DWORD WINAPI GetTickCount(void) { return (DWORD)GetTickCount64(); }

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  uint64_t ft = NowFileTime();
  lpSystemTimeAsFileTime->dwLowDateTime = (DWORD)ft;
  lpSystemTimeAsFileTime->dwHighDateTime = (DWORD)(ft >> 32);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) { ToSystemTime(NowFileTime(), lpSystemTime); }

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  // One reading serves both the offset and the sum, so they describe the same instant.
  uint64_t ft = NowFileTime();
  int64_t local = (int64_t)ft + (int64_t)LocalOffsetMinutes(ft) * 60 * kTicksPerSecond;
  // A negative offset near 1601 could go below zero, which would wrap to a huge unsigned time; it
  // is held at 1601-01-01.
  ToSystemTime(local < 0 ? 0 : (uint64_t)local, lpSystemTime);
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME lpFileTime) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // wDayOfWeek is ignored, as on Windows.
  if (!st || !lpFileTime || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wDay > kDays[st->wMonth - 1] + (st->wMonth == 2 && IsLeap(st->wYear)) ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  constexpr int64_t kDaysFrom1601To1970 = 134774;
  // The year check above keeps this from going negative: 1601-01-01 gives -134774 + 134774 = 0.
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
  uint64_t ms = (uint64_t)days * 86400000ull + st->wHour * 3600000ull + st->wMinute * 60000ull +
                st->wSecond * 1000ull + st->wMilliseconds;
  uint64_t ft = ms * 10000;
  lpFileTime->dwLowDateTime = (DWORD)ft;
  lpFileTime->dwHighDateTime = (DWORD)(ft >> 32);
  return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  uint64_t ft = ((uint64_t)lpFileTime->dwHighDateTime << 32) | lpFileTime->dwLowDateTime;
  // Values with the top bit set are refused, which also keeps the year within a WORD.
  if (ft > 0x7FFFFFFFFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ToSystemTime(ft, lpSystemTime);
  return TRUE;
}

}  // extern "C"
