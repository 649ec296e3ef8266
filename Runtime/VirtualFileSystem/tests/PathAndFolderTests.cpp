/*
 * Tests joining and splitting of paths, creating directories, and finding the program's folders.
 * The path cases are plain tables of input and expected text. The folder cases run on SandboxTest:
 * they prepare files and directories through the platform, call the tested function and then look
 * at attributes, call counts or captured log output. Injected platform failures cover the error
 * branches.
 */
#include <string>

#include "Runtime/Utilities/FileUtilities.h"
#include "Runtime/Utilities/PathNameUtility.h"
#include "Runtime/VirtualFileSystem/tests/SandboxFixture.h"

namespace wt = wincompat::testing;

namespace {

std::string S(core::string_span s) { return std::string(s.data, s.length); }

TEST(PathNames, JoinParentGrandparent) {
  // One slash ends up at the seam whether neither, one or both sides bring it, and an empty side
  // adds none.
  const struct {
    const char *a, *b, *joined;
  } joins[] = {{"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
               {"", "b", "b"},      {"a", "", "a"},    {"", "", ""},       {"C:", "x", "C:/x"}};
  for (const auto& c : joins) {
    core::string out(kMemDefault);
    JoinPath(c.a, c.b, out);
    EXPECT_STREQ(out.c_str(), c.joined) << c.a << " + " << c.b;
  }
  // The result lives under the temporary label, not under the label of the first argument.
  EXPECT_EQ(JoinPathToString(core::string("x", kMemDefault), "y").get_memory_label(), kMemTempAlloc);
  // Slashes at the end and doubled slashes are skipped: "a/b/c/" gives "a/b" and "a//b" gives "a".
  // The root is kept as a parent, so "/a" gives "/", while "/" itself has no parent.
  const struct {
    const char *path, *parent;
  } parents[] = {{"a/b/c", "a/b"}, {"a/b/c/", "a/b"}, {"a//b", "a"}, {"/a", "/"}, {"a", ""},
                 {"/", ""},        {"C:/x", "C:"},    {"", ""},       {"//a", "/"}};
  for (const auto& c : parents) EXPECT_EQ(S(ParentPath(c.path)), c.parent) << c.path;
  EXPECT_EQ(S(GrandparentPath("C:/a/b/c")), "C:/a");
  EXPECT_EQ(S(GrandparentPath("C:/a")), "");
}

typedef SandboxTest FoldersTest;

TEST_F(FoldersTest, MakeDirectoryCases) {
  Put("C:\\file", "x");
  wt::CaptureStdout();
  EXPECT_FALSE(MakeDirectory("C:/file"));  // an existing file: no log line
  Dir("C:\\dir");
  // Dir itself calls CreateDirectoryW, so the counts are reset before checking that an existing
  // directory leads to no such call.
  wt::Reset();
  EXPECT_TRUE(MakeDirectory("C:/dir"));
  EXPECT_EQ(wt::CallCount("CreateDirectoryW"), 0u);
  EXPECT_TRUE(MakeDirectory(""));
  EXPECT_EQ(wt::TakeStdout(), "");

  EXPECT_TRUE(MakeDirectory("C:/fresh"));
  // A new directory is also marked as not content indexed.
  EXPECT_EQ(Attributes("C:\\fresh"), (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));

  wt::FailCall("CreateDirectoryW", 1, ERROR_ACCESS_DENIED);
  wt::CaptureStdout();
  EXPECT_FALSE(MakeDirectory("C:/denied"));
  EXPECT_EQ(wt::TakeStdout(),
            "CreateDirectory 'C:/denied' failed: " + std::string(FormatSystemError(5).c_str()) + " (current dir: )\n");
  // Created meanwhile by someone else: fine.
  wt::FailCall("CreateDirectoryW", 1, ERROR_ALREADY_EXISTS);
  // The attribute query has to fail too; otherwise MakeDirectory would see the existing directory
  // and never reach the failing create call.
  wt::FailCall("GetFileAttributesExW", 1, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(MakeDirectory("C:/dir"));
}

TEST_F(FoldersTest, MakeDirectoryRecursiveTopDown) {
  wt::EnableCallLog(true);
  EXPECT_TRUE(MakeDirectoryRecursive("C:/x/y/z"));
  int creates = 0;
  for (const std::string& call : wt::CallLog()) creates += call == "CreateDirectoryW";
  // Three missing levels take exactly three create calls, so the drive root is not created again.
  EXPECT_EQ(creates, 3);
  for (const char* p : {"C:\\x", "C:\\x\\y", "C:\\x\\y\\z"})
    EXPECT_EQ(Attributes(p), (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) << p;
  EXPECT_TRUE(DirectoryExists("C:/x/y"));
  EXPECT_FALSE(DirectoryExists("C:/x/none"));
  Put("C:\\x\\f", "1");
  EXPECT_FALSE(DirectoryExists("C:/x/f"));
  EXPECT_FALSE(MakeDirectoryRecursive("C:/x/f/g"));  // a file in the way
}

TEST_F(FoldersTest, ExecutablePathAndFolders) {
  // The path is 314 characters long, more than MAX_PATH (260), so a buffer of that size could not
  // hold it.
  std::string longExe = "C:\\" + std::string(150, 'a') + "\\" + std::string(150, 'b') + "\\Ovrix.exe";
  wt::SetExecutablePath(longExe);
  std::string expected = longExe;
  for (char& c : expected)
    if (c == '\\') c = '/';
  EXPECT_STREQ(Handler().ExecutablePath().c_str(), expected.c_str());
  EXPECT_STREQ(Handler().ApplicationPath().c_str(), expected.c_str());
  // The other folders follow from the executable path: cut it at the last slash, then append /Data
  // and /Data/Managed.
  const std::string folder = expected.substr(0, expected.rfind('/'));
  EXPECT_STREQ(Handler().ExecutableFolder().c_str(), folder.c_str());
  EXPECT_STREQ(Handler().DataFolder().c_str(), (folder + "/Data").c_str());
  EXPECT_STREQ(Handler().ManagedFolder().c_str(), (folder + "/Data/Managed").c_str());
  EXPECT_TRUE(Handler().ReservedFolderA().empty());
  EXPECT_NE(Handler().ModuleHandle(), nullptr);
  wt::SetExecutablePath("");
}

// As in FileEntry::SetPath, only the backslashes after the one that ends the server name become
// slashes.
TEST_F(FoldersTest, UncExecutableKeepsItsHead) {
  wt::SetExecutablePath("\\\\srv\\share\\bin\\x.exe");
  EXPECT_STREQ(Handler().ExecutablePath().c_str(), "\\\\srv\\share/bin/x.exe");
  wt::SetExecutablePath("");
}

TEST_F(FoldersTest, KnownFolders) {
  EXPECT_STREQ(Handler().ApplicationDataFolder().c_str(), "C:/Users/Player/AppData/Roaming/Ovrix");
  // Asking for the folder has also created it.
  EXPECT_EQ(Attributes("C:\\Users\\Player\\AppData\\Roaming\\Ovrix") & FILE_ATTRIBUTE_DIRECTORY,
            (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  // Only the last level is created: without Local/Ovrix the caches folder is logged as failing.
  wt::CaptureStdout();
  EXPECT_STREQ(Handler().CachesFolder().c_str(), "C:/Users/Player/AppData/Local/Ovrix/Caches");
  // A search that starts at 0 can only match at the very beginning, so this checks the prefix and
  // leaves out the system's error text.
  EXPECT_EQ(wt::TakeStdout().rfind("CreateDirectory 'C:/Users/Player/AppData/Local/Ovrix/Caches' failed: ", 0), 0u);
  // SHGetKnownFolderPath hands out memory that its caller must free, so nothing may be left after
  // the calls above.
  EXPECT_EQ(wt::LiveObjects("cotaskmem"), 0);
}

// A failed known-folder query gives no folder at all rather than one under the working folder.
TEST_F(FoldersTest, KnownFolderFailureGivesNothing) {
  wt::FailCall("SHGetKnownFolderPath", 0, (uint32_t)E_FAIL);
  EXPECT_TRUE(Handler().ApplicationDataFolder().empty());
  EXPECT_TRUE(Handler().CachesFolder().empty());
  EXPECT_EQ(Attributes("C:\\Ovrix"), INVALID_FILE_ATTRIBUTES);
  // With no base folder, the handler must stop before it creates anything.
  EXPECT_EQ(wt::CallCount("CreateDirectoryW"), 0u);
}

// The search climbs from the executable's folder to the first directory with a marker in it. A
// .git child makes C:/repo the root; once that is gone, a build child makes C:/repo/out the root;
// with neither the result is empty.
TEST_F(FoldersTest, RepositoryRoot) {
  Dir("C:\\repo");
  Dir("C:\\repo\\.git");
  Dir("C:\\repo\\out");
  Dir("C:\\repo\\out\\bin");
  wt::SetExecutablePath("C:\\repo\\out\\bin\\x.exe");
  EXPECT_STREQ(FindRepositoryRoot().c_str(), "C:/repo");
  RemoveDirectoryW(u"C:\\repo\\.git");
  Dir("C:\\repo\\out\\build");
  EXPECT_STREQ(FindRepositoryRoot().c_str(), "C:/repo/out");
  RemoveDirectoryW(u"C:\\repo\\out\\build");
  EXPECT_STREQ(FindRepositoryRoot().c_str(), "");
  wt::SetExecutablePath("");
}

}  // namespace
