// Kernel-object model of the Linux platform layer (internal to the layer's areas, not for product
// code). Every HANDLE names a KernelObject in one process-wide table; each area (events, threads,
// files, pipes, processes, ...) derives its own object types and the generic calls (CloseHandle,
// the waits, ReadFile/WriteFile on any handle) dispatch through these virtuals.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "windows.h"

namespace wincompat {

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  explicit KernelObject(const char* kind);
  virtual ~KernelObject();
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  const char* Kind() const { return kind_; }

  // --- waiting. Called with the wait lock (WaitLock()) held.
  // Whether the object can satisfy a wait; objects that cannot be waited on return false and
  // Waitable() false (a wait on them fails with ERROR_INVALID_HANDLE).
  virtual bool Waitable() const { return false; }
  virtual bool IsSignaled() { return false; }
  // Consumes the signal of a successful wait (auto-reset events, timers, ...).
  virtual void Acquire() {}
  // Checks and consumes in one step; objects whose state other processes change override it so that
  // two processes cannot both take one auto-reset signal.
  virtual bool TryAcquire() {
    if (!IsSignaled()) return false;
    Acquire();
    return true;
  }
  // True for objects whose state can change without a notification in this process (objects
  // shared with other processes, other processes themselves): waits on them poll.
  virtual bool NeedsPolling() const { return false; }

  // --- input and output (ReadFile/WriteFile on any handle). Defaults fail with
  // ERROR_INVALID_HANDLE. Implementations set the last error themselves on failure.
  virtual BOOL Read(void* buffer, DWORD toRead, DWORD* read);
  virtual BOOL Write(const void* buffer, DWORD toWrite, DWORD* written);

  // --- TerminateProcess on a handle other than the current process (the process area's objects).
  // The default fails with ERROR_INVALID_HANDLE.
  virtual BOOL Terminate(UINT exitCode);

 private:
  const char* kind_;
};

// Handle table.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle (pseudo handles included), or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
bool RemoveHandle(HANDLE handle);

// The one lock under which wait state is inspected and changed in this process; objects call
// NotifyWaiters() (with the lock held or not) after their state changes so that waits re-check.
std::mutex& WaitLock();
void NotifyWaiters();

}  // namespace wincompat

#include <condition_variable>
namespace wincompat {
// Waits block on this condition with WaitLock() held.
std::condition_variable& WaitCondition();
}  // namespace wincompat
