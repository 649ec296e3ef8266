// Threads, memory counters and minidumps of another process (a forked child with extra threads).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbghelp.h"
#include "psapi.h"
#include "tlhelp32.h"
#include "windows.h"
#include "wincompat/testing.h"

namespace {

// Made before the fork, so parent and child share it. Nothing writes to it, and the child keeps
// its own copy of the write end, so its reads see neither data nor end of file. Being global, it
// serves one live Child at a time.
int g_gate[2];
// Set before the fork, so the child has the same value at the same address.
volatile uint64_t g_value = 0x1122334455667788ull;

// Retries when read fails, for example when a signal interrupts it. It would return on a byte or
// on end of file.
void* Blocked(void*) {
  char c;
  while (read(g_gate[0], &c, 1) < 0) {
  }
  return nullptr;
}

// A child with `extra` more threads, all blocked on a pipe, until the test ends it.
struct Child {
  pid_t pid = 0;
  explicit Child(int extra) {
    EXPECT_EQ(pipe(g_gate), 0);
    pid = fork();
    if (pid == 0) {
      for (int i = 0; i < extra; ++i) {
        pthread_t t;
        pthread_create(&t, nullptr, &Blocked, nullptr);
      }
      // The child's first thread blocks too, which makes `extra` + 1 threads in all. The child
      // must not return from this constructor, or it would run the test body a second time.
      Blocked(nullptr);
      _exit(0);
    }
    // fork returns before the child has made its threads, so the parent polls the snapshot until
    // they are listed. After 30 seconds it goes on regardless, and the tests' own size checks
    // report the shortage.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Tasks() < (size_t)extra + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL needs no cooperation from the blocked threads. waitpid then reaps the child so that no
  // zombie is left.
  ~Child() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(g_gate[0]);
    close(g_gate[1]);
  }
  // Counts distinct ids, and expects nothing of the snapshot because it is polled while the child
  // is still starting threads.
  size_t Tasks() const {
    std::set<DWORD> ids;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, (DWORD)pid);
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(s, &e); ok; ok = Thread32Next(s, &e))
      if (e.th32OwnerProcessID == (DWORD)pid) ids.insert(e.th32ThreadID);
    CloseHandle(s);
    return ids.size();
  }
  // Keeps the snapshot's order, which the tests rely on when they take ids[0] as the first thread
  // and ids[1] as an extra one.
  std::vector<DWORD> Threads() const {
    std::vector<DWORD> ids;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, (DWORD)pid);
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    // The call writes the size it filled back into dwSize, so the full size is restored before
    // each next call.
    for (BOOL ok = Thread32First(s, &e); ok; e.dwSize = sizeof e, ok = Thread32Next(s, &e)) {
      EXPECT_EQ(e.dwSize, 28u);
      if (e.th32OwnerProcessID == (DWORD)pid) ids.push_back(e.th32ThreadID);
    }
    // Tells the normal end of the list from an error. It is read before CloseHandle, which could
    // change the last error.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    CloseHandle(s);
    return ids;
  }
};

TEST(RemoteThreads, SnapshotListsTheProcessThreadsFirstThreadFirst) {
  Child child(2);
  std::vector<DWORD> ids = child.Threads();
  ASSERT_EQ(ids.size(), 3u);
  // On Linux a process's first thread has the process id as its thread id.
  EXPECT_EQ(ids[0], (DWORD)child.pid);
  // The own process's threads are listed too, whatever id the snapshot was asked for.
  HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, (DWORD)child.pid);
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  bool own = false;
  for (BOOL ok = Thread32First(s, &e); ok; ok = Thread32Next(s, &e)) own |= e.th32OwnerProcessID == GetCurrentProcessId();
  EXPECT_TRUE(own);
  // A short entry gets what fits and says how much that was.
  e.dwSize = 16;
  ASSERT_TRUE(Thread32First(s, &e));
  EXPECT_EQ(e.dwSize, 16u);
  e.dwSize = 8;
  EXPECT_FALSE(Thread32Next(s, &e));
  CloseHandle(s);
}

TEST(RemoteThreads, SuspendCountsAndContextOfAnotherProcessThread) {
  Child child(1);
  std::vector<DWORD> ids = child.Threads();
  ASSERT_EQ(ids.size(), 2u);
  HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, ids[1]);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(GetThreadId(t), ids[1]);
  // Suspend and resume both return the count from before the call: 0 and 1 going up, then 2 and 1
  // coming down. The last resume finds 0, a thread already running.
  EXPECT_EQ(SuspendThread(t), 0u);
  EXPECT_EQ(SuspendThread(t), 1u);
  CONTEXT c{};
  c.ContextFlags = CONTEXT_FULL;
  ASSERT_TRUE(GetThreadContext(t, &c));
  EXPECT_NE(c.Rip, 0u);
  EXPECT_NE(c.Rsp, 0u);
  EXPECT_EQ(c.Rsp % 8, 0u);
  EXPECT_EQ(ResumeThread(t), 2u);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(ResumeThread(t), 0u);
  // A running thread's context is read by holding it for the moment of the read.
  CONTEXT again{};
  again.ContextFlags = CONTEXT_CONTROL;
  EXPECT_TRUE(GetThreadContext(t, &again));
  EXPECT_NE(again.Rip, 0u);
  CloseHandle(t);

  EXPECT_EQ(OpenThread(THREAD_GET_CONTEXT, FALSE, 0), nullptr);
  HANDLE own = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId());
  ASSERT_NE(own, nullptr);
  // Suspending the calling thread is refused; if it worked, the test would stop here with nobody
  // to resume it.
  EXPECT_EQ(SuspendThread(own), (DWORD)-1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(own);
}

TEST(RemoteThreads, MemoryCountersExecutablePathAndMemory) {
  Child child(0);
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)child.pid);
  ASSERT_NE(p, nullptr);
  PROCESS_MEMORY_COUNTERS_EX m{};
  ASSERT_TRUE(GetProcessMemoryInfo(p, (PPROCESS_MEMORY_COUNTERS)&m, sizeof m));
  // Two 4-byte fields and nine 8-byte ones: 8 + 72 = 80. The struct started zeroed, so the call
  // itself filled in cb.
  EXPECT_EQ(m.cb, 80u);
  EXPECT_GT(m.PrivateUsage, 0u);
  EXPECT_GT(m.WorkingSetSize, 0u);
  EXPECT_FALSE(GetProcessMemoryInfo(p, (PPROCESS_MEMORY_COUNTERS)&m, 16));

  WCHAR path[2048];
  DWORD n = GetModuleFileNameExW(p, nullptr, path, 2048);
  char self[4096];
  // The child was forked without an exec, so it runs the same executable as this process. readlink
  // adds no terminator, so k is the length.
  ssize_t k = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0u);
  ASSERT_EQ(n, (DWORD)k);
  for (DWORD i = 0; i < n; ++i) EXPECT_EQ(path[i], (WCHAR)self[i]);
  WCHAR small[4];
  // A short buffer gets three characters and a terminator, and the return value is the buffer's
  // size.
  EXPECT_EQ(GetModuleFileNameExW(p, nullptr, small, 4), 4u);
  EXPECT_EQ(small[3], 0);

  uint64_t value = 0;
  SIZE_T got = 0;
  EXPECT_TRUE(ReadProcessMemory(p, (LPCVOID)&g_value, &value, sizeof value, &got));
  EXPECT_EQ(value, 0x1122334455667788ull);
  CloseHandle(p);
}

// Reads what the dump's directory says, with the layouts of the format.
struct DumpView {
  std::string bytes;
  template <typename T>
  T At(size_t offset) const {
    // Copying avoids unaligned reads. An offset past the end gives a zeroed value, so a truncated
    // dump fails the expectations rather than being read out of bounds.
    T v{};
    if (offset + sizeof v <= bytes.size()) memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  // Offset and size of the stream of that type, or {0, 0}.
  std::pair<uint32_t, uint32_t> Stream(uint32_t type) const {
    // The header has the stream count at 8 and the directory's offset at 12. Entries are 12 bytes:
    // type, size, offset. With the directory at 32, entry 1 has its type at 44, size at 48 and
    // offset at 52.
    uint32_t count = At<uint32_t>(8), dir = At<uint32_t>(12);
    for (uint32_t i = 0; i < count; ++i)
      if (At<uint32_t>(dir + i * 12) == type) return {At<uint32_t>(dir + i * 12 + 8), At<uint32_t>(dir + i * 12 + 4)};
    return {0, 0};
  }
};

TEST(RemoteThreads, MinidumpHoldsThreadsModulesExceptionAndStacks) {
  Child child(2);
  std::vector<DWORD> ids = child.Threads();
  ASSERT_EQ(ids.size(), 3u);
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)child.pid);
  std::string file = ::testing::TempDir() + "/remote.dmp";
  std::u16string wide(file.begin(), file.end());
  HANDLE f = CreateFileW((LPCWSTR)wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000005u;
  record.ExceptionAddress = (PVOID)0x1234;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_FULL;
  context.Rip = 0x1234;
  EXCEPTION_POINTERS pointers{&record, &context};
  // FALSE says that the exception pointers are addresses in this process, not in the child.
  MINIDUMP_EXCEPTION_INFORMATION info{ids[1], &pointers, FALSE};
  ASSERT_TRUE(MiniDumpWriteDump(p, (DWORD)child.pid, f, MiniDumpNormal, &info, nullptr, nullptr));
  CloseHandle(f);

  DumpView d;
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  d.bytes = s.str();
  EXPECT_EQ(d.bytes.substr(0, 4), "MDMP");
  // Only the low 16 bits are the format's version; the high half is up to the writer.
  EXPECT_EQ(d.At<uint32_t>(4) & 0xFFFF, 0xA793u);

  auto threads = d.Stream(3);
  ASSERT_NE(threads.first, 0u);
  ASSERT_EQ(d.At<uint32_t>(threads.first), 3u);
  std::set<DWORD> dumped;
  for (uint32_t i = 0; i < 3; ++i) {
    // A 4-byte count comes before the 48-byte entries, so entry 2 starts at 4 + 96 = 100. In an
    // entry, the stack's start address is at 24 and its size at 32; the context's size is at 40
    // and its offset at 44.
    size_t t = threads.first + 4 + i * 48;
    dumped.insert(d.At<uint32_t>(t));
    EXPECT_GT(d.At<uint32_t>(t + 32), 0u) << "stack bytes";
    EXPECT_EQ(d.At<uint32_t>(t + 40), 1232u);
    CONTEXT c = d.At<CONTEXT>(d.At<uint32_t>(t + 44));
    EXPECT_NE(c.Rip, 0u);
    EXPECT_GE(c.Rsp + 128, d.At<uint64_t>(t + 24)) << "the stack starts below the stack pointer";
  }
  EXPECT_EQ(dumped, std::set<DWORD>(ids.begin(), ids.end()));

  auto exception = d.Stream(6);
  ASSERT_NE(exception.first, 0u);
  EXPECT_EQ(d.At<uint32_t>(exception.first), ids[1]);
  EXPECT_EQ(d.At<uint32_t>(exception.first + 8), 0xC0000005u);
  EXPECT_EQ(d.At<uint64_t>(exception.first + 24), 0x1234u);
  // The context is the one passed in, with its made-up Rip, not the registers of the blocked
  // thread.
  EXPECT_EQ(d.At<CONTEXT>(d.At<uint32_t>(exception.first + 164)).Rip, 0x1234u);

  // The test program is a module, with its build id as its CodeView record.
  auto modules = d.Stream(4);
  uint32_t count = d.At<uint32_t>(modules.first);
  char self[4096];
  ssize_t k = readlink("/proc/self/exe", self, sizeof self);
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Module entries are 108 bytes after the count: image size at 8, name offset at 20, CodeView
    // offset at 80. The name is prefixed by its length in bytes, hence the halving for UTF-16
    // units.
    size_t m = modules.first + 4 + i * 108;
    uint32_t name = d.At<uint32_t>(m + 20);
    uint32_t length = d.At<uint32_t>(name);
    std::string text;
    for (uint32_t j = 0; j < length / 2; ++j) text += (char)d.At<uint16_t>(name + 4 + j * 2);
    if (text != std::string(self, (size_t)k)) continue;
    found = true;
    EXPECT_GT(d.At<uint32_t>(m + 8), 0u);
    EXPECT_EQ(d.bytes.substr(d.At<uint32_t>(m + 80), 4), "RSDS");
  }
  EXPECT_TRUE(found);
  // The memory list has one range for each of the three stacks.
  EXPECT_EQ(d.At<uint32_t>(d.Stream(5).first), 3u);
  EXPECT_EQ(d.At<uint16_t>(d.Stream(7).first), 9u);  // AMD64

  // Failures: injected, and a process that is gone.
  wincompat::testing::FailCall("MiniDumpWriteDump", 1, ERROR_PARTIAL_COPY);
  f = CreateFileW((LPCWSTR)wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_FALSE(MiniDumpWriteDump(p, (DWORD)child.pid, f, MiniDumpNormal, &info, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PARTIAL_COPY);
  kill(child.pid, SIGKILL);
  // Reaping matters: until then the killed child would remain as a zombie that still holds its
  // pid.
  waitpid(child.pid, nullptr, 0);
  EXPECT_FALSE(MiniDumpWriteDump(p, (DWORD)child.pid, f, MiniDumpNormal, &info, nullptr, nullptr));
  // The real failure gives the HRESULT form, 0x8007012B for error 299, while the injected one
  // above gave the plain code.
  EXPECT_EQ(GetLastError(), (DWORD)HRESULT_FROM_WIN32(ERROR_PARTIAL_COPY));
  CloseHandle(f);
  CloseHandle(p);
}

TEST(RemoteThreads, CopyFileExFailsIfTheTargetExists) {
  std::string dir = ::testing::TempDir();
  // The temporary stream is destroyed at the end of the statement, so the text is on file before
  // the copy.
  std::ofstream(dir + "/copy_a.txt") << "a";
  std::u16string a(dir.begin(), dir.end()), b = a;
  a += u"/copy_a.txt";
  b += u"/copy_b.txt";
  // Removes what an earlier run may have left, which would make the first copy fail. The result is
  // ignored because the file may not exist.
  DeleteFileW((LPCWSTR)b.c_str());
  EXPECT_TRUE(CopyFileExW((LPCWSTR)a.c_str(), (LPCWSTR)b.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS));
  EXPECT_FALSE(CopyFileExW((LPCWSTR)a.c_str(), (LPCWSTR)b.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  EXPECT_TRUE(CopyFileExW((LPCWSTR)a.c_str(), (LPCWSTR)b.c_str(), nullptr, nullptr, nullptr, 0));
}

}  // namespace
