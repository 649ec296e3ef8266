// Shared pieces of the core area's own sources (threads, waits, timers, APCs).
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "wincompat/objects.h"

namespace wincompat::core {

using Clock = std::chrono::steady_clock;

// One thread as the layer sees it: created by CreateThread or adopted on first use.
class ThreadObject : public KernelObject {
 public:
  ThreadObject() : KernelObject("thread") {}
  bool Waitable() const override { return true; }
  bool IsSignaled() override { return exited; }

  // All below guarded by WaitLock().
  bool exited = false;
  DWORD exitCode = STILL_ACTIVE;
  DWORD tid = 0;
  DWORD suspendCount = 0;
  std::deque<std::function<void()>> apcs;
};

// The calling thread's object (adopted on first use for threads the layer did not start).
std::shared_ptr<ThreadObject> SelfThread();

// Runs every APC queued to the calling thread; returns whether any ran. Takes WaitLock() itself,
// so the caller must not hold it.
bool RunQueuedApcs();

// Queues an APC to a thread and wakes its alertable waits. The Locked form is for callers that
// hold WaitLock() (they notify the waiters themselves).
void QueueApc(const std::shared_ptr<ThreadObject>& thread, std::function<void()> apc);
void QueueApcLocked(ThreadObject& thread, std::function<void()> apc);

// The common wait of WaitForSingleObject(Ex), WaitForMultipleObjects(Ex) and SleepEx: objects may
// be empty (a plain alertable sleep).
DWORD WaitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable);

// Gives up this process's holds on named objects shared with other processes, as Windows does
// when a process ends (called at exit, by ExitProcess and by TerminateProcess of itself).
// Without `mayWait` it gives up at once when another thread holds the name table.
void ReleaseSharedNames(bool mayWait = true);

}  // namespace wincompat::core
