#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shellapi.h"
#include "shlobj.h"
#include "shlwapi.h"
#include "windows.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace wt = wincompat::testing;

namespace {

// The helpers are static because they need no fixture state, which also lets a lambda without
// captures call Open.
class FileModel : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/wincompat-file-test-XXXXXX";
    // mkdtemp replaces the X's in place, so dir has to be a writable array. A failure leaves SetUp
    // here, before root_ is assigned.
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    wt::SetSandboxRoot(root_);
    wt::ResetFileModel();
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    wt::Reset();
  }
  // Removes the host tree itself, so whatever a test leaves behind goes too. rm does not follow
  // symbolic links while recursing.
  void TearDown() override { system(("rm -rf '" + root_ + "'").c_str()); }

  // Zero attributes become FILE_ATTRIBUTE_NORMAL; a flag such as FILE_FLAG_DELETE_ON_CLOSE is
  // passed on alone. The caller owns the returned handle and must close it.
  static HANDLE Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes = 0) {
    return CreateFileW(path, access, share, nullptr, disposition, attributes ? attributes : FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  // Replaces earlier content. Share mode 0 makes it fail while a conflicting handle is open, and
  // the ASSERT then leaves only Put, not the calling test.
  static void Put(const char16_t* path, const std::string& text) {
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr);
    CloseHandle(h);
  }
  // Returns "<missing>" for a failed open whatever its cause, a sharing violation included, so one
  // comparison covers presence and content. It reads once, at most 256 bytes, so test contents
  // have to stay below that.
  static std::string Get(const char16_t* path) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buf[256];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    // ReadFile adds no terminator; n alone sets the length.
    return std::string(buf, n);
  }
  std::string root_;
};

// Crosses the dispositions with a file that is there or not. The error is checked on success too:
// CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file yet report ERROR_ALREADY_EXISTS, while
// the other successes must leave 0.
TEST_F(FileModel, DispositionsAndTheirErrors) {
  const struct {
    DWORD disposition;
    bool existing;
    bool opens;
    DWORD error;
  } cases[] = {
      {CREATE_NEW, false, true, 0},         {CREATE_NEW, true, false, ERROR_FILE_EXISTS},
      {CREATE_ALWAYS, false, true, 0},      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND}, {OPEN_EXISTING, true, true, 0},
      {OPEN_ALWAYS, false, true, 0},        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Encodes the row in one number: CREATE_ALWAYS is 2, so 21 means that disposition with an
    // existing file.
    SCOPED_TRACE(c.disposition * 10 + c.existing);
    // Removes what the previous row left. The result is ignored because the file may not exist, as
    // on the first pass.
    DeleteFileW(u"C:\\f.txt");
    if (c.existing) Put(u"C:\\f.txt", "abc");
    HANDLE h = Open(u"C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    // Has to come before CloseHandle, which could change the last error.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A missing parent folder gives ERROR_PATH_NOT_FOUND, a missing last component
  // ERROR_FILE_NOT_FOUND. Creating dispositions do not make the folder either.
  EXPECT_EQ(Open(u"C:\\missing\\f.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(u"C:\\missing\\f.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

// Sharing is checked in both directions: the first handle's share mode must allow the second's
// access, and the second's share mode must allow the access the first already has. In the second
// row the first handle shares only reading, so a writer is refused. 7 is read, write and delete
// sharing together.
TEST_F(FileModel, ShareModesBetweenOpenHandles) {
  Put(u"C:\\s.txt", "x");
  const struct {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_WRITE, 0, GENERIC_READ, 7, false},
      {GENERIC_READ, 7, GENERIC_READ | GENERIC_WRITE, 0, false},  // the first one reads: share 0 refuses it
      {GENERIC_READ, 7, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, true},
      {FILE_WRITE_ATTRIBUTES, 0, GENERIC_READ, 7, true},  // attribute access does not conflict
  };
  for (const auto& c : cases) {
    HANDLE a = Open(u"C:\\s.txt", c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // Differs from the first name in case and slash direction, so the conflict has to be found by
    // file and not by spelling.
    HANDLE b = Open(u"c:/S.TXT", c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
    if (b == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    else CloseHandle(b);
    // Both handles must be closed before the next row, or the ASSERT on its first open could fail.
    CloseHandle(a);
  }
  // Deleting and renaming both need delete sharing from every open handle. This one shares only
  // reading, so both fail until it is closed, and the last delete shows the file was still in
  // place.
  HANDLE held = Open(u"C:\\s.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(DeleteFileW(u"C:\\s.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(u"C:\\s.txt", u"C:\\t.txt", 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(held);
  EXPECT_TRUE(DeleteFileW(u"C:\\s.txt"));
}

TEST_F(FileModel, AttributesReadOnlyAndFolders) {
  EXPECT_EQ(GetFileAttributesW(u"C:"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);  // a bare drive exists
  EXPECT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\d", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // CreateDirectoryW makes a single level; the parent x does not exist.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\x\\y", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  Put(u"C:\\d\\f", "12345");
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\d\\f", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 5u);
  // Put asked for FILE_ATTRIBUTE_NORMAL, yet a newly written file reports the archive attribute.
  EXPECT_EQ(data.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(GetFileAttributesExW(u"C:\\d\\g", GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(GetFileAttributesExW(u"C:\\e\\g", GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

  // Setting attributes replaces the whole set: the archive bit seen above is gone afterwards.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\d\\f", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\f"), (DWORD)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // Read-only blocks deletion and write access with ERROR_ACCESS_DENIED, which tells it apart from
  // a sharing conflict.
  EXPECT_FALSE(DeleteFileW(u"C:\\d\\f"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(u"C:\\d\\f", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // The folder still holds f, which also confirms that the refused delete removed nothing.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\d"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  // The read-only bit has to be cleared first, or the delete is refused again and the folder stays
  // non-empty.
  SetFileAttributesW(u"C:\\d\\f", FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(u"C:\\d\\f"));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\d"));
}

TEST_F(FileModel, CopyMoveReplaceAndTempNames) {
  Put(u"C:\\a", "old");
  Put(u"C:\\b", "new");
  // TRUE forbids overwriting. The copy reports ERROR_FILE_EXISTS, whereas the move below reports
  // ERROR_ALREADY_EXISTS for the same situation.
  EXPECT_FALSE(CopyFileW(u"C:\\b", u"C:\\a", TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  EXPECT_FALSE(MoveFileExW(u"C:\\b", u"C:\\a", 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // Replacing does not permit a change of drive; that takes MOVEFILE_COPY_ALLOWED, as in the
  // MoveFlags table.
  EXPECT_FALSE(MoveFileExW(u"C:\\b", u"D:\\b", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
  // Even with the replace flag, a read-only target is protected.
  SetFileAttributesW(u"C:\\a", FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(MoveFileExW(u"C:\\b", u"C:\\a", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  SetFileAttributesW(u"C:\\a", FILE_ATTRIBUTE_NORMAL);

  // b takes the name a, the former a becomes a.bak, and the name b disappears. Finding "new" and
  // "old" intact also proves that the refused calls above changed neither file.
  ASSERT_TRUE(ReplaceFileW(u"C:\\a", u"C:\\b", u"C:\\a.bak", REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
  EXPECT_EQ(Get(u"C:\\a"), "new");
  EXPECT_EQ(Get(u"C:\\a.bak"), "old");
  EXPECT_EQ(GetFileAttributesW(u"C:\\b"), INVALID_FILE_ATTRIBUTES);

  WCHAR name[MAX_PATH];
  // With 0 as the unique number the function picks a name itself and creates the file; a nonzero
  // number would only build the name.
  const UINT n = GetTempFileNameW(u"C:\\", u"tmp", 0, name);
  EXPECT_NE(n, 0u);
  const std::u16string temp = name;
  // rfind with start 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(temp.rfind(u"C:\\tmp", 0), 0u);
  EXPECT_EQ(temp.substr(temp.size() - 4), u".TMP");
  EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);  // created
  EXPECT_EQ(GetTempFileNameW(u"C:\\nowhere", u"tmp", 0, name), 0u);
}

// Each row moves C:\from to a target under one flag set. A refused move must leave the source and
// any existing target untouched; a successful one must remove the source.
TEST_F(FileModel, MoveFlags) {
  const struct {
    bool targetExists;
    const char16_t* target;
    DWORD flags;
    DWORD error;  // 0: moves
  } cases[] = {
      {false, u"C:\\to", MOVEFILE_WRITE_THROUGH, 0},
      {true, u"C:\\to", MOVEFILE_WRITE_THROUGH, ERROR_ALREADY_EXISTS},
      {true, u"C:\\to", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, 0},
      {true, u"C:\\to", MOVEFILE_REPLACE_EXISTING, 0},
      {false, u"D:\\to", MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH, 0},
      {false, u"C:\\to", MOVEFILE_DELAY_UNTIL_REBOOT, ERROR_INVALID_PARAMETER},
      {false, u"C:\\to", MOVEFILE_CREATE_HARDLINK, ERROR_INVALID_PARAMETER},
  };
  // Provides the root of drive D for the cross-drive row. The result is ignored because only the
  // folder's existence matters.
  CreateDirectoryW(u"D:\\", nullptr);
  for (const auto& c : cases) {
    // Clears the targets on both drives so a file moved by an earlier row cannot pass for this
    // row's result.
    DeleteFileW(u"C:\\to");
    DeleteFileW(u"D:\\to");
    Put(u"C:\\from", "moved");
    if (c.targetExists) Put(c.target, "there before");
    // The cleanup deletes may have failed and left an error behind; resetting it keeps that from
    // being taken for the move's own.
    SetLastError(0);
    const BOOL ok = MoveFileExW(u"C:\\from", c.target, c.flags);
    EXPECT_EQ(ok != FALSE, c.error == 0) << std::hex << c.flags;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << std::hex << c.flags;
      EXPECT_EQ(Get(u"C:\\from"), "moved");
      EXPECT_EQ(Get(c.target), c.targetExists ? "there before" : "<missing>");
    } else {
      EXPECT_EQ(Get(c.target), "moved");
      EXPECT_EQ(Get(u"C:\\from"), "<missing>");
    }
  }
}

TEST_F(FileModel, DeleteOnCloseAndTheDeleteDisposition) {
  // The flag: the file goes when the last handle on it closes; until then it cannot be opened.
  HANDLE h = Open(u"C:\\scratch", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS,
                  FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The flag makes h hold DELETE access, so a later opener has to share deletion. This one shares
  // only reading and writing.
  EXPECT_EQ(Open(u"C:\\scratch", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION) << "the handle holds DELETE access";
  // Compatible both ways: h shares reading, and this open shares all that h holds, namely read,
  // write and delete.
  HANDLE reader = Open(u"C:\\scratch", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Closing the flagged handle marks the file for deletion, but the name stays visible until
  // reader closes too. Meanwhile new opens and deletes fail with ERROR_ACCESS_DENIED, even with
  // full sharing.
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesW(u"C:\\scratch"), INVALID_FILE_ATTRIBUTES) << "a handle is still open";
  EXPECT_EQ(Open(u"C:\\scratch", GENERIC_READ, 7, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << "deletion is pending";
  EXPECT_FALSE(DeleteFileW(u"C:\\scratch"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  EXPECT_EQ(GetFileAttributesW(u"C:\\scratch"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

  // A handle that does not share deletion keeps the flag out; so does the read-only attribute.
  Put(u"C:\\kept", "data");
  HANDLE held = Open(u"C:\\kept", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // The flag asks for DELETE access on top of reading, and held shares only reading.
  EXPECT_EQ(Open(u"C:\\kept", GENERIC_READ, 7, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(held);
  SetFileAttributesW(u"C:\\kept", FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Open(u"C:\\kept", GENERIC_READ, 7, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Needed for the opens below, which ask for write access.
  SetFileAttributesW(u"C:\\kept", FILE_ATTRIBUTE_NORMAL);

  // The disposition, as an uploader marks a sent file: set, taken back, set again.
  FILE_DISPOSITION_INFO remove = {TRUE}, keep = {FALSE};
  HANDLE plain = Open(u"C:\\kept", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_FALSE(SetFileInformationByHandle(plain, FileDispositionInfo, &remove, sizeof remove));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << "no DELETE access";
  CloseHandle(plain);
  HANDLE d = Open(u"C:\\kept", GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING);
  // The same buffer under another information class is refused as an invalid parameter.
  EXPECT_FALSE(SetFileInformationByHandle(d, FileBasicInfo, &remove, sizeof remove));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // The mark takes effect only at close, so the last value set counts: remove followed by keep
  // leaves the file and its data.
  EXPECT_TRUE(SetFileInformationByHandle(d, FileDispositionInfo, &remove, sizeof remove));
  EXPECT_TRUE(SetFileInformationByHandle(d, FileDispositionInfo, &keep, sizeof keep));
  CloseHandle(d);
  EXPECT_EQ(Get(u"C:\\kept"), "data");
  d = Open(u"C:\\kept", GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING);
  EXPECT_TRUE(SetFileInformationByHandle(d, FileDispositionInfo, &remove, sizeof remove));
  // Marked but still open, so the name is still found; it vanishes with the close.
  EXPECT_NE(GetFileAttributesW(u"C:\\kept"), INVALID_FILE_ATTRIBUTES);
  CloseHandle(d);
  EXPECT_EQ(GetFileAttributesW(u"C:\\kept"), INVALID_FILE_ATTRIBUTES);

  // A folder goes the same way when empty.
  CreateDirectoryW(u"C:\\dir", nullptr);
  Put(u"C:\\dir\\f", "x");
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  HANDLE folder = Open(u"C:\\dir", DELETE, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  // Emptiness is tested when the mark is set, not at close. Once f is deleted, the same handle
  // accepts the mark.
  EXPECT_FALSE(SetFileInformationByHandle(folder, FileDispositionInfo, &remove, sizeof remove));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  DeleteFileW(u"C:\\dir\\f");
  EXPECT_TRUE(SetFileInformationByHandle(folder, FileDispositionInfo, &remove, sizeof remove));
  CloseHandle(folder);
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir"), INVALID_FILE_ATTRIBUTES);
}

// Entries are created out of order to show sorting without regard to case: Alpha, beta, Delta. A
// plain code-unit comparison would put Delta before beta. The dot entries come first.
TEST_F(FileModel, EnumerationOrderDotsAndPatterns) {
  CreateDirectoryW(u"C:\\e", nullptr);
  for (const char16_t* n : {u"C:\\e\\beta", u"C:\\e\\Alpha", u"C:\\e\\gamma.tmp"}) Put(n, "x");
  CreateDirectoryW(u"C:\\e\\Delta", nullptr);
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW(u"C:\\e\\*", FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FindFirstFileExW has already filled d with the first entry, so it is stored before the search
  // advances.
  do names.push_back(d.cFileName);
  while (FindNextFileW(h, &d));
  // Tells a normal end from a failure, and has to be read before FindClose.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  FindClose(h);
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"Alpha", u"beta", u"Delta", u"gamma.tmp"}));

  h = FindFirstFileW(u"C:\\*", &d);  // a root has no dot entries
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(d.cFileName), u"e");
  FindClose(h);
  // The pattern matches without regard to case: *.TMP finds gamma.tmp.
  h = FindFirstFileW(u"C:\\e\\*.TMP", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(d.cFileName), u"gamma.tmp");
  FindClose(h);
  EXPECT_EQ(FindFirstFileW(u"C:\\none\\*", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(FileModel, LongRelativeAndUncPaths) {
  std::u16string deep = u"C:\\";
  // Each round adds 9 characters, so 30 rounds give 270; with "C:\" and "file.txt" the path has
  // 281, above the MAX_PATH of 260.
  for (int i = 0; i < 30; ++i) deep += u"segment" + std::u16string(1, (char16_t)(u'a' + i % 26)) + u"\\";
  deep += u"file.txt";
  ASSERT_GT(deep.size(), (size_t)MAX_PATH);
  EXPECT_EQ(Open(deep.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  std::u16string folder = deep.substr(0, deep.rfind(u'\\'));
  // Creates every prefix from the top down, since a call makes one level only. Starting at 3 skips
  // "C:\"; the first hit is index 11, giving C:\segmenta. The last folder has no backslash after
  // it, hence the extra size test.
  for (size_t i = 3; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == u'\\') CreateDirectoryW((u"\\\\?\\" + folder.substr(0, i)).c_str(), nullptr);
  }
  HANDLE h = Open((u"\\\\?\\" + deep).c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  WCHAR full[64];
  // On success the returned length leaves out the terminator: C:\b\c is 6 characters.
  EXPECT_EQ(GetFullPathNameW(u"C:\\a\\..\\b\\.\\c", 64, full, nullptr), 6u);
  EXPECT_EQ(std::u16string(full), u"C:\\b\\c");
  EXPECT_EQ(GetFullPathNameW(u"rel\\x", 64, full, nullptr), 8u);  // the current folder is C:\ .
  EXPECT_EQ(std::u16string(full), u"C:\\rel\\x");
  EXPECT_EQ(GetFullPathNameW(u"\\\\?\\C:\\a\\..\\b", 64, full, nullptr), 8u);
  EXPECT_EQ(std::u16string(full), u"\\\\?\\C:\\b");
  // With too small a buffer the result counts the terminator: 6 characters plus 1.
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 3, full, nullptr), 7u);  // the size needed

  // Without a drive, a rooted path is the host's own; relative paths follow the current folder.
  const std::string hostFile = root_ + "/host.txt";
  // Widens the host path one char at a time, which works because it is plain ASCII.
  Put(std::u16string(hostFile.begin(), hostFile.end()).c_str(), "host");
  EXPECT_EQ(system(("test -f " + hostFile).c_str()), 0);
  ASSERT_TRUE(SetCurrentDirectoryW(std::u16string(root_.begin(), root_.end()).c_str()));
  EXPECT_EQ(Get(u"host.txt"), "host");
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));

  // Written through the short UNC form and read through the long one: both must reach the same
  // file.
  Put(u"\\\\server\\share\\n.txt", "unc");
  EXPECT_EQ(Get(u"\\\\?\\UNC\\server\\share\\n.txt"), "unc");
  // The long form takes only a drive or "UNC\" after it: a relative name or a second pair of
  // backslashes is no valid name.
  for (const char16_t* bad : {u"\\\\?\\rel\\x.txt", u"\\\\?\\\\\\server\\share\\n.txt", u"\\\\?\\"}) {
    EXPECT_EQ(Open(bad, GENERIC_READ, 7, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
  }
  EXPECT_EQ(GetFullPathNameW(u"\\\\server\\share\\a\\..\\n.txt", 64, full, nullptr), 20u);
  EXPECT_EQ(std::u16string(full), u"\\\\server\\share\\n.txt");
}

TEST_F(FileModel, LinksReportReparsePointsAndRemoveOnlyThemselves) {
  CreateDirectoryW(u"C:\\target", nullptr);
  Put(u"C:\\target\\keep", "data");
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\link", u"C:\\target", SYMBOLIC_LINK_FLAG_DIRECTORY));
  // The attributes describe the link itself, with the reparse bit, not just the folder it points
  // to.
  const DWORD a = GetFileAttributesW(u"C:\\link");
  EXPECT_EQ(a, (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  // Succeeds although the target folder is not empty, because only the link is removed.
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\link"));
  EXPECT_EQ(Get(u"C:\\target\\keep"), "data");
}

TEST_F(FileModel, ShellKnownFoldersRecycleBinAndCanonicalPaths) {
  PWSTR path = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path), S_OK);
  EXPECT_EQ(GetFileAttributesW(path), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  CoTaskMemFree(path);
  // Makes the next call of this function fail with E_FAIL.
  wt::FailCall("SHGetKnownFolderPath", 1, (uint32_t)E_FAIL);
  // A non-null dummy, so that finding null afterwards proves the failing call cleared the output.
  // Freeing null is then harmless.
  path = reinterpret_cast<PWSTR>(1);
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path), E_FAIL);
  EXPECT_EQ(path, nullptr);
  CoTaskMemFree(path);

  CreateDirectoryW(u"C:\\bin", nullptr);
  Put(u"C:\\bin\\f", "z");
  // pFrom is a list of names ended by an empty one. The written \0 and the literal's own
  // terminator supply the two nulls.
  const WCHAR from[] = u"C:\\bin\0";
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_DELETE;
  op.pFrom = from;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI;
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\bin"), INVALID_FILE_ATTRIBUTES);
  // FOF_ALLOWUNDO moves the folder to the recycle bin with its contents. The stored name has a
  // prefix before _bin, so the path stays unquoted for the shell to expand the asterisk.
  EXPECT_EQ(system(("test -f " + wt::RecycleBinFolder() + "/*_bin/f").c_str()), 0);

  WCHAR out[1041] = {};
  ASSERT_TRUE(PathCanonicalizeW(out, u"C:\\a\\.\\b\\..\\c"));
  EXPECT_EQ(std::u16string(out), u"C:\\a\\c");
  // Here ".." removes the share name like any other component, leaving \\srv\x.
  ASSERT_TRUE(PathCanonicalizeW(out, u"\\\\srv\\share\\..\\x"));
  EXPECT_EQ(std::u16string(out), u"\\\\srv\\x");

  wt::SetExecutablePath("C:\\Program Files\\Ovrix\\OvrixCrashHandler64.exe");
  WCHAR exe[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(nullptr, exe, MAX_PATH), 46u);
  EXPECT_EQ(std::u16string(exe), u"C:\\Program Files\\Ovrix\\OvrixCrashHandler64.exe");
  wt::SetExecutablePath("");
}

TEST_F(FileModel, PositionsSizesAndTimes) {
  HANDLE h = Open(u"C:\\p", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  DWORD n = 0;
  WriteFile(h, "0123456789", 10, &n, nullptr);
  LARGE_INTEGER size, pos, d;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  d.QuadPart = 4;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_BEGIN));
  // Cuts the file at the current position: of ten bytes the first 4 remain.
  ASSERT_TRUE(SetEndOfFile(h));
  GetFileSizeEx(h, &size);
  EXPECT_EQ(size.QuadPart, 4);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 4u);
  // From position 4 this would lead to -6. A seek before the start is refused.
  d.QuadPart = -10;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
  char buf[4];
  d.QuadPart = 0;
  SetFilePointerEx(h, d, nullptr, FILE_END);
  EXPECT_TRUE(ReadFile(h, buf, 4, &n, nullptr));  // at the end: success with 0 bytes
  EXPECT_EQ(n, 0u);
  // The low half comes first in FILETIME. The null arguments below leave creation and access times
  // alone, and the write time must come back exactly.
  FILETIME t = {0x12345678, 0x01D00000};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  CloseHandle(h);
  WIN32_FILE_ATTRIBUTE_DATA data;
  GetFileAttributesExW(u"C:\\p", GetFileExInfoStandard, &data);
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, t.dwHighDateTime);
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, t.dwLowDateTime);
  ULARGE_INTEGER avail;
  wt::SetDiskFreeSpace(12345);
  EXPECT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &avail, nullptr, nullptr));
  EXPECT_EQ(avail.QuadPart, 12345u);
  // The handle is closed by now, so the model must count no live file object.
  EXPECT_EQ(wt::LiveObjects("file"), 0);
}

}  // namespace

// A file reached by any name has one identity (volume serial and file index); another file has
// another. Names lose trailing dots and spaces as on Windows, except in the long form.
TEST_F(FileModel, IdentityIsTheSameThroughEveryNameOfAFile) {
  Put(u"C:\\a.bin", "a");
  Put(u"C:\\b.bin", "b");
  // Both links are made directly on the host, so the model has to recognise the shared file by
  // itself.
  const std::string host = wt::HostPath("C:\\a.bin");
  ASSERT_EQ(link(host.c_str(), (root_ + "/C/hard.bin").c_str()), 0);
  ASSERT_EQ(symlink(host.c_str(), (root_ + "/C/soft.bin").c_str()), 0);
  // Asks only for attributes and shares everything, so it conflicts with no other handle. Both
  // files hold one byte, so the size in the string cannot tell them apart; the volume and index
  // have to.
  auto identity = [](const char16_t* path) {
    HANDLE h = Open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return std::string("<missing>");
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow) + ":" + std::to_string(info.nFileSizeLow);
  };
  const std::string a = identity(u"C:\\a.bin");
  for (const char16_t* name : {u"C:\\A.BIN", u"\\\\?\\C:\\a.bin", u"C:\\a.bin.", u"C:\\a.bin . ", u"C:\\x\\..\\a.bin",
                               u"C:\\hard.bin", u"C:\\soft.bin", u"a.bin."}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    EXPECT_EQ(identity(name), a);
  }
  EXPECT_NE(identity(u"C:\\b.bin"), a);
  EXPECT_EQ(identity(u"\\\\?\\C:\\a.bin."), "<missing>");  // the long form takes the name literally

  WCHAR full[MAX_PATH];
  // Folder names inside the path lose their trailing dot too, not just the last component.
  ASSERT_GT(GetFullPathNameW(u"C:\\dir.\\a.bin. ", MAX_PATH, full, nullptr), 0u);
  EXPECT_EQ(std::u16string(full), u"C:\\dir\\a.bin");
  ASSERT_GT(GetFullPathNameW(u"a.bin..", MAX_PATH, full, nullptr), 0u);
  EXPECT_EQ(std::u16string(full), u"C:\\a.bin");
  ASSERT_GT(GetFullPathNameW(u"\\\\?\\C:\\a.bin.", MAX_PATH, full, nullptr), 0u);
  EXPECT_EQ(std::u16string(full), u"\\\\?\\C:\\a.bin.");
}

// A FIFO (or any other non-file) is refused at once, never opened: an open or read of one with no
// writer would block for ever.
TEST_F(FileModel, FifoIsNoFileAndNeverBlocks) {
  // Created on the host, straight inside the folder that stands for drive C.
  ASSERT_EQ(mkfifo((root_ + "/C/pipe").c_str(), 0666), 0);
  for (DWORD access : {(DWORD)GENERIC_READ, (DWORD)GENERIC_WRITE, (DWORD)(GENERIC_READ | GENERIC_WRITE)}) {
    // The creating dispositions are included because they must neither replace the FIFO nor open
    // it for writing.
    for (DWORD disposition : {(DWORD)OPEN_EXISTING, (DWORD)OPEN_ALWAYS, (DWORD)CREATE_ALWAYS}) {
      SCOPED_TRACE(access + disposition);
      EXPECT_EQ(Open(u"C:\\pipe", access, FILE_SHARE_READ, disposition), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    }
  }
  for (const char16_t* mode : {u"rb", u"wb", u"ab", u"r+b"}) {
    // Cleared so that an EACCES from the previous round cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(_wfopen(u"C:\\pipe", mode), nullptr);
    EXPECT_EQ(errno, EACCES);
  }
  // The copy must fail without leaving an empty target behind.
  EXPECT_FALSE(CopyFileW(u"C:\\pipe", u"C:\\copy", FALSE));
  EXPECT_EQ(GetFileAttributesW(u"C:\\copy"), INVALID_FILE_ATTRIBUTES);
  // Regular files still open in every mode.
  FILE* f = _wfopen(u"C:\\plain.txt", u"wb");
  ASSERT_NE(f, nullptr);
  fputs("text", f);
  fclose(f);
  // Append mode keeps the existing "text" and writes after it, giving "text!".
  f = _wfopen(u"C:\\plain.txt", u"ab+");
  ASSERT_NE(f, nullptr);
  fputs("!", f);
  fclose(f);
  EXPECT_EQ(Get(u"C:\\plain.txt"), "text!");
}
