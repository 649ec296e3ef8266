/*
 * Checks the thread functions: creation, suspension, exit codes, ids, APCs, sleeping and ending
 * the process. Several tests start a small thread routine and watch it from outside through its
 * handle, its exit code and atomics that it writes. A routine that waits on an event lets the test
 * decide when the thread may finish. Objects passed to a thread live on the test's stack, so the
 * test waits for the handle before they go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

using namespace std::chrono_literals;

// The event is manual-reset and starts unset, so once opened the gate stays open, even for a
// thread that arrives later.
struct Gate {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> seenId{0};
  std::atomic<bool> ran{false};
  ~Gate() { CloseHandle(go); }
};

DWORD WINAPI WaitForGate(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  // Stored before `ran`, so whoever sees `ran` true also sees the id.
  g->seenId = GetCurrentThreadId();
  g->ran = true;
  WaitForSingleObject(g->go, INFINITE);
  return 42;
}

TEST(Threads, HandleSignalledAtExitWithExitCode) {
  Gate gate;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, &WaitForGate, &gate, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // The thread cannot have ended yet, because the gate is still closed.
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(gate.seenId.load(), id);
  EXPECT_TRUE(CloseHandle(t));
  // A value that is no open handle here; the later tests use it in the same way.
  EXPECT_EQ(GetThreadId((HANDLE)(uintptr_t)0x7FF0), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(Threads, SuspendedUntilResumed) {
  Gate gate;
  // The gate is opened first, so suspension is the only thing that can hold the thread back.
  SetEvent(gate.go);
  HANDLE t = CreateThread(nullptr, 64 * 1024, &WaitForGate, &gate, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(gate.ran.load());
  // Returns the earlier suspend count: 1 from CREATE_SUSPENDED. After the thread has ended, the
  // call below returns 0.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(gate.ran.load());
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);
}

// The destructor runs when the owning thread exits. The null check covers a thread that touched
// its copy without setting the flag.
struct ExitFlag {
  std::atomic<bool>* flag = nullptr;
  ~ExitFlag() {
    if (flag) *flag = true;
  }
};
std::atomic<bool> g_threadLocalGone{false};
thread_local ExitFlag t_exitFlag;

DWORD WINAPI UsesThreadLocal(LPVOID) {
  t_exitFlag.flag = &g_threadLocalGone;
  return 0;
}

TEST(Threads, HandleSignalledOnlyAfterThreadExitWork) {
  // Product code closes per-thread resources from thread-exit destructors and expects them done
  // once the thread's handle is signalled.
  HANDLE t = CreateThread(nullptr, 0, &UsesThreadLocal, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  // Read right after the wait, so it holds only if the destructor ran before the handle was
  // signalled.
  EXPECT_TRUE(g_threadLocalGone.load());
  CloseHandle(t);
}

TEST(Threads, IdsAndPseudoHandles) {
  DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  EXPECT_EQ(GetThreadId(GetCurrentThread()), mine);
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));  // pseudo handles close as a no-op
  EXPECT_EQ(GetCurrentThread(), (HANDLE)(intptr_t)-2);
  EXPECT_EQ(GetCurrentProcess(), (HANDLE)(intptr_t)-1);
  EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
  std::set<DWORD> ids{mine};
  // A std::thread gets an id of its own too, and the pseudo handle refers to whichever thread uses
  // it. join makes it correct to read the set afterwards.
  std::thread([&] {
    ids.insert(GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
  }).join();
  EXPECT_EQ(ids.size(), 2u);
}

std::atomic<DWORD> g_apcThread{0};
// Stores 0 for other data, so a matching id also proves that the argument arrived.
void CALLBACK RecordApc(ULONG_PTR data) { g_apcThread = (DWORD)data == 7 ? GetCurrentThreadId() : 0; }

// The sleep has no timeout, so the APC is what ends it, and its result becomes the exit code.
DWORD WINAPI SleepAlertably(LPVOID) { return SleepEx(INFINITE, TRUE); }

TEST(Threads, ApcsRunInAlertableWaitsOnly) {
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, &SleepAlertably, nullptr, 0, &id);
  EXPECT_NE(QueueUserAPC(&RecordApc, t, 7), 0u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcThread.load(), id);
  CloseHandle(t);

  // On this thread: a queued APC waits for an alertable wait, and a non-alertable one ignores it.
  g_apcThread = 0;
  HANDLE self = nullptr;
  // Turns the pseudo handle into a real handle to this thread.
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE, DUPLICATE_SAME_ACCESS);
  ASSERT_NE(self, nullptr);
  QueueUserAPC(&RecordApc, self, 7);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 5), WAIT_TIMEOUT);
  SleepEx(1, FALSE);
  EXPECT_EQ(g_apcThread.load(), 0u);
  // The event is never set, so the queued APC must end this wait. The SleepEx below then returns 0
  // because the queue is empty.
  EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcThread.load(), GetCurrentThreadId());
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  CloseHandle(e);
  CloseHandle(self);
}

TEST(Threads, SleepAndSwitch) {
  auto start = std::chrono::steady_clock::now();
  Sleep(15);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  EXPECT_EQ(SleepEx(5, TRUE), 0u);
  Sleep(0);
  EXPECT_TRUE(SwitchToThread());
}

TEST(Threads, CreateFailures) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  wincompat::testing::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateThread(nullptr, 0, &UsesThreadLocal, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ResumeThread((HANDLE)(uintptr_t)0x7FF0), (DWORD)-1);
}

TEST(Process, ExitAndTerminateEndTheProcessWithTheirCode) {
  // EXPECT_EXIT runs the statement in a child process, so the test program survives.
  EXPECT_EXIT(ExitProcess(3), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(TerminateProcess(GetCurrentProcess(), 4), ::testing::ExitedWithCode(4), "");
  EXPECT_FALSE(TerminateProcess((HANDLE)(uintptr_t)0x7FF0, 1));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

}  // namespace
