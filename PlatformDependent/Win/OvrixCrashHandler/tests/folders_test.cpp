// Handler folders and file helpers on the platform layer's file model.
#include <gtest/gtest.h>

#include <string>

#include "HandlerFolders.h"
#include "wincompat/testing.h"

namespace {

WideText W(const char* text) { return Utf8ToWide(text); }
std::string N(const WideText& text) { return WideToUtf8(text); }

// ASSERT_TRUE returns from this helper alone, so after a failed write the calling test still runs
// on.
void Touch(const WideText& path) { ASSERT_TRUE(WriteWholeFile(path, "x", 1)) << N(path); }

class FoldersTest : public ::testing::Test {
 protected:
  // The process id in root_ keeps test processes that run side by side out of each other's
  // folders. TMP points below root_, so the temporary-folder fallbacks can be compared with exact
  // paths. The assertion wants a newly made folder: on Windows, SHCreateDirectoryExW answers
  // ERROR_ALREADY_EXISTS for one that is there.
  void SetUp() override {
    root_ = "C:\\folders_" + std::to_string(GetCurrentProcessId());
    setenv("TMP", (root_ + "\\temp").c_str(), 1);
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, W((root_ + "\\temp").c_str()).c_str(), nullptr), ERROR_SUCCESS);
  }
  std::string root_;
};

TEST_F(FoldersTest, ParentFolder) {
  // The cut comes after the last separator of either kind, and that separator stays: "C:\a/b\c"
  // gives "C:\a/b\". A bare name has no parent and gives an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b.txt", "C:\\a\\"}, {"b.txt", ""}, {"C:\\a/b\\c", "C:\\a/b\\"}, {"C:/a/b", "C:/a/"}, {"C:\\", "C:\\"}};
  for (const auto& c : cases) EXPECT_EQ(N(GetParentFolder(W(c.first))), c.second) << c.first;
}

TEST_F(FoldersTest, TimeTextFromTheSystemClock) {
  // The clock counts 100 ns ticks, so the last seven digits, 0340000, are the 0.034 s that end the
  // text as 034.
  wincompat::testing::SetSystemClock(134381067110340000ull);  // 2026-11-02 15:25:11.034 UTC
  EXPECT_EQ(FormatUtcTimeText(), "2026-11-02_152511034");
  wincompat::testing::ClearSystemClock();
}

TEST_F(FoldersTest, UniqueNamesCountOnlyTheFileNamesDot) {
  // The dot in the folder name would attract a search for the last '.' over the whole path, and
  // the number would then land in the folder part.
  WideText dir = W((root_ + "\\dotted.dir").c_str());
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, dir.c_str(), nullptr), ERROR_SUCCESS);
  Touch(dir + W("\\player.log"));
  Touch(dir + W("\\player001.log"));
  WideText path = dir + W("\\player.log");
  // The path is changed in place. With 001 taken by the file made above, the count goes on to 002.
  MakeUniqueFileName(path);
  EXPECT_EQ(N(path), N(dir) + "\\player002.log");
  // No '.' in the file name: the number goes at the end, also in a dotted folder.
  path = dir + W("\\README");
  // No file README exists here, yet the name still gets 001: the plain name is not tried first.
  MakeUniqueFileName(path);
  EXPECT_EQ(N(path), N(dir) + "\\README001");
  // A folder of the numbered name counts as free.
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, (dir + W("\\data001.bin")).c_str(), nullptr), ERROR_SUCCESS);
  path = dir + W("\\data.bin");
  MakeUniqueFileName(path);
  EXPECT_EQ(N(path), N(dir) + "\\data001.bin");
}

TEST_F(FoldersTest, AttachmentCopyPath) {
  WideText folder = W((root_ + "\\crash").c_str());
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
  // Unlike MakeUniqueFileName, this keeps the plain name while it is free and adds a number only
  // once a file of that name exists, as the next check shows.
  EXPECT_EQ(N(BuildAttachmentCopyPath(W("D:/logs/player.log"), folder)), N(folder) + "\\player.log");
  Touch(folder + W("\\player.log"));
  EXPECT_EQ(N(BuildAttachmentCopyPath(W("D:/logs/player.log"), folder)), N(folder) + "\\player001.log");
  EXPECT_EQ(N(BuildAttachmentCopyPath(W("bare.txt"), folder)), N(folder) + "\\bare.txt");
}

TEST_F(FoldersTest, CrashFoldersAreNewEvenInTheSameMillisecond) {
  wincompat::testing::SetSystemClock(134381067110340000ull);
  WideText base = W((root_ + "\\reports").c_str());
  WideText first, second, third;
  // The clock stands still, so all three calls build the same time text and just the suffix can
  // tell the folders apart. The base folder does not exist before the first call.
  ASSERT_TRUE(CreateCrashFolder(base, first));
  ASSERT_TRUE(CreateCrashFolder(base, second));
  ASSERT_TRUE(CreateCrashFolder(base, third));
  wincompat::testing::ClearSystemClock();
  EXPECT_EQ(N(first), root_ + "\\reports\\Crash_2026-11-02_152511034");
  EXPECT_EQ(N(second), root_ + "\\reports\\Crash_2026-11-02_152511034_1");
  EXPECT_EQ(N(third), root_ + "\\reports\\Crash_2026-11-02_152511034_2");
  for (const auto& f : {first, second, third})
    EXPECT_EQ(GetFileAttributesW(f.c_str()) & FILE_ATTRIBUTE_DIRECTORY, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FoldersTest, CrashFolderFallsBackToTheTemporaryFolder) {
  wincompat::testing::SetSystemClock(134381067110340000ull);
  WideText folder;
  ASSERT_TRUE(CreateCrashFolder(WideText(), folder));
  // The doubled separator is expected: the temporary folder's text already ends with one, and
  // another is put before the folder name.
  EXPECT_EQ(N(folder), root_ + "\\temp\\\\Crash_2026-11-02_152511034");
  // A base that cannot be made (a file stands where a folder should be) falls back the same way.
  Touch(W((root_ + "\\blocker").c_str()));
  ASSERT_TRUE(CreateCrashFolder(W((root_ + "\\blocker\\reports").c_str()), folder));
  wincompat::testing::ClearSystemClock();
  // The fallback meets the folder made by the first call under the same frozen time, hence the _1.
  EXPECT_EQ(N(folder), root_ + "\\temp\\\\Crash_2026-11-02_152511034_1");
}

TEST_F(FoldersTest, WholeFileWriteMakesTheParent) {
  WideText path = W((root_ + "\\new\\deeper\\file.json").c_str());
  ASSERT_TRUE(WriteWholeFile(path, "{\"a\":1}", 7));
  EXPECT_TRUE(FileExists(path));
  // The parent was made by the write, but FileExists answers false for a folder.
  EXPECT_FALSE(FileExists(GetParentFolder(path)));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[16] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "{\"a\":1}");
  CloseHandle(h);
}

TEST_F(FoldersTest, UserDataFolderFromTheShellAndCached) {
  WideText folder = GetUserDataFolder();
  EXPECT_FALSE(folder.empty());
  EXPECT_NE(N(folder), N(GetTempFolder()));
  // From here on the shell call fails, so an equal answer can only come from the value kept by the
  // first call.
  wincompat::testing::FailCall("SHGetKnownFolderPath", 0, 0x80004005u);
  EXPECT_EQ(GetUserDataFolder(), folder);  // computed once per process
}

TEST_F(FoldersTest, UserDataFolderFallsBackToTheTemporaryFolder) {
  // The folder is computed once per process, so this test needs a process in which nothing has
  // asked for it yet; a cached shell folder would hide the fallback.
  wincompat::testing::FailCall("SHGetKnownFolderPath", 0, 0x80004005u);
  EXPECT_EQ(N(GetUserDataFolder()), root_ + "\\temp\\");
}

TEST_F(FoldersTest, TemporaryFolderEndsWithASeparator) {
  EXPECT_EQ(N(GetTempFolder()), root_ + "\\temp\\");
}

}  // namespace
