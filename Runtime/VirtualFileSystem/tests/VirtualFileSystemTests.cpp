/*
 * Tests how entries get their path and handler, what happens to paths that are too long, what
 * assignment carries over, and how the semaphore and the reader lock count. The entry cases go
 * through the process-wide file system, where the Windows handler serves the paths. The semaphore
 * and lock cases use objects of their own and compare the raw counters after each step.
 */
#include <string>
#include <thread>

#include "Runtime/VirtualFileSystem/tests/SandboxFixture.h"

namespace wt = wincompat::testing;

namespace {

typedef SandboxTest VirtualFileSystemTest;

TEST_F(VirtualFileSystemTest, SetPathNormalisesAndBinds) {
  const struct {
    const char* in;
    const char* stored;
  } cases[] = {{"C:\\a\\b", "C:/a/b"},
               {"\\\\srv\\share\\dir", "\\\\srv\\share/dir"},
               {"\\\\srv", "\\\\srv"},
               {"rel\\x", "rel/x"},
               {"C:/already/slashed", "C:/already/slashed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    FileEntry e = Entry(c.in);
    EXPECT_STREQ(e.path, c.stored);
    EXPECT_EQ(e.handler, GetVirtualFileSystem().GetLocalHandler());
    EXPECT_EQ(e.osHandle, nullptr);
    EXPECT_EQ(e.errorCode, 0u);
  }
  EXPECT_EQ(GetVirtualFileSystem().FindHandler("anything"), GetVirtualFileSystem().GetLocalHandler());
  EXPECT_STREQ(Handler().Name(), "Local");
  EXPECT_STREQ(GetVirtualFileSystem().ResolvePath("C:/x").c_str(), "C:/x");
  EXPECT_STREQ(GetVirtualFileSystem().ResolvePath("logs").c_str(), "logs");
  EXPECT_STREQ(GetVirtualFileSystem().ResolvePath("/rooted").c_str(), "/rooted");
}

// A path that does not fit the entry must not be cut to another path: every operation fails.
TEST_F(VirtualFileSystemTest, OverLongPathsMakeTheEntryUnusable) {
  // These 1039 characters still fit; the five added below take the path over the limit of
  // kFileEntryPathSize - 1.
  const std::string fits = "C:/" + std::string(1036, 'f');
  EXPECT_FALSE(Entry(fits).pathTooLong);
  FileEntry e = Entry(fits + "/more");
  EXPECT_TRUE(e.pathTooLong);
  EXPECT_STREQ(e.path, "");
  LocalFileHandler& h = *e.handler;
  FileInfo info;
  // The braced list runs the calls from left to right on the same entry, so the error values
  // checked after the loop are those left after the last call.
  const struct {
    const char* name;
    bool result;
  } operations[] = {
      {"Open", h.Open(e, 1)},           {"Exists", h.Exists(e)},         {"CreateFolder", h.CreateFolder(e)},
      {"Delete", h.Delete(e, true)},    {"IsDirectory", h.IsDirectory(e)}, {"GetInfo", h.GetInfo(e, info, 0x100) != 0},
      {"WriteAtomically", h.WriteAtomically(e, "x", 1)}, {"CreateNewFile", h.CreateNewFile(e)},
      {"MoveToRecycleBin", h.MoveToRecycleBin(e)},
  };
  for (const auto& o : operations) EXPECT_FALSE(o.result) << o.name;
  EXPECT_EQ(e.errorCode, (uint32_t)kFileErrorOther);
  EXPECT_EQ(h.LastError(), (uint32_t)ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(Handler().ToWideAbsolutePath(e).size(), 0u);
}

TEST_F(VirtualFileSystemTest, AssignmentCopiesBindingNotTheOpenFile) {
  FileEntry open = Entry("C:/open.txt");
  ASSERT_TRUE(open.handler->Open(open, 1));
  // A marker value: the copy must start with 0, while self-assignment must keep the 9.
  open.errorCode = 9;
  FileEntry copy;
  copy = open;
  EXPECT_STREQ(copy.path, "C:/open.txt");
  EXPECT_EQ(copy.handler, open.handler);
  EXPECT_EQ(copy.osHandle, nullptr);
  EXPECT_EQ(copy.errorCode, 0u);
  FileEntry& self = open;
  // Without the early return in operator= this would release the entry and clear its open handle.
  open = self;
  EXPECT_TRUE(open.IsOpen());
  EXPECT_EQ(open.errorCode, 9u);
  EXPECT_TRUE(open.handler->Close(open));
}

TEST(Semaphore, TokensStayBounded) {
  Semaphore s;
  int32_t most = 0;
  int resets = 0;
  for (int i = 1; i <= 200000; ++i) {
    const int32_t before = s.GetCount();
    s.Release();
    ASSERT_LE(s.GetCount(), 131071) << i;
    if (s.GetCount() > most) most = s.GetCount();
    if (before > 131070) {
      EXPECT_EQ(s.GetCount(), 65535) << i;
      ++resets;
    } else {
      EXPECT_EQ(s.GetCount(), before + 1) << i;
    }
  }
  // Only the release that finds more than 131070 tokens brings the count back.
  EXPECT_EQ(most, 131071);
  // The count reaches 131071 at i = 131071, and release 131072 sets it to 65535. It takes 65536
  // more releases to get back to 131071 at i = 196608, so release 196609 resets it again. The
  // remaining 3391 are too few for a third reset.
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(s.GetWakeups(), 0);
  s.Acquire();  // a token is there: no wait
}

TEST(Semaphore, ReleaseWakesAWaiter) {
  Semaphore s;
  std::thread waiter([&] { s.Acquire(); });
  while (s.GetCount() >= 0) std::this_thread::yield();
  // The count is -1 here, so this call also adds a wake token. The token stays until it is taken,
  // so the waiter gets through even if it has not gone to sleep yet.
  s.Release();
  waiter.join();
  EXPECT_EQ(s.GetCount(), 0);
  EXPECT_EQ(s.GetWakeups(), 0);
}

TEST(ReadWriteLock, ReadersCountFieldWise) {
  ReadWriteLock lock;
  lock.ReadLock();
  lock.ReadLock();
  // Two active readers in the lowest field; the waiting and writer fields stay 0.
  EXPECT_EQ(lock.GetState(), 2u);
  lock.ReadUnlock();
  lock.ReadUnlock();
  EXPECT_EQ(lock.GetState(), 0u);
}

}  // namespace
