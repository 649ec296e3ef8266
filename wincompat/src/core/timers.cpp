// Waitable timers: one service thread per process signals them at their due times (high
// resolution for every timer, within the scheduler's wake-up latency) and queues their completion
// routines as APCs to the thread that set them.
// Leaves out: named timers (a name fails with ERROR_NOT_SUPPORTED), fResume (no system
// sleep states), and the coarser default resolution of timers made without
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION.
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "core_internal.h"
#include "wincompat/layer.h"

namespace wincompat::core {
namespace {

class TimerObject : public KernelObject {
 public:
  explicit TimerObject(bool manual) : KernelObject("timer"), manual(manual) {}
  bool Waitable() const override { return true; }
  bool IsSignaled() override { return signaled; }
  void Acquire() override {
    if (!manual) signaled = false;
  }

  // Guarded by WaitLock().
  const bool manual;
  bool signaled = false;
  uint64_t generation = 0;  // changes on every set and cancel, retiring queued due times
  Clock::duration period{};
  PTIMERAPCROUTINE routine = nullptr;
  LPVOID routineArg = nullptr;
  std::weak_ptr<ThreadObject> setter;
};

struct Due {
  std::weak_ptr<TimerObject> timer;
  uint64_t generation;
};

// The service's state is guarded by WaitLock() too, so that firing a timer and checking it in a
// wait cannot interleave.
struct Service {
  std::multimap<Clock::time_point, Due> queue;
  std::condition_variable wake;
  pid_t pid = 0;  // the process whose thread serves the queue (a forked child starts its own)
};
Service& S() {
  static Service* s = new Service;
  return *s;
}

uint64_t NowFileTime() {
  FILETIME f;
  GetSystemTimeAsFileTime(&f);
  return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime;
}

void Fire(const std::shared_ptr<TimerObject>& timer, Clock::time_point due) {
  TimerObject& t = *timer;
  t.signaled = true;
  if (t.routine) {
    if (auto thread = t.setter.lock()) {
      // The routine gets the time it fired as a FILETIME, split in halves.
      uint64_t ft = NowFileTime();
      PTIMERAPCROUTINE routine = t.routine;
      LPVOID arg = t.routineArg;
      QueueApcLocked(*thread, [routine, arg, ft] { routine(arg, (DWORD)ft, (DWORD)(ft >> 32)); });
    }
  }
  if (t.period.count() > 0) {
    S().queue.emplace(due + t.period, Due{timer, t.generation});
  }
}

void ServiceLoop() {
  Service& s = S();
  std::unique_lock<std::mutex> g(WaitLock());
  for (;;) {
    if (s.queue.empty()) {
      s.wake.wait(g);
      continue;
    }
    auto first = s.queue.begin();
    if (Clock::now() < first->first) {
      s.wake.wait_until(g, first->first);
      continue;
    }
    Clock::time_point due = first->first;
    Due d = first->second;
    s.queue.erase(first);
    auto t = d.timer.lock();
    if (!t || t->generation != d.generation) continue;
    Fire(t, due);
    WaitCondition().notify_all();
  }
}

// Called with WaitLock() held.
void Schedule(const std::shared_ptr<TimerObject>& t, Clock::time_point due) {
  Service& s = S();
  if (s.pid != getpid()) {
    s.queue.clear();
    s.pid = getpid();
    std::thread(ServiceLoop).detach();
  }
  s.queue.emplace(due, Due{t, t->generation});
  s.wake.notify_all();
}

}  // namespace
}  // namespace wincompat::core

using wincompat::core::TimerObject;

extern "C" {

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpTimerName, DWORD dwFlags, DWORD) {
  WINC_FAULT_WIN32("CreateWaitableTimerExW", nullptr);
  if (dwFlags & ~(DWORD)(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (lpTimerName && *lpTimerName) {
    // High-resolution timers cannot be named on Windows either.
    SetLastError((dwFlags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return wincompat::InsertHandle(std::make_shared<TimerObject>((dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0));
}

HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES a, BOOL bManualReset, LPCWSTR lpTimerName) {
  return CreateWaitableTimerExW(a, lpTimerName, bManualReset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0,
                                TIMER_ALL_ACCESS);
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL) {
  using namespace wincompat::core;
  WINC_FAULT_WIN32("SetWaitableTimer", FALSE);
  auto t = wincompat::LookupAs<TimerObject>(hTimer);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpDueTime || lPeriod < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Negative: relative, in 100 ns units. Otherwise an absolute FILETIME (UTC); a past one fires now.
  constexpr int64_t kLongest = 36500LL * 86400 * 10000000;  // a century, far beyond any real wait
  int64_t ahead = lpDueTime->QuadPart < 0 ? (lpDueTime->QuadPart < -kLongest ? kLongest : -lpDueTime->QuadPart)
                                          : lpDueTime->QuadPart - (int64_t)NowFileTime();
  if (ahead > kLongest) ahead = kLongest;
  Clock::time_point due = Clock::now() + std::chrono::nanoseconds(ahead > 0 ? ahead * 100 : 0);
  std::shared_ptr<ThreadObject> setter = pfnCompletionRoutine ? SelfThread() : nullptr;
  std::lock_guard<std::mutex> g(wincompat::WaitLock());
  ++t->generation;
  t->signaled = false;
  t->period = std::chrono::milliseconds(lPeriod);
  t->routine = pfnCompletionRoutine;
  t->routineArg = lpArgToCompletionRoutine;
  t->setter = setter;
  Schedule(t, due);
  return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE hTimer) {
  WINC_FAULT_WIN32("CancelWaitableTimer", FALSE);
  auto t = wincompat::LookupAs<TimerObject>(hTimer);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Stops the timer; its signalled state stays as it is.
  std::lock_guard<std::mutex> g(wincompat::WaitLock());
  ++t->generation;
  return TRUE;
}

}  // extern "C"
