/*
 * Exercises pipes, the cancellation of a blocked read, the standard handles and the lookup of a
 * function by module name. The cancellation test shares one BlockedRead with a worker thread,
 * which stores the outcome of its read there; the test looks at that outcome after waiting for the
 * thread to end. Other pipe tests close one end on purpose to see which error the other end
 * reports.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "windows.h"

namespace {

using namespace std::chrono_literals;

TEST(Pipes, ReadsWhatWasWrittenAndBreaksWhenTheWriterCloses) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  char buf[8] = {};
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  CloseHandle(w);
  // The three bytes are already consumed, so this read meets the closed end. It fails, where a
  // POSIX read would succeed with a count of zero.
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
  EXPECT_EQ(n, 0u);
  CloseHandle(r);
}

TEST(Pipes, WriteWithoutReaderFailsWithNoData) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
  CloseHandle(w);
}

struct BlockedRead {
  HANDLE pipe;
  std::atomic<bool> started{false};
  // Starts as TRUE so that the check for FALSE passes only if the read really failed.
  BOOL result = TRUE;
  DWORD error = 0;
};

DWORD WINAPI ReadOnce(LPVOID p) {
  auto* b = static_cast<BlockedRead*>(p);
  char c;
  DWORD n = 0;
  b->started = true;
  b->result = ReadFile(b->pipe, &c, 1, &n, nullptr);
  // The last error belongs to the calling thread, so the worker has to save it here for the test
  // to see.
  b->error = GetLastError();
  return 0;
}

TEST(Pipes, CancelSynchronousIoEndsABlockedRead) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  BlockedRead b;
  b.pipe = r;
  HANDLE t = CreateThread(nullptr, 0, &ReadOnce, &b, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Retried until the thread is inside its read, as the reader's owner does.
  while (!CancelSynchronousIo(t)) {
    // Not found means the thread has no read to cancel yet, so trying again makes sense; another
    // error ends the test.
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(b.result);
  EXPECT_EQ(b.error, (DWORD)ERROR_OPERATION_ABORTED);
  // Nothing left to cancel once the thread ended.
  EXPECT_FALSE(CancelSynchronousIo(t));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
  // The cancellation does not leak into the next read of the thread that made it.
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "z", 1, &n, nullptr));
  char c = 0;
  EXPECT_TRUE(ReadFile(r, &c, 1, &n, nullptr));
  EXPECT_EQ(c, 'z');
  CloseHandle(t);
  CloseHandle(r);
  CloseHandle(w);
}

TEST(StdHandles, AreTheProcessStreamsAndNullWhenAStreamIsMissing) {
  // The duplicate keeps the real input stream open while descriptor 0 is closed, so that dup2 can
  // put it back.
  int saved = dup(0);
  close(0);
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), nullptr);
  dup2(saved, 0);
  close(saved);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
  // An unknown stream number gives INVALID_HANDLE_VALUE, while a missing stream gives null, so the
  // two failures can be told apart.
  EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);

  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_TRUE(SetStdHandle(STD_INPUT_HANDLE, r));
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), r);
  CloseHandle(r);
  CloseHandle(w);
}

}  // namespace

namespace {
// Programs look the cancellation up by name in the system module.
TEST(Pipes, CancelSynchronousIoIsFoundInKernel32) {
  // Neither letter case nor a leading directory may change which function is found.
  for (const char* name : {"Kernel32.dll", "kernel32.dll", "C:\\Windows\\System32\\KERNEL32.DLL"}) {
    HMODULE k = LoadLibraryA(name);
    ASSERT_NE(k, nullptr) << name;
    EXPECT_EQ((void*)GetProcAddress(k, "CancelSynchronousIo"), (void*)&CancelSynchronousIo);
    EXPECT_EQ(GetModuleHandleA(name), k);
    FreeLibrary(k);
  }
  EXPECT_EQ(LoadLibraryA("NoSuchModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}
}  // namespace
