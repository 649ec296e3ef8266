// Threads, APCs, the waits and sleeps over pthreads and the layer's wait lock.
// Leaves out: thread priorities and affinity, SuspendThread on a running thread, ExitThread and
// TerminateThread, and abandoned mutexes (no mutex objects exist). A suspended thread is a started
// pthread held before its start routine. Wait-all on objects shared with other processes checks and
// then consumes them, so another process may slip in between.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "core_internal.h"
#include "wincompat/layer.h"

// Threads of other processes (the process area).
namespace wincompat::remote {
bool ResumeRemoteThread(HANDLE handle, DWORD* previous);
DWORD RemoteThreadIdOf(HANDLE handle);
}  // namespace wincompat::remote

namespace wincompat {
namespace core {
namespace {

DWORD KernelThreadId() { return (DWORD)syscall(SYS_gettid); }

// Marks the thread's object exited when the thread ends. It is the first thread_local a thread
// made by CreateThread constructs, so it is destroyed last: waiters see the handle signalled only
// after the thread's other thread-exit work has run, as on Windows.
struct ExitMarker {
  std::shared_ptr<ThreadObject> object;
  DWORD code = 0;
  ~ExitMarker() {
    if (!object) return;
    {
      std::lock_guard<std::mutex> g(WaitLock());
      object->exited = true;
      object->exitCode = code;
      object->apcs.clear();
    }
    NotifyWaiters();
  }
};

thread_local ExitMarker t_exit;
// The calling thread's id, read on every GetCurrentThreadId (locks ask for it on each acquire):
// initial-exec so that the read is one %fs-relative load, as the TEB read is on Windows, not a
// __tls_get_addr call. The layer is loaded with the program, never by dlopen, so static TLS holds it.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_tid = 0;

struct StartBlock {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
};

void* ThreadMain(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  t_exit.object = block->object;
  t_tid = KernelThreadId();
  {
    std::unique_lock<std::mutex> g(WaitLock());
    block->object->tid = t_tid;
    WaitCondition().notify_all();
    WaitCondition().wait(g, [&] { return block->object->suspendCount == 0; });
  }
  LPTHREAD_START_ROUTINE start = block->start;
  LPVOID parameter = block->parameter;
  block.reset();
  t_exit.code = start(parameter);
  return nullptr;
}

}  // namespace

std::shared_ptr<ThreadObject> SelfThread() {
  if (!t_exit.object) {
    auto object = std::make_shared<ThreadObject>();
    object->tid = GetCurrentThreadId();
    t_exit.object = object;  // adopted threads report exit code 0 when they end
  }
  return t_exit.object;
}

void QueueApcLocked(ThreadObject& thread, std::function<void()> apc) {
  if (!thread.exited) thread.apcs.push_back(std::move(apc));
}

void QueueApc(const std::shared_ptr<ThreadObject>& thread, std::function<void()> apc) {
  {
    std::lock_guard<std::mutex> g(WaitLock());
    QueueApcLocked(*thread, std::move(apc));
  }
  NotifyWaiters();
}

bool RunQueuedApcs() {
  auto self = SelfThread();
  bool ran = false;
  for (;;) {
    std::function<void()> apc;
    {
      std::lock_guard<std::mutex> g(WaitLock());
      if (self->apcs.empty()) return ran;
      apc = std::move(self->apcs.front());
      self->apcs.pop_front();
    }
    apc();
    ran = true;
  }
}

DWORD WaitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable) {
  std::vector<std::shared_ptr<KernelObject>> objects;
  objects.reserve(count);
  bool poll = false;
  for (DWORD i = 0; i < count; ++i) {
    auto o = LookupHandle(handles[i]);
    if (!o || !o->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll && std::find(objects.begin(), objects.end(), o) != objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice in a wait-all
      return WAIT_FAILED;
    }
    poll = poll || o->NeedsPolling();
    objects.push_back(std::move(o));
  }
  std::shared_ptr<ThreadObject> self = alertable ? SelfThread() : nullptr;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // Objects that change without telling this process are looked at again after this long.
  constexpr auto kPollInterval = std::chrono::milliseconds(1);

  std::unique_lock<std::mutex> g(WaitLock());
  for (;;) {
    if (!objects.empty()) {
      if (waitAll) {
        bool all = std::all_of(objects.begin(), objects.end(), [](auto& o) { return o->IsSignaled(); });
        if (all) {
          for (auto& o : objects) o->Acquire();
          return WAIT_OBJECT_0;
        }
      } else {
        for (DWORD i = 0; i < count; ++i)
          if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
      }
    }
    if (self && !self->apcs.empty()) {
      g.unlock();
      RunQueuedApcs();
      return WAIT_IO_COMPLETION;
    }
    auto now = Clock::now();
    if (milliseconds == 0 || (milliseconds != INFINITE && now >= deadline)) return objects.empty() ? 0 : WAIT_TIMEOUT;
    if (poll) {
      auto until = now + kPollInterval;
      if (milliseconds != INFINITE && deadline < until) until = deadline;
      WaitCondition().wait_until(g, until);
    } else if (milliseconds == INFINITE) {
      WaitCondition().wait(g);
    } else {
      WaitCondition().wait_until(g, deadline);
    }
  }
}

}  // namespace core

std::shared_ptr<KernelObject> CurrentThreadObject() { return core::SelfThread(); }

}  // namespace wincompat

using wincompat::core::ThreadObject;

namespace {
// Fault names "<Api>:alerted" make an alertable wait report WAIT_IO_COMPLETION without an APC.
bool FaultAlerted(const char* api) {
  uint32_t code = 0;
  return wincompat::detail::CallFails(api, &code);
}
}  // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  WINC_FAULT_WIN32("CreateThread", nullptr);
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (dwStackSize) {
    size_t size = std::max<size_t>(dwStackSize, 64 * 1024);
    size = (size + 65535) & ~(size_t)65535;  // Windows rounds stacks to its allocation granularity
    pthread_attr_setstacksize(&attr, size);
  }
  auto* block = new wincompat::core::StartBlock{object, lpStartAddress, lpParameter};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &wincompat::core::ThreadMain, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    // The id is known once the thread runs; CreateThread returns it.
    std::unique_lock<std::mutex> g(wincompat::WaitLock());
    wincompat::WaitCondition().wait(g, [&] { return object->tid != 0; });
  }
  if (lpThreadId) *lpThreadId = object->tid;
  return wincompat::InsertHandle(object);
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  auto t = wincompat::LookupAs<ThreadObject>(hThread);
  if (!t) {
    DWORD previous = 0;
    if (wincompat::remote::ResumeRemoteThread(hThread, &previous)) return previous;
    SetLastError(ERROR_INVALID_HANDLE);
    return (DWORD)-1;
  }
  DWORD previous;
  {
    std::lock_guard<std::mutex> g(wincompat::WaitLock());
    previous = t->suspendCount;
    if (t->suspendCount > 0) --t->suspendCount;
  }
  if (previous == 1) wincompat::NotifyWaiters();
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = wincompat::LookupAs<ThreadObject>(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpExitCode) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(wincompat::WaitLock());
  *lpExitCode = t->exited ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) {
  if (!wincompat::core::t_tid) wincompat::core::t_tid = wincompat::core::KernelThreadId();
  return wincompat::core::t_tid;
}

HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
DWORD WINAPI GetCurrentProcessId(void) { return (DWORD)getpid(); }

DWORD WINAPI GetThreadId(HANDLE Thread) {
  auto t = wincompat::LookupAs<ThreadObject>(Thread);
  if (!t) {
    if (DWORD remoteId = wincompat::remote::RemoteThreadIdOf(Thread)) return remoteId;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> g(wincompat::WaitLock());
  return t->tid;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  WINC_FAULT_WIN32("QueueUserAPC", 0);
  auto t = wincompat::LookupAs<ThreadObject>(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  wincompat::core::QueueApc(t, [pfnAPC, dwData] { pfnAPC(dwData); });
  return 1;
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  WINC_FAULT_WIN32("WaitForSingleObjectEx", WAIT_FAILED);
  if (bAlertable && FaultAlerted("WaitForSingleObjectEx:alerted")) return WAIT_IO_COMPLETION;
  return wincompat::core::WaitObjects(1, &hHandle, false, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  WINC_FAULT_WIN32("WaitForSingleObject", WAIT_FAILED);
  return wincompat::core::WaitObjects(1, &hHandle, false, dwMilliseconds, false);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
  WINC_FAULT_WIN32("WaitForMultipleObjectsEx", WAIT_FAILED);
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (bAlertable && FaultAlerted("WaitForMultipleObjectsEx:alerted")) return WAIT_IO_COMPLETION;
  return wincompat::core::WaitObjects(nCount, lpHandles, bWaitAll, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  WINC_FAULT_WIN32("WaitForMultipleObjects", WAIT_FAILED);
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return wincompat::core::WaitObjects(nCount, lpHandles, bWaitAll, dwMilliseconds, false);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  WINC_FAULT_WIN32("SleepEx", 0);
  if (bAlertable) {
    if (FaultAlerted("SleepEx:alerted")) return WAIT_IO_COMPLETION;
    return wincompat::core::WaitObjects(0, nullptr, false, dwMilliseconds, true);
  }
  if (dwMilliseconds == 0) {
    sched_yield();
    return 0;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  struct timespec ts;
  ts.tv_sec = dwMilliseconds / 1000;
  ts.tv_nsec = (long)(dwMilliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

void WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

// Reports a switch whenever the scheduler was asked; Linux does not say whether another thread ran.
BOOL WINAPI SwitchToThread(void) {
  sched_yield();
  return TRUE;
}

}  // extern "C"
