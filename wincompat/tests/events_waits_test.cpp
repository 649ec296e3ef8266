/*
 * Checks event objects and the wait calls on them: reset kinds, names shared between processes,
 * waits on several handles, bad arguments and injected failures. Most single-threaded checks wait
 * with a zero timeout, which reads an event's state at once but also consumes an auto-reset
 * signal, so the order of the checks matters. Tests across processes fork a child that reports
 * through its exit status, because expectations failing there would not reach the parent. Event
 * names carry the process ID to keep concurrent runs apart.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds (only ever waits on success paths).
template <typename F>
bool Eventually(F done) {
  // Each round sleeps for at least a millisecond, so five seconds is a lower bound on giving up.
  // The call after the loop covers a change during the last sleep.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Tests build the name before forking, so a child shares its parent's name even though its own
// process ID differs. The widening suits ASCII bases only.
std::u16string UniqueName(const char* base) {
  std::string s = std::string(base) + "_" + std::to_string(getpid());
  return std::u16string(s.begin(), s.end());
}

TEST(Events, ManualAndAutoResetWithInitialState) {
  // The second argument selects manual reset and the third the initial state, so both events start
  // signalled and differ only in kind.
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE autoReset = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(autoReset, nullptr);
  // A manual-reset event stays signalled through waits; an auto-reset one is consumed by one.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  // CreateEventExW takes the same two choices as flag bits. Passing the second wait below shows
  // that the manual-reset bit was honoured.
  HANDLE flags = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS);
  EXPECT_EQ(WaitForSingleObject(flags, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(flags, 0), WAIT_OBJECT_0);
  for (HANDLE h : {manual, autoReset, flags}) EXPECT_TRUE(CloseHandle(h));
  // The count covers a kind of object rather than particular handles, so an event still open
  // elsewhere in the process would show up here too.
  EXPECT_EQ(wincompat::testing::LiveObjects("event"), 0);
}

TEST(Events, AutoResetWakesExactlyOneWaiterPerSignal) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
      ++woken;
    });
  // Signals go out one at a time because an auto-reset event holds at most one: two SetEvent calls
  // with no wait between them would release a single thread.
  for (int signals = 1; signals <= 3; ++signals) {
    SetEvent(e);
    ASSERT_TRUE(Eventually([&] { return woken.load() >= signals; }));
    std::this_thread::sleep_for(20ms);  // a second waiter would have run by now
    EXPECT_EQ(woken.load(), signals);
  }
  for (auto& t : waiters) t.join();
  // Three signals met three waiters, so nothing may be left over.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Events, ManualResetReleasesEveryWaiter) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  // Some threads may not be waiting yet when this runs. They still get through, because a
  // manual-reset event stays signalled until it is reset.
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  CloseHandle(e);
}

TEST(Events, NamedCreateOpenAndKinds) {
  std::u16string name = UniqueName("TembrixTestEvent");
  // Plants a stale error, so the ERROR_SUCCESS below proves that creating a new named event sets
  // the last error itself.
  SetLastError(1234);
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, (LPCWSTR)name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  // A second create yields the same event (its own flags are ignored) and says it existed.
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, (LPCWSTR)name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // Two handles to one event: each has its own value and must be closed separately.
  EXPECT_NE(a, b);
  // The second create asked for a signalled event, so a timeout here shows that its initial state
  // was ignored.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  HANDLE c = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (LPCWSTR)name.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(SetEvent(c));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual reset, from the first create

  // The "Local\" namespace names the same object.
  std::u16string local = u"Local\\" + name;
  HANDLE d = OpenEventW(SYNCHRONIZE, FALSE, (LPCWSTR)local.c_str());
  EXPECT_NE(d, nullptr);
  // All four handles must be closed before the next check, since any one of them would keep the
  // name alive.
  for (HANDLE h : {a, b, c, d}) CloseHandle(h);
  // The name goes away with its last handle.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, (LPCWSTR)name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "TembrixNoSuchEvent"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // A backslash is allowed only after a namespace prefix such as Local, so this name is refused as
  // a bad path.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"bad\\name"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

// Runs `child` in a forked process and returns its exit status (the child's checks report
// through it: 0 is success).
template <typename F>
int InChild(F child) {
  pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the stream buffers copied
  // from the parent, and keeps it from going on into the remaining tests.
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status; 100 stands for that and cannot be mistaken for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Three events order the two processes. The child creates the reply event and then signals
// `ready`; the parent opens the reply and then signals `done`; only then may the child close the
// reply and leave. Exit codes 1 to 5 tell which of the child's steps failed.
TEST(Events, NamedEventSharedWithAnotherProcess) {
  std::string n = "OvrixCrashHandler_" + std::to_string(getpid());
  std::u16string name(n.begin(), n.end());
  // Created before the fork, so the child's open by name cannot come too early.
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, (LPCWSTR)name.c_str());
  ASSERT_NE(ready, nullptr);
  std::u16string replyName = name + u"_reply";

  pid_t pid = fork();
  if (pid == 0) {
    // The other process: opens the event by name, creates one of its own, signals both.
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, (LPCWSTR)name.c_str());
    if (!e) _exit(1);
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, (LPCWSTR)name.c_str());
    if (!again || GetLastError() != ERROR_ALREADY_EXISTS) _exit(2);
    HANDLE reply = CreateEventW(nullptr, TRUE, FALSE, (LPCWSTR)replyName.c_str());
    if (!reply || GetLastError() != ERROR_SUCCESS) _exit(3);
    if (!SetEvent(e)) _exit(4);
    // Keeps the reply event alive until the parent has seen it.
    HANDLE done = nullptr;
    // The parent creates this event only after the fork, so the child may look for it too soon and
    // has to retry.
    for (int i = 0; i < 5000 && !done; ++i) {
      std::u16string doneName = name + u"_done";
      done = OpenEventW(SYNCHRONIZE, FALSE, (LPCWSTR)doneName.c_str());
      if (!done) usleep(1000);
    }
    if (!done || WaitForSingleObject(done, 5000) != WAIT_OBJECT_0) _exit(5);
    CloseHandle(reply);
    _exit(0);
  }
  std::u16string doneName = name + u"_done";
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, (LPCWSTR)doneName.c_str());
  EXPECT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);  // auto reset: consumed by the wait
  HANDLE reply = nullptr;
  // The lambda keeps the opened handle in `reply`, and polling stops at the first success, so only
  // one handle is opened.
  ASSERT_TRUE(Eventually([&] { return (reply = OpenEventW(SYNCHRONIZE, FALSE, (LPCWSTR)replyName.c_str())) != nullptr; }));
  // Must follow the open above: once released, the child closes its reply handle, and the name
  // would go with it.
  SetEvent(done);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CloseHandle(reply);
  CloseHandle(done);
  CloseHandle(ready);
}

TEST(Events, NamedEventLeftByAnEndedProcessIsGone) {
  std::u16string name = UniqueName("TembrixOrphanEvent");
  // The child creates the event and ends without closing it, as a crashed process does.
  EXPECT_EQ(InChild([&] { return CreateEventW(nullptr, TRUE, TRUE, (LPCWSTR)name.c_str()) ? 0 : 1; }), 0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, (LPCWSTR)name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Leaves a second orphan, this time signalled, for the create below to meet directly. The new
  // event asks for the unsignalled state, so inheriting the old one would make the final wait
  // succeed.
  EXPECT_EQ(InChild([&] { return CreateEventW(nullptr, TRUE, TRUE, (LPCWSTR)name.c_str()) ? 0 : 1; }), 0);
  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, (LPCWSTR)name.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);  // its own initial state, not the stale one
  CloseHandle(fresh);
}

bool NameInSharedMemory(const std::u16string& name) {
  // For user 1000 and the name Demo_42 the path is /dev/shm/winc-1000-Demo_42. The check is for
  // existence alone, so it opens no event and cannot keep one alive.
  std::string path = "/dev/shm/winc-" + std::to_string(getuid()) + "-" + std::string(name.begin(), name.end());
  return access(path.c_str(), F_OK) == 0;
}

TEST(Events, NamesOfEndedProcessesAreCleanedUp) {
  // A process that ends through ExitProcess gives its names up, as Windows closes its handles.
  std::u16string exited = UniqueName("TembrixExitedEvent");
  EXPECT_EQ(InChild([&] {
              if (!CreateEventW(nullptr, TRUE, FALSE, (LPCWSTR)exited.c_str())) return 1;
              // ExitProcess does not return, so the child's status comes from here and the _exit
              // in InChild is never reached.
              ExitProcess(0);
            }),
            0);
  EXPECT_FALSE(NameInSharedMemory(exited));
  // One that crashed leaves its name behind until a process starts using names (any process:
  // another one running beside this test may sweep it first).
  std::u16string crashed = UniqueName("TembrixCrashedEvent");
  EXPECT_EQ(InChild([&] { return CreateEventW(nullptr, TRUE, FALSE, (LPCWSTR)crashed.c_str()) ? 0 : 1; }), 0);
  std::u16string mine = UniqueName("TembrixOwnEvent");
  // Creating a name is what makes this process sweep up leftovers. The sweep has to remove the
  // crashed child's name yet spare this one, whose owner is still running.
  HANDLE own = CreateEventW(nullptr, TRUE, FALSE, (LPCWSTR)mine.c_str());
  EXPECT_FALSE(NameInSharedMemory(crashed));
  EXPECT_TRUE(NameInSharedMemory(mine));
  CloseHandle(own);
  EXPECT_FALSE(NameInSharedMemory(mine));
}

TEST(Waits, WaitAnyReportsLowestSignalledAndConsumesOnlyIt) {
  HANDLE e[3] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, FALSE, TRUE, nullptr),
                 CreateEventW(nullptr, FALSE, TRUE, nullptr)};
  // Events 1 and 2 start signalled. The first wait reports and consumes 1, the second finds 2
  // still set, and the third finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[0]);
  SetEvent(e[2]);
  // Event 0 wins over event 2 by its lower index. The wait is alertable, but with no callback
  // queued that changes nothing.
  EXPECT_EQ(WaitForMultipleObjectsEx(3, e, FALSE, 0, TRUE), WAIT_OBJECT_0);
  for (HANDLE h : e) CloseHandle(h);
}

TEST(Waits, WaitAllNeedsEveryObjectAndConsumesNoneUntilThen) {
  HANDLE e[2] = {CreateEventW(nullptr, FALSE, TRUE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);  // still signalled after the failed wait-all
  // The single wait above consumed this signal, so it is set again before the wait for both.
  SetEvent(e[0]);
  // The delay makes it likely that the main thread is already blocked with only one of its two
  // events signalled.
  std::thread setter([&] {
    std::this_thread::sleep_for(5ms);
    SetEvent(e[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_TIMEOUT);  // both consumed
  // A wait for all objects refuses an array that holds the same handle twice.
  HANDLE twice[2] = {e[0], e[0]};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  for (HANDLE h : e) CloseHandle(h);
}

TEST(Waits, FailuresAndTimeouts) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Bad {
    const char* name;
    HANDLE handle;
  } bad[] = {{"null", nullptr}, {"never issued", (HANDLE)(uintptr_t)0x7FF0}, {"closed", CreateEventW(nullptr, TRUE, FALSE, nullptr)}};
  // Leaves a value that was once a real handle, so the table covers null, never issued and stale
  // handles.
  CloseHandle(bad[2].handle);
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(b.handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The valid handle comes first and is unsignalled. One bad entry must fail the whole call
    // rather than let it time out.
    HANDLE pair[2] = {e, b.handle};
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(WaitForMultipleObjects(0, &e, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // One handle above the limit of 64. The repeated handle is not the cause of the failure, since
  // this is not a wait for all.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
  EXPECT_EQ(WaitForMultipleObjects((DWORD)many.size(), many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);  // never early
  CloseHandle(e);
}

TEST(Waits, InjectedFailuresOfTheWaitCalls) {
  // Manual reset and signalled from the start, so the infinite waits below cannot block and any
  // result but WAIT_OBJECT_0 comes from the injection.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  wincompat::testing::FailCall("WaitForSingleObjectEx", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // The ":alerted" form makes the call end as if a callback had run, not as a failure. It applies
  // to one call, as the normal result of the next wait shows.
  wincompat::testing::FailCall("WaitForSingleObjectEx:alerted", 1, 0);
  EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_OBJECT_0);
  wincompat::testing::FailCall("SleepEx:alerted", 1, 0);
  EXPECT_EQ(SleepEx(1, TRUE), WAIT_IO_COMPLETION);
  // With the injection used up, SleepEx returns 0, its result when the interval simply passes.
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  CloseHandle(e);
}

}  // namespace
