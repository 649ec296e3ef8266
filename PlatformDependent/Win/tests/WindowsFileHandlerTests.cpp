/*
 * Exercises the local file handler inside the sandbox. A test puts files in place, works on them
 * through FileEntry objects and their handler, and reads the result back with the fixture's
 * helpers or direct Windows calls, so the handler is not its own witness. Injected failures and
 * call counts show the error mapping, retries and fallbacks that file contents cannot. Call counts
 * keep growing, so later steps of a test call wt::Reset or compare with a saved count.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/Utilities/FileUtilities.h"
#include "Runtime/VirtualFileSystem/tests/SandboxFixture.h"

namespace wt = wincompat::testing;

namespace {

// Gives these tests their own suite name while sharing the sandbox fixture.
typedef SandboxTest FileHandlerTest;

// Cuts each UTF-16 unit down to a char, which is right only for ASCII paths such as those compared
// here.
std::string Narrow(const core::wide_string& w) { return std::string(w.data(), w.data() + w.size()); }

TEST_F(FileHandlerTest, OpenModes) {
  // Each mode's access, share and disposition, seen through what it allows.
  const struct {
    // Mode 0 reads an existing file, 1 starts from an empty file, 2 keeps the content and writes
    // from the start, and 3 appends. Modes 1 to 3 create a missing file.
    int mode;
    bool existing;
    bool opens;
    bool otherWriterAllowed;  // a second opener asking for write with full sharing
    bool otherReaderAllowed;  // a second opener asking for read with full sharing
    // Mode 0 writes nothing, so its content stays "old". The "<missing>" text is never compared,
    // because a failed open skips the rest of the loop.
    const char* afterWritingZ;
  } cases[] = {
      {0, false, false, false, false, "<missing>"},
      {0, true, true, true, true, "old"},
      {1, true, true, false, false, "Z"},
      {1, false, true, false, false, "Z"},
      {2, false, true, false, true, "Z"},
      {2, true, true, false, true, "Zld"},
      {3, true, true, false, false, "oldZ"},
      {3, false, true, false, false, "Z"},
  };
  for (const auto& c : cases) {
    // Packs the row into one number: 21 is mode 2 with an existing file.
    SCOPED_TRACE(c.mode * 10 + c.existing);
    // The previous row may have left the file behind, and rows with existing == false need it
    // gone.
    DeleteFileW(u"C:\\m.txt");
    if (c.existing) Put("C:\\m.txt", "old");
    FileEntry e = Entry("C:/m.txt");
    ASSERT_EQ(e.handler->Open(e, c.mode), c.opens);
    if (!c.opens) {
      // A failed open leaves INVALID_HANDLE_VALUE, while a closed entry holds nullptr, so a test
      // for null alone does not tell whether an entry is open.
      EXPECT_EQ(e.osHandle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(e.errorCode, (uint32_t)kFileErrorNotFound);
      continue;
    }
    // Share mode 7 permits read, write and delete, so a refusal here comes from the share mode the
    // handler opened with.
    HANDLE w = CreateFileW(u"C:\\m.txt", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w != INVALID_HANDLE_VALUE, c.otherWriterAllowed);
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    HANDLE r = CreateFileW(u"C:\\m.txt", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(r != INVALID_HANDLE_VALUE, c.otherReaderAllowed);
    if (r != INVALID_HANDLE_VALUE) CloseHandle(r);
    uint64_t n = 0;
    if (c.mode != 0) {
      EXPECT_TRUE(e.handler->Write(e, 1, "Z", &n));
    }
    EXPECT_TRUE(e.handler->Close(e));
    EXPECT_EQ(Get("C:\\m.txt"), c.afterWritingZ);
  }
  FileEntry other = Entry("C:/m.txt");
  const uint64_t calls = wt::CallCount("CreateFileW");
  EXPECT_TRUE(other.handler->Open(other, 7));  // not a mode: nothing opened
  EXPECT_EQ(wt::CallCount("CreateFileW"), calls);
  // Open returned true without a handle, so its result alone does not prove that the entry can be
  // used.
  EXPECT_FALSE(other.IsOpen());
}

TEST_F(FileHandlerTest, CreateFlagsBecomeAttributes) {
  FileEntry e = Entry("C:/flags.txt");
  e.createFlags = 1 | 2 | 4;
  ASSERT_TRUE(e.handler->Open(e, 1));
  e.handler->Close(e);
  // The mask 0x2102 is 0x2000 + 0x100 + 0x2, the three attributes expected. It hides others that
  // Windows may set by itself, such as the archive bit.
  EXPECT_EQ(Attributes("C:\\flags.txt") & 0x2102u, (DWORD)(FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                                             FILE_ATTRIBUTE_HIDDEN));
}

TEST_F(FileHandlerTest, StreamOperations) {
  Put("C:\\s.bin", "0123456789");
  FileEntry e = Entry("C:/s.bin");
  LocalFileHandler& h = *e.handler;
  char buf[16];
  uint64_t n = 99;
  EXPECT_FALSE(h.Read(e, 4, buf, &n));  // not open: nothing happens
  EXPECT_TRUE(h.Close(e));
  EXPECT_EQ(h.Position(e), 0u);
  ASSERT_TRUE(h.Open(e, 2));
  EXPECT_TRUE(h.Open(e, 2));  // already open: only re-bound
  // A read of zero bytes reports failure, whereas the write of zero bytes further down succeeds.
  EXPECT_FALSE(h.Read(e, 0, buf, &n));
  // Eight bytes are asked for at offset 6 of a 10-byte file. The four that remain still count as
  // success, so callers must look at n.
  ASSERT_TRUE(h.ReadAt(e, 6, 8, buf, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(h.Read(e, 4, buf, &n));  // at the end
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(h.Write(e, 0, "", &n));
  // Origin 3 counts from the end: 10 - 3 = 7.
  EXPECT_TRUE(h.Seek(e, -3, 3));
  EXPECT_EQ(h.Position(e), 7u);
  EXPECT_TRUE(h.Truncate(e, 4));
  EXPECT_EQ(h.Position(e), 7u);  // restored, past the new end
  EXPECT_EQ(h.Size(e), 4u);
  // Only the first two of the four remaining bytes are overwritten, which gives "ab23" at the end.
  EXPECT_TRUE(h.WriteAt(e, 0, 2, "ab", &n));
  EXPECT_TRUE(h.Close(e));
  EXPECT_EQ(e.osHandle, nullptr);
  EXPECT_TRUE(h.Close(e));
  // The entry is closed by now, so the size has to come from the path instead of a handle.
  EXPECT_EQ(h.Size(e), 4u);  // by path
  EXPECT_EQ(Get("C:\\s.bin"), "ab23");
}

TEST_F(FileHandlerTest, ErrorMappingAndPerThreadLastError) {
  // Several Windows codes share one engine code. 14 is kFileErrorOther, which takes in errors such
  // as a folder that is not empty or an invalid name.
  const struct {
    uint32_t windows;
    uint32_t engine;
  } cases[] = {{ERROR_FILE_NOT_FOUND, 2}, {ERROR_PATH_NOT_FOUND, 2},   {ERROR_ALREADY_EXISTS, 7},
               {ERROR_ACCESS_DENIED, 9},  {ERROR_SHARING_VIOLATION, 9}, {ERROR_LOCK_VIOLATION, 9},
               {ERROR_NOT_SAME_DEVICE, 10}, {ERROR_NOT_SUPPORTED, 15},  {ERROR_DIR_NOT_EMPTY, 14},
               {ERROR_INVALID_NAME, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    wt::FailCall("CreateFileW", 1, c.windows);
    FileEntry e = Entry("C:/e.txt");
    EXPECT_FALSE(e.handler->Open(e, 1));
    EXPECT_EQ(e.errorCode, c.engine);
    // The entry holds the engine's code, while the handler keeps the raw Windows code for the
    // thread.
    EXPECT_EQ(e.handler->LastError(), c.windows);
  }
  // Starts at 1 so that the 0 expected below must have been written by the thread. A new thread
  // sees no error although this one has just had several.
  uint32_t otherThread = 1;
  std::thread t([&] { otherThread = Handler().LastError(); });
  t.join();
  EXPECT_EQ(otherThread, 0u);
  // Success of an OPEN_ALWAYS that found the file (last error 183) records no error.
  Put("C:\\e.txt", "x");
  FileEntry e = Entry("C:/e.txt");
  ASSERT_TRUE(e.handler->Open(e, 2));
  EXPECT_EQ(e.errorCode, 0u);
  // The last failing case left ERROR_INVALID_NAME for this thread, and the successful open has to
  // clear it.
  EXPECT_EQ(Handler().LastError(), 0u);
  EXPECT_TRUE(Handler().LastErrorText().empty());
  e.handler->Close(e);
  wt::FailCall("GetFileAttributesExW", 1, ERROR_ACCESS_DENIED);
  e.handler->IsHidden(e);
  // 5 is ERROR_ACCESS_DENIED, the code injected above: a failed attribute query records its error
  // although the caller only sees a bool.
  EXPECT_EQ(std::string(Handler().LastErrorText().c_str()), std::string(FormatSystemError(5).c_str()));
}

TEST_F(FileHandlerTest, WidePathsForWindows) {
  const std::string shortPath = "C:/dir/file.txt";
  EXPECT_EQ(Narrow(Handler().ToWideAbsolutePath(Entry(shortPath))), "C:\\dir\\file.txt");
  const std::string tail = std::string(290, 'p');
  // Windows does not normalize a path that starts with \\?\, so slashes, ".." and relative parts
  // must be resolved beforehand. A network path gets UNC in place of its two leading backslashes.
  const struct {
    std::string path;
    std::string wide;
  } cases[] = {
      {"C:/" + tail, "\\\\?\\C:\\" + tail},
      // Relative and network paths are made absolute before the long form goes in front.
      {"rel/" + tail, "\\\\?\\C:\\rel\\" + tail},
      {"\\\\srv\\share/" + tail, "\\\\?\\UNC\\srv\\share\\" + tail},
      {"C:/a/../" + tail, "\\\\?\\C:\\" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 12));
    EXPECT_EQ(Narrow(Handler().ToWideAbsolutePath(Entry(c.path))), c.wide);
  }
  // And such files are really created and found again, relative and network ones too.
  FileEntry rel = Entry("rel");
  // CreateFile does not make parent folders, so "rel" has to exist before the loop uses it.
  ASSERT_TRUE(rel.handler->CreateFolder(rel));
  for (const std::string head : {"C:/", "rel/", "\\\\srv\\share/"}) {
    SCOPED_TRACE(head);
    // Both names stay below the usual limit of 255 characters for one component, but together they
    // make 100 + 1 + 180 = 281, beyond MAX_PATH.
    FileEntry e = Entry(head + std::string(100, 'd') + "/" + std::string(180, 'f'));
    FileEntry folder = Entry(head + std::string(100, 'd'));
    ASSERT_TRUE(folder.handler->CreateFolder(folder));
    ASSERT_TRUE(e.handler->Open(e, 1));
    e.handler->Close(e);
    EXPECT_TRUE(e.handler->Exists(e));
  }
  // Looks the relative file up by its full path, which proves that it landed under C:\rel and that
  // the handler did not merely find its own mistake again.
  EXPECT_NE(Attributes("\\\\?\\C:\\rel\\" + std::string(100, 'd') + "\\" + std::string(180, 'f')),
            INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileHandlerTest, PathTexts) {
  // A leading separator counts only when something follows it, so "/x" is absolute and "/" is not.
  // A colon in second place is enough, as in "C:".
  const struct {
    const char* path;
    bool absolute;
  } absolutes[] = {{"C:", true}, {"/x", true}, {"\\x", true}, {"x", false}, {"/", false}, {"", false}, {"ab", false}};
  for (const auto& c : absolutes) EXPECT_EQ(Handler().IsAbsolute(c.path), c.absolute) << c.path;
  // Trailing separators are ignored, so "a/b/c/" has the parent "a/b". "/a" succeeds with an empty
  // parent, so callers must go by the result and not by the text to detect failure.
  const struct {
    const char* path;
    bool ok;
    const char* parent;
  } parents[] = {{"a/b/c/", true, "a/b"}, {"/a", true, ""}, {"abc", false, "unchanged"}, {"a\\b", true, "a"},
                 {"///", false, "unchanged"}, {"C:/x", true, "C:"}};
  for (const auto& c : parents) {
    // The preset text shows that a failed call leaves the output alone.
    core::string out("unchanged", kMemDefault);
    EXPECT_EQ(Handler().ParentOf(c.path, out), c.ok) << c.path;
    EXPECT_STREQ(out.c_str(), c.parent) << c.path;
  }
  EXPECT_STREQ(Handler().LastComponentOf("C:/dir/file.txt"), "file.txt");
  EXPECT_STREQ(Handler().LastComponentOf("dir\\file"), "file");
  EXPECT_STREQ(Handler().LastComponentOf("file"), "file");
}

TEST_F(FileHandlerTest, AttributeQueriesAndTimes) {
  Put("C:\\q.txt", "12345");
  FileEntry e = Entry("C:/q.txt");
  LocalFileHandler& h = *e.handler;
  EXPECT_TRUE(h.IsFile(e));
  EXPECT_FALSE(h.IsDirectory(e));
  EXPECT_FALSE(h.IsHidden(e));
  EXPECT_TRUE(h.SetReadOnly(e, true));
  EXPECT_TRUE(h.IsReadOnly(e));
  EXPECT_TRUE(h.SetAttributeFlags(e, 0, 4));
  EXPECT_TRUE(h.IsHidden(e));
  FileInfo info;
  // Preset values reveal what GetInfo leaves untouched. Without 0x100 in the request the size
  // stays 77, and the flag bits 0xF0 survive when the hidden and read-only flags are merged in.
  info.size = 77;
  info.flags = 0xF0;
  EXPECT_EQ(h.GetInfo(e, info, 0), 0x2F4u);
  EXPECT_EQ(info.size, 77u);
  EXPECT_EQ(info.flags, 0xF0 | kFileInfoHidden | kFileInfoReadOnly);
  // Asking for the size adds 0x100 to the returned mask: 0x2F4 becomes 0x3F4, and the size is now
  // the real 5 bytes.
  EXPECT_EQ(h.GetInfo(e, info, 0x100), 0x3F4u);
  EXPECT_EQ(info.size, 5u);
  FileEntry missing = Entry("C:/missing");
  EXPECT_EQ(h.GetInfo(missing, info, 0x100), 0u);
  EXPECT_EQ(missing.errorCode, (uint32_t)kFileErrorNotFound);
  // With true the answer is false although the file exists.
  EXPECT_FALSE(h.ExistsUnlessFlagged(e, true));
  EXPECT_TRUE(h.ExistsUnlessFlagged(e, false));

  h.SetReadOnly(e, false);
  const uint64_t ticks = 0x08D0000000000000ull;
  EXPECT_TRUE(h.SetModificationTime(e, ticks));
  EXPECT_EQ(h.ModificationTime(e), ticks);
  wt::SetSystemClock(133000000000000000ull);  // whole milliseconds, as SYSTEMTIME holds them
  EXPECT_TRUE(h.Touch(e));
  // The clock counts 100 ns units from 1601 as FILETIME does, and the handler reports times
  // shifted by kFileTimeToTicks.
  EXPECT_EQ(h.ModificationTime(e), 133000000000000000ull + kFileTimeToTicks);
  wt::ClearSystemClock();
  core::string where(kMemDefault);
  // Offset starts at 1 so that the 0 expected below must have been written: a plain file begins at
  // the start of itself.
  uint64_t offset = 1, size = 0;
  EXPECT_TRUE(h.Locate(e, where, &offset, &size));
  EXPECT_STREQ(where.c_str(), "C:/q.txt");
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 5u);
}

TEST_F(FileHandlerTest, CreateNewFileFolderCopyMove) {
  FileEntry a = Entry("C:/a.txt"), b = Entry("C:/b.txt");
  LocalFileHandler& h = *a.handler;
  EXPECT_TRUE(h.CreateNewFile(a));
  // The file from the first call is in the way, and CreateNewFile does not reuse it.
  EXPECT_FALSE(h.CreateNewFile(a));
  Put("C:\\a.txt", "A");
  Put("C:\\b.txt", "B");
  EXPECT_FALSE(h.Copy(a, b));  // never onto an existing file
  EXPECT_EQ(Get("C:\\b.txt"), "B");
  EXPECT_TRUE(h.Move(a, b));  // replaces
  EXPECT_EQ(Get("C:\\b.txt"), "A");
  EXPECT_EQ(Attributes("C:\\a.txt"), INVALID_FILE_ATTRIBUTES);
  FileEntry c = Entry("C:/c.txt");
  EXPECT_TRUE(h.Copy(b, c));
  EXPECT_EQ(Get("C:\\c.txt"), "A");
  FileEntry other = Entry("D:/c.txt");
  EXPECT_FALSE(h.Move(c, other));
  // A move across drives is refused and not turned into a copy, and both entries carry the error.
  EXPECT_EQ(c.errorCode, (uint32_t)kFileErrorNotSameDevice);
  EXPECT_EQ(other.errorCode, (uint32_t)kFileErrorNotSameDevice);
  FileEntry folder = Entry("C:/folder");
  EXPECT_TRUE(h.CreateFolder(folder));
  EXPECT_FALSE(h.CreateFolder(folder));
  EXPECT_EQ(folder.errorCode, (uint32_t)kFileErrorAlreadyExists);
}

// Deletes and moves retry access-denied failures (read-only, sharing) after clearing read-only.
TEST_F(FileHandlerTest, RetriesOnReadOnlyAndSharing) {
  Put("C:\\ro.txt", "x");
  SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY);
  FileEntry ro = Entry("C:/ro.txt");
  EXPECT_TRUE(ro.handler->Delete(ro, false));
  EXPECT_EQ(wt::CallCount("DeleteFileW"), 2u);
  // The pause between tries shows up as a SetWaitableTimer call, so two tries make one pause.
  EXPECT_EQ(wt::CallCount("SetWaitableTimer"), 1u);  // one 10 ms sleep

  Put("C:\\held.txt", "x");
  // Share mode 0 refuses other openers, so clearing read-only cannot help and the retries run out.
  HANDLE held = CreateFileW(u"C:\\held.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FileEntry e = Entry("C:/held.txt");
  wt::Reset();
  EXPECT_FALSE(e.handler->Delete(e, false));
  EXPECT_EQ(wt::CallCount("DeleteFileW"), 5u);  // five tries, then give up
  EXPECT_EQ(e.errorCode, (uint32_t)kFileErrorAccessDenied);
  CloseHandle(held);

  Put("C:\\src.txt", "s");
  Put("C:\\dst.txt", "d");
  // Here the target is read-only, not the source, so the move has to clear the attribute on the
  // file it replaces.
  SetFileAttributesW(u"C:\\dst.txt", FILE_ATTRIBUTE_READONLY);
  FileEntry src = Entry("C:/src.txt"), dst = Entry("C:/dst.txt");
  wt::Reset();
  EXPECT_TRUE(src.handler->Move(src, dst));
  EXPECT_EQ(wt::CallCount("MoveFileExW"), 2u);
  EXPECT_EQ(Get("C:\\dst.txt"), "s");
  // Other errors end at once.
  FileEntry gone = Entry("C:/gone.txt");
  wt::Reset();
  EXPECT_FALSE(gone.handler->Delete(gone, false));
  EXPECT_EQ(wt::CallCount("DeleteFileW"), 1u);
  EXPECT_EQ(gone.errorCode, (uint32_t)kFileErrorNotFound);
}

TEST_F(FileHandlerTest, DeleteFolders) {
  Dir("C:\\t");
  Dir("C:\\t\\sub");
  Put("C:\\t\\sub\\f", "x");
  Put("C:\\t\\g", "y");
  // The recursive delete must get past a read-only file inside the tree.
  SetFileAttributesW(u"C:\\t\\g", FILE_ATTRIBUTE_READONLY);
  FileEntry t = Entry("C:/t");
  EXPECT_FALSE(t.handler->Delete(t, false));
  EXPECT_EQ(t.errorCode, (uint32_t)kFileErrorOther);  // ERROR_DIR_NOT_EMPTY
  EXPECT_TRUE(t.handler->Delete(t, true));
  EXPECT_EQ(Attributes("C:\\t"), INVALID_FILE_ATTRIBUTES);
}

// Links are never entered: deleting through one removes only the link, and a link that points
// back up does not make enumeration or the in-use test run forever.
TEST_F(FileHandlerTest, LinksAreNotFollowed) {
  Dir("C:\\outside");
  Put("C:\\outside\\precious", "keep");
  Dir("C:\\tree");
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\tree\\out", u"C:\\outside", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\tree\\loop", u"C:\\tree", SYMBOLIC_LINK_FLAG_DIRECTORY));
  FileInfoList list(kMemReportArray);
  EXPECT_TRUE(Handler().Enumerate("C:/tree", list, true, nullptr, 0));
  // Only the two links are listed. "precious" would appear if "out" were entered, and the list
  // would keep growing through "loop".
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].flags & (kFileInfoDirectory | kFileInfoLink), kFileInfoDirectory | kFileInfoLink);
  // Holds the outside file exclusively. If the in-use test walked through "out", it would meet
  // this handle and report the tree as busy.
  HANDLE held = CreateFileW(u"C:\\outside\\precious", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FileEntry tree = Entry("C:/tree");
  EXPECT_FALSE(tree.handler->IsInUse(tree));
  CloseHandle(held);
  // A link to a file goes as the link alone, too.
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\tree\\precious.lnk", u"C:\\outside\\precious", 0));
  EXPECT_TRUE(tree.handler->Delete(tree, true));
  EXPECT_EQ(Attributes("C:\\tree"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Get("C:\\outside\\precious"), "keep");
}

// Copies the paths into std::string, so that lists compare by text and not by pointer.
std::vector<std::string> Paths(const FileInfoList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.push_back(list[i].path);
  return out;
}

TEST_F(FileHandlerTest, EnumerationOrderFiltersAndSizes) {
  Dir("C:\\e");
  Dir("C:\\e\\sub");
  Dir("C:\\e\\.git");
  Dir("C:\\e\\CVS");
  Dir("C:\\e\\x.tmp");
  Put("C:\\e\\b.txt", "12");
  Put("C:\\e\\a.TMP", "123");
  Put("C:\\e\\notes.txt~", "1");
  Put("C:\\e\\sub\\deep", "1234");
  Put("C:\\e\\hid", "12345");
  SetFileAttributesW(u"C:\\e\\hid", FILE_ATTRIBUTE_HIDDEN);

  FileInfoList plain(kMemReportArray), slashed(kMemReportArray);
  ASSERT_TRUE(Handler().Enumerate("C:/e", plain, true, nullptr, 0));
  ASSERT_TRUE(Handler().Enumerate("C:/e/", slashed, true, nullptr, 0));
  // A folder comes directly before its own content, as with sub and sub/deep. Ignoring case puts
  // CVS between b.txt and hid.
  const std::vector<std::string> all = {"C:/e/.git",  "C:/e/a.TMP",       "C:/e/b.txt",    "C:/e/CVS", "C:/e/hid",
                                        "C:/e/notes.txt~", "C:/e/sub", "C:/e/sub/deep", "C:/e/x.tmp"};
  EXPECT_EQ(Paths(plain), all);  // pre-order, names in case-insensitive order
  EXPECT_EQ(Paths(slashed), all);

  // 0x20 drops .git, CVS and names ending in "~". 0x40 drops a.TMP but keeps the folder x.tmp.
  // 0x02 drops hid, and 0x04 drops .git. 0x08 drops files except the hidden hid, and still lists
  // sub. 0x10 drops folders except .git, and with sub its content goes too, so sub/deep is
  // missing.
  const struct {
    uint32_t filter;
    std::vector<std::string> paths;
  } cases[] = {
      {0x20, {"C:/e/a.TMP", "C:/e/b.txt", "C:/e/hid", "C:/e/sub", "C:/e/sub/deep", "C:/e/x.tmp"}},
      {0x40, {"C:/e/.git", "C:/e/b.txt", "C:/e/CVS", "C:/e/hid", "C:/e/notes.txt~", "C:/e/sub", "C:/e/sub/deep", "C:/e/x.tmp"}},
      {0x02, {"C:/e/.git", "C:/e/a.TMP", "C:/e/b.txt", "C:/e/CVS", "C:/e/notes.txt~", "C:/e/sub", "C:/e/sub/deep", "C:/e/x.tmp"}},
      {0x04, {"C:/e/a.TMP", "C:/e/b.txt", "C:/e/CVS", "C:/e/hid", "C:/e/notes.txt~", "C:/e/sub", "C:/e/sub/deep", "C:/e/x.tmp"}},
      {0x08, {"C:/e/.git", "C:/e/CVS", "C:/e/hid", "C:/e/sub", "C:/e/x.tmp"}},
      {0x10, {"C:/e/.git", "C:/e/a.TMP", "C:/e/b.txt", "C:/e/hid", "C:/e/notes.txt~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    FileInfoList list(kMemReportArray);
    ASSERT_TRUE(Handler().Enumerate("C:/e", list, true, nullptr, c.filter));
    EXPECT_EQ(Paths(list), c.paths);
  }
  uint64_t sum = 0;
  // The total is reached through a pointer to this pointer. With 0x80 the sizes are added up,
  // subfolders included, and no records are made.
  uint64_t* slot = &sum;
  FileInfoList none(kMemReportArray);
  ASSERT_TRUE(Handler().Enumerate("C:/e", none, true, &slot, 0x80));
  EXPECT_EQ(sum, 2u + 3u + 1u + 4u + 5u);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(plain[7].size, 4u);
  EXPECT_EQ(plain[6].flags & kFileInfoDirectory, kFileInfoDirectory);
  // The test sets the hidden attribute on hid alone, so .git gets this flag by its name.
  EXPECT_EQ(plain[0].flags & kFileInfoHidden, kFileInfoHidden);
  FileInfoList missing(kMemReportArray);
  EXPECT_FALSE(Handler().Enumerate("C:/nowhere", missing, false, nullptr, 0));
  // The basic search falls back to the plain one.
  wt::FailCall("FindFirstFileExW", 1, ERROR_INVALID_PARAMETER);
  FileInfoList fallback(kMemReportArray);
  EXPECT_TRUE(Handler().Enumerate("C:/e/sub", fallback, false, nullptr, 0));
  EXPECT_EQ(Paths(fallback), (std::vector<std::string>{"C:/e/sub/deep"}));
}

TEST_F(FileHandlerTest, ManyRecordsStayInPlace) {
  Dir("C:\\many");
  // Starting at 100 keeps the numbers at three digits, so name order equals creation order and the
  // last entry is f169.
  for (int i = 0; i < 70; ++i) Put("C:\\many\\f" + std::to_string(100 + i), "x");
  FileInfoList list(kMemReportArray);
  ASSERT_TRUE(Handler().Enumerate("C:/many", list, false, nullptr, 0));
  ASSERT_EQ(list.size(), 70u);
  const FileInfo* first = &list[0];
  EXPECT_STREQ(list[69].path, "C:/many/f169");
  EXPECT_EQ(&list[0], first);
}

TEST_F(FileHandlerTest, WriteAtomically) {
  Dir("C:\\w");
  FileEntry target = Entry("C:/w/data.json");
  LocalFileHandler& h = *target.handler;
  ASSERT_TRUE(h.WriteAtomically(target, "first", 5));
  EXPECT_EQ(Get("C:\\w\\data.json"), "first");
  EXPECT_EQ(Attributes("C:\\w\\data.json.bak"), INVALID_FILE_ATTRIBUTES);  // a new file is moved in
  ASSERT_TRUE(h.WriteAtomically(target, "second", 6));
  EXPECT_EQ(Get("C:\\w\\data.json"), "second");
  // The replaced content stays behind as the backup.
  EXPECT_EQ(Get("C:\\w\\data.json.bak"), "first");

  // A failure after the temporary file was made removes it again and leaves the target alone.
  for (const char* fault : {"WriteFile", "ReplaceFileW", "CreateFileW"}) {
    SCOPED_TRACE(fault);
    wt::FailCall(fault, 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(h.WriteAtomically(target, "third", 5));
    EXPECT_EQ(Get("C:\\w\\data.json"), "second");
    FileInfoList list(kMemReportArray);
    h.Enumerate("C:/w", list, false, nullptr, 0);
    // The exact list proves that no temporary file remains. The backup is the one from the second
    // write.
    EXPECT_EQ(Paths(list), (std::vector<std::string>{"C:/w/data.json", "C:/w/data.json.bak"}));
  }
  // A bare name has no parent folder, as "abc" shows in PathTexts, and the write is refused.
  FileEntry noFolder = Entry("plain");
  EXPECT_FALSE(h.WriteAtomically(noFolder, "x", 1));
}

TEST_F(FileHandlerTest, InUse) {
  Put("C:\\u.txt", "x");
  FileEntry u = Entry("C:/u.txt");
  EXPECT_FALSE(u.handler->IsInUse(u));
  // Share mode 0 makes a further open fail, which is what being in use means here.
  HANDLE held = CreateFileW(u"C:\\u.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(u.handler->IsInUse(u));
  // A link to a file is opened as Windows opens it, through to the held file.
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\u.lnk", u"C:\\u.txt", 0));
  FileEntry link = Entry("C:/u.lnk");
  EXPECT_TRUE(link.handler->IsInUse(link));
  Dir("C:\\d");
  FileEntry d = Entry("C:/d");
  // The handle held on u.txt lies outside this folder, so it does not count.
  EXPECT_FALSE(d.handler->IsInUse(d));
  CloseHandle(held);
  FileEntry missing = Entry("C:/d/missing.txt");
  EXPECT_FALSE(missing.handler->IsInUse(missing));
  EXPECT_EQ(Attributes("C:\\d\\missing.txt"), INVALID_FILE_ATTRIBUTES);  // not created by the test
}

TEST_F(FileHandlerTest, RecycleBinCanonicalPathsAndFreeSpace) {
  Dir("C:\\r");
  Put("C:\\r\\f", "x");
  FileEntry r = Entry("C:/r");
  EXPECT_TRUE(r.handler->MoveToRecycleBin(r));
  EXPECT_EQ(Attributes("C:\\r"), INVALID_FILE_ATTRIBUTES);
  // The recycle bin is a folder on the host, so a host shell looks for the file there. The *
  // covers whatever precedes "_r" in the name.
  EXPECT_EQ(system(("test -f " + wt::RecycleBinFolder() + "/*_r/f").c_str()), 0);
  // When the shell leaves the path in place, it is deleted outright.
  Dir("C:\\r2");
  wt::FailCall("SHFileOperationW", 1, 0x78);
  FileEntry r2 = Entry("C:/r2");
  EXPECT_TRUE(r2.handler->MoveToRecycleBin(r2));
  EXPECT_EQ(Attributes("C:\\r2"), INVALID_FILE_ATTRIBUTES);
  FileEntry missing = Entry("C:/r3");
  EXPECT_FALSE(missing.handler->MoveToRecycleBin(missing));

  FileEntry messy = Entry("C:\\a\\.\\b\\..\\c"), out;
  ASSERT_TRUE(messy.handler->Canonicalize(messy, out));
  // "." is dropped and "b\.." cancels out, and the result uses forward slashes.
  EXPECT_STREQ(out.path, "C:/a/c");
  // The output entry started without a handler of its own, so Canonicalize must supply one to make
  // it usable.
  EXPECT_EQ(out.handler, messy.handler);

  wt::SetDiskFreeSpace(4096);
  uint64_t bytes = 0;
  EXPECT_TRUE(Handler().DiskFreeSpace("C:\\", &bytes));
  EXPECT_EQ(bytes, 4096u);
  wt::CaptureStdout();
  EXPECT_FALSE(Handler().DiskFreeSpace("C:\\nowhere", &bytes));
  const std::string line = wt::TakeStdout();
  // rfind with position 0 matches only at the start, so this tests for the prefix.
  EXPECT_EQ(line.rfind("GetDiskFreeSpaceEx failed with err '", 0), 0u);
  EXPECT_NE(line.find("'; path was C:\\nowhere\n"), std::string::npos);
}

TEST_F(FileHandlerTest, ReopenForWrite) {
  Put("C:\\re.txt", "old text");
  FileEntry e = Entry("C:/re.txt");
  ASSERT_TRUE(e.handler->Open(e, 0));
  EXPECT_TRUE(e.handler->ReopenForWrite(e, 8));
  // The true result does not promise an open file: with 8 the old read handle is gone and no new
  // one takes its place.
  EXPECT_FALSE(e.IsOpen());
  ASSERT_TRUE(e.handler->ReopenForWrite(e, 0));
  uint64_t n = 0;
  e.handler->Write(e, 3, "new", &n);
  e.handler->Close(e);
  // The eight old bytes are gone, not just the first three overwritten.
  EXPECT_EQ(Get("C:\\re.txt"), "new");
}

// EXPECT_DEATH runs the block in a child process, so the injected failure and the exit do not
// reach the other tests.
TEST(FileHandlerDeathTest, NoTlsIndexEndsTheProcess) {
  EXPECT_DEATH(
      {
        wt::FailCall("TlsAlloc", 0, ERROR_NOT_ENOUGH_MEMORY);
        GetVirtualFileSystem();
      },
      "");
}

}  // namespace
