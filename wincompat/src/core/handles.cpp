// The process-wide handle table and the generic handle calls.
// Leaves out: handle inheritance, access masks (every handle has full access) and
// overlapped input and output (an OVERLAPPED argument is ignored and the call completes at once).
#include <pthread.h>

#include <map>
#include <mutex>
#include <condition_variable>

#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace wincompat {
namespace {

struct Table {
  std::mutex lock;
  std::map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x100;
};

Table& T() {
  static Table* t = new Table;  // handles may be used from static destructors
  return *t;
}

// A forked child (death tests, spawned helpers) must not inherit the wait lock or the table lock
// held by a thread that does not exist in it, such as the timer service thread.
void LockForFork() {
  WaitLock().lock();
  T().lock.lock();
}
void UnlockAfterFork() {
  T().lock.unlock();
  WaitLock().unlock();
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);

}  // namespace

KernelObject::KernelObject(const char* kind) : kind_(kind) { detail::CountObject(kind, 1); }
KernelObject::~KernelObject() { detail::CountObject(kind_, -1); }

BOOL KernelObject::Read(void*, DWORD, DWORD* read) {
  if (read) *read = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL KernelObject::Write(const void*, DWORD, DWORD* written) {
  if (written) *written = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL KernelObject::Terminate(UINT) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.lock);
  uintptr_t h = t.next;
  t.next += 4;  // handle values are multiples of 4, as on Windows
  t.objects.emplace(h, std::move(object));
  detail::CountObject("handle", 1);
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<KernelObject> CurrentProcessObject();  // process area
std::shared_ptr<KernelObject> CurrentThreadObject();   // threads area

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  if (handle == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1))) {
    auto p = CurrentProcessObject();
    if (!p) SetLastError(ERROR_INVALID_HANDLE);
    return p;
  }
  if (handle == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2))) {
    auto p = CurrentThreadObject();
    if (!p) SetLastError(ERROR_INVALID_HANDLE);
    return p;
  }
  Table& t = T();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> dropped;  // destroyed outside the table lock
  Table& t = T();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  dropped = std::move(it->second);
  t.objects.erase(it);
  detail::CountObject("handle", -1);
  return true;
}

std::mutex& WaitLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::condition_variable& WaitCondition() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}

void NotifyWaiters() { WaitCondition().notify_all(); }

}  // namespace wincompat

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject) {
  WINC_FAULT_WIN32("CloseHandle", FALSE);
  // Pseudo handles close successfully and do nothing.
  if (hObject == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)) ||
      hObject == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))
    return TRUE;
  if (!wincompat::RemoveHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
  // Only duplication within this process is modelled.
  auto obj = wincompat::LookupHandle(hSourceHandle);
  if (!obj) return FALSE;
  HANDLE h = wincompat::InsertHandle(obj);
  if (lpTargetHandle) *lpTargetHandle = h;
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
  (void)hSourceProcessHandle;
  (void)hTargetProcessHandle;
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  WINC_FAULT_WIN32("ReadFile", FALSE);
  auto obj = wincompat::LookupHandle(hFile);
  if (!obj) return FALSE;
  return obj->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  WINC_FAULT_WIN32("WriteFile", FALSE);
  auto obj = wincompat::LookupHandle(hFile);
  if (!obj) return FALSE;
  return obj->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
}

}  // extern "C"
