// Folders and names: create, remove, delete, copy, move, replace, temporary names, links,
// enumeration, full paths, the current folder and free space.
// Leaves out: wildcards other than * and ? in the last component, short names, the recycle-bin
// semantics of DeleteFile (deletion is immediate), and per-volume quotas.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "file_internal.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace wincompat::files {
// Both are defined in sandbox.cpp and guard the stored folder with the model's lock. The text must
// be a full path, because relative paths are joined onto it later.
void SetCurrentDirectoryText(const std::u16string& full);
std::u16string CurrentDirectoryText();

namespace {

// Lets a BOOL function set the error and refuse in one return statement. Functions that return a
// handle or a length call SetLastError themselves, since false is not their failure value.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// The result is never empty: "/a/b" gives "/a", while "/a" and a name without a slash both give
// "/".
std::string ParentOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : host.substr(0, slash);
}

// Flushes a file's data, or a folder's entries, to the disk.
void SyncPath(const std::string& host, bool folder) {
  // A folder can only be opened for reading, hence the two sets of flags. Flushing the folder is
  // what makes a new or removed name durable; fsync on the file alone does not cover its entry.
  int fd = open(host.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Copies the data and the access and modification times, but no attributes; callers store or move
// those afterwards. The target is created or truncated at once, so sharing and attribute checks
// have to come before this call.
bool CopyContents(const std::string& from, const std::string& to) {
  // OpenHost does not block and refuses a FIFO, so such a source fails here and cannot hang the
  // copy.
  int in = OpenHost(from, O_RDONLY);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    return false;
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  // read gives 0 at the end of the file and -1 on an error, so the final test of n tells a whole
  // copy from a broken one. A short write counts as a failure.
  while ((n = read(in, buf, sizeof buf)) > 0) {
    if (write(out, buf, (size_t)n) != n) {
      ok = false;
      break;
    }
  }
  struct stat st;
  if (fstat(in, &st) == 0) {
    // Set after the last write, because each write would move the modification time to now.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  close(in);
  close(out);
  return ok && n == 0;
}

// NTFS-like order: names compared by their upper-case form.
std::u16string Upper(const std::u16string& s) {
  // Folds only a to z, so 'a' (97) becomes 'A' (65) and other letters compare by code unit.
  // Folding upwards matters for order: '_' (95) sorts after 'Z' (90), so "aZ" comes before "a_b".
  std::u16string u = s;
  for (auto& c : u)
    if (c >= u'a' && c <= u'z') c = (char16_t)(c - 32);
  return u;
}

// Keeps one point to go back to: `star` is the last * seen and `mark` the place in the name where
// its run ends. On a mismatch the star takes one more unit and matching resumes behind it. For
// "a*b" on "axbb" the star first takes "x", then "xb", and the last "b" matches. Earlier stars
// never need another try, since a later one can absorb the difference.
bool WildcardMatch(const std::u16string& pattern, const std::u16string& name) {
  // Case-insensitive * and ?; "*.*" matches every name as on Windows.
  if (pattern == u"*" || pattern == u"*.*") return true;
  const std::u16string p = Upper(pattern), n = Upper(name);
  size_t pi = 0, ni = 0, star = std::u16string::npos, mark = 0;
  while (ni < n.size()) {
    // A question mark uses up exactly one unit, so "a?" does not match "a".
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u16string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  // Trailing stars may stand for nothing; anything else left in the pattern would need a character
  // that the name no longer has.
  return pi == p.size();
}

// The reported name and the path to examine are kept apart because "." and ".." are reported for
// paths whose last component is different.
struct FindItem {
  std::u16string name;
  std::string host;
};

// The state behind a find handle. StartFind fills the list once, so entries created later do not
// appear in a running search; sizes, times and attributes are still read when an item is handed
// out. `next` is the index of the item FindNextFileW returns next.
class FindObject : public KernelObject {
 public:
  FindObject() : KernelObject("find") {}
  std::vector<FindItem> items;
  size_t next = 0;
};

void Fill(const FindItem& item, WIN32_FIND_DATAW* d) {
  // Also supplies the terminator of cFileName, which the memcpy below does not write.
  memset(d, 0, sizeof *d);
  struct stat st;
  Lstat(item.host, &st);
  d->dwFileAttributes = AttributesOf(item.host);
  // struct stat has no birth time, so the time of the last inode change is reported as the
  // creation time.
  d->ftCreationTime = ToFileTime(st.st_ctim);
  d->ftLastAccessTime = ToFileTime(st.st_atim);
  d->ftLastWriteTime = ToFileTime(st.st_mtim);
  // Folders and links report size 0. The size is split into two halves: 5 GiB (5368709120 bytes)
  // gives a high part of 1 and a low part of 1073741824.
  const uint64_t size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
  d->nFileSizeHigh = (DWORD)(size >> 32);
  d->nFileSizeLow = (DWORD)size;
  // Leaves at least one zeroed unit at the end: MAX_PATH is 260, so at most 259 units are copied.
  const size_t n = std::min(item.name.size(), (size_t)MAX_PATH - 1);
  memcpy(d->cFileName, item.name.data(), n * sizeof(WCHAR));
}

// Common part of both FindFirst functions. It splits the text at the last separator into a folder
// and a pattern, reads and sorts the whole folder, returns the first item directly and puts the
// rest behind the handle. No handle is made when nothing matches.
HANDLE StartFind(LPCWSTR lpFileName, WIN32_FIND_DATAW* data) {
  if (!lpFileName || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string text = lpFileName;
  for (auto& c : text)
    if (c == u'/') c = u'\\';
  const size_t slash = text.rfind(u'\\');
  // The separator stays with the folder, so "C:\*" searches "C:\" and "\x" searches "\". Text
  // without a separator is a pattern for the current folder.
  std::u16string folder = slash == std::u16string::npos ? u"." : text.substr(0, slash + 1);
  const std::u16string pattern = slash == std::u16string::npos ? text : text.substr(slash + 1);
  if (folder.size() == 2 && folder[1] == u':') folder += u"\\";
  Resolved r = ResolveUtf16(folder.empty() ? u"\\" : folder);
  if (!r.ok) {
    SetLastError(r.error);
    return INVALID_HANDLE_VALUE;
  }
  if (!IsDirectoryPath(r.host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Tested after the folder, so "C:\dir\" reports a missing file if the folder exists and a
  // missing path if it does not.
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  std::vector<FindItem> found;
  if (DIR* d = opendir(r.host.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Skipped here because readdir returns them at no fixed place; they are added in front of
      // the sorted list below.
      if (n == "." || n == "..") continue;
      std::u16string w = Widen(n);
      if (WildcardMatch(pattern, w)) found.push_back({w, r.host + "/" + n});
    }
    closedir(d);
  }
  // readdir has no useful order, so the names are sorted to give a stable listing.
  std::sort(found.begin(), found.end(), [](const FindItem& a, const FindItem& b) { return Upper(a.name) < Upper(b.name); });
  // Folders other than a root list themselves and their parent first.
  if (!r.isRoot) {
    // The two entries obey the pattern too: "*" lists them and "*.txt" does not.
    if (WildcardMatch(pattern, u".")) find->items.push_back({u".", r.host});
    if (WildcardMatch(pattern, u"..")) find->items.push_back({u"..", r.host + "/.."});
  }
  find->items.insert(find->items.end(), found.begin(), found.end());
  if (find->items.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Fill(find->items[0], data);
  // Item 0 has just been returned, so FindNextFileW continues with item 1.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(find);
}

}  // namespace
}  // namespace wincompat::files

using namespace wincompat::files;

extern "C" {

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  WINC_FAULT_WIN32("CreateDirectoryW", FALSE);
  // Folder names stop 12 units short of MAX_PATH unless the long form is used.
  if (lpPathName && std::u16string(lpPathName).rfind(u"\\\\?\\", 0) != 0 && std::u16string(lpPathName).size() >= 248)
    return Fail(ERROR_FILENAME_EXCED_RANGE);
  Resolved r = Resolve(lpPathName);
  if (!r.ok) return Fail(r.error);
  struct stat st;
  // Lstat does not follow links, so a link whose target is gone still occupies the name.
  if (Lstat(r.host, &st) || r.isRoot) return Fail(ERROR_ALREADY_EXISTS);
  // Separates a missing parent from other mkdir failures, which all become ERROR_ACCESS_DENIED.
  if (MissingError(r.host) == ERROR_PATH_NOT_FOUND) return Fail(ERROR_PATH_NOT_FOUND);
  if (mkdir(r.host.c_str(), 0777) != 0) return Fail(ERROR_ACCESS_DENIED);
  // Overwrites an entry that may remain from an earlier item at the same path.
  StoreAttributes(r.host, 0);
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  WINC_FAULT_WIN32("RemoveDirectoryW", FALSE);
  Resolved r = Resolve(lpPathName);
  if (!r.ok) return Fail(r.error);
  struct stat st;
  if (!Lstat(r.host, &st)) return Fail(MissingError(r.host));
  const DWORD a = AttributesOf(r.host);
  // AttributesOf marks a link to a folder as a directory, so such links pass this test while files
  // and links to files fail it.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return Fail(ERROR_DIRECTORY);
  if (a & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  // Handled before rmdir, which refuses a symbolic link.
  if (S_ISLNK(st.st_mode)) {
    // A directory link: the link goes, its target stays.
    unlink(r.host.c_str());
    ForgetAttributes(r.host);
    return TRUE;
  }
  // Refuses while this process has the folder open without FILE_SHARE_DELETE.
  if (!DeleteAllowed(st)) return Fail(ERROR_SHARING_VIOLATION);
  // POSIX allows either errno value for a folder that still has entries.
  if (rmdir(r.host.c_str()) != 0) return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED);
  // Without this a later item of the same name would inherit the attributes.
  ForgetAttributes(r.host);
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  WINC_FAULT_WIN32("DeleteFileW", FALSE);
  Resolved r = Resolve(lpFileName);
  if (!r.ok) return Fail(r.error);
  struct stat st;
  if (!Lstat(r.host, &st)) return Fail(MissingError(r.host));
  const DWORD a = AttributesOf(r.host);
  // Links to folders belong to RemoveDirectoryW. A link to a file passes, and unlink then removes
  // the link and not its target.
  if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && (a & FILE_ATTRIBUTE_DIRECTORY))) return Fail(ERROR_ACCESS_DENIED);
  if ((a & FILE_ATTRIBUTE_READONLY) || DeletePending(st)) return Fail(ERROR_ACCESS_DENIED);
  if (!DeleteAllowed(st)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlink(r.host.c_str()) != 0) return Fail(ERROR_ACCESS_DENIED);
  ForgetAttributes(r.host);
  return TRUE;
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  WINC_FAULT_WIN32("CopyFileW", FALSE);
  Resolved from = Resolve(lpExistingFileName), to = Resolve(lpNewFileName);
  if (!from.ok) return Fail(from.error);
  if (!to.ok) return Fail(to.error);
  struct stat st, dst;
  // stat follows links, so copying a link copies the content of its target.
  if (stat(from.host.c_str(), &st) != 0) return Fail(MissingError(from.host));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // Treats the copy as an open for reading that tolerates other readers: it fails if an existing
  // open denies reading or has write or delete access.
  if (!ShareAllows(st, GENERIC_READ, FILE_SHARE_READ)) return Fail(ERROR_SHARING_VIOLATION);
  if (Lstat(to.host, &dst)) {
    if (bFailIfExists) return Fail(ERROR_FILE_EXISTS);
    const DWORD a = AttributesOf(to.host);
    if ((a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) return Fail(ERROR_ACCESS_DENIED);
    // Sharing nothing means that any open of the target with data or delete access stops the
    // overwrite.
    if (!ShareAllows(dst, GENERIC_WRITE, 0)) return Fail(ERROR_SHARING_VIOLATION);
  } else if (MissingError(to.host) == ERROR_PATH_NOT_FOUND) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  if (!CopyContents(from.host, to.host)) return Fail(ERROR_ACCESS_DENIED);
  // The directory, reparse and normal bits fall away in StoreAttributes. A hidden source therefore
  // gives a copy that is hidden and marked for archiving.
  StoreAttributes(to.host, AttributesOf(from.host) | FILE_ATTRIBUTE_ARCHIVE);
  return TRUE;
}

// A copy as CopyFileW makes it; the progress routine is not called and the cancel flag not read.
BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, LPPROGRESS_ROUTINE, LPVOID, LPBOOL,
                        DWORD dwCopyFlags) {
  WINC_FAULT_WIN32("CopyFileExW", FALSE);
  return CopyFileW(lpExistingFileName, lpNewFileName, (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) ? TRUE : FALSE);
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the disk (the file and the folders
// involved flushed). Leaves out: MOVEFILE_DELAY_UNTIL_REBOOT, MOVEFILE_CREATE_HARDLINK and
// MOVEFILE_FAIL_IF_NOT_TRACKABLE (refused with ERROR_INVALID_PARAMETER).
BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  WINC_FAULT_WIN32("MoveFileExW", FALSE);
  if ((dwFlags & ~(DWORD)(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) ||
      !lpExistingFileName || !lpNewFileName)
    return Fail(ERROR_INVALID_PARAMETER);
  Resolved from = Resolve(lpExistingFileName), to = Resolve(lpNewFileName);
  if (!from.ok) return Fail(from.error);
  if (!to.ok) return Fail(to.error);
  struct stat st, dst;
  if (!Lstat(from.host, &st)) return Fail(MissingError(from.host));
  if (DeletePending(st)) return Fail(ERROR_ACCESS_DENIED);
  if (!DeleteAllowed(st)) return Fail(ERROR_SHARING_VIOLATION);
  // Compares drive names, not host devices: C: and D: count as different volumes even though their
  // folders sit in the same sandbox root.
  const bool sameDevice = from.drive == to.drive;
  // A folder cannot change volume even with MOVEFILE_COPY_ALLOWED; the copy path below handles
  // single files only.
  if (!sameDevice && (S_ISDIR(st.st_mode) || !(dwFlags & MOVEFILE_COPY_ALLOWED))) return Fail(ERROR_NOT_SAME_DEVICE);
  // Has to precede the look at the destination, which would find the source itself and report that
  // it exists.
  if (from.host == to.host) return TRUE;
  if (Lstat(to.host, &dst)) {
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    const DWORD a = AttributesOf(to.host);
    // MOVEFILE_REPLACE_EXISTING replaces files only, never a folder or a read-only item.
    if (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) return Fail(ERROR_ACCESS_DENIED);
    if (!DeleteAllowed(dst)) return Fail(ERROR_SHARING_VIOLATION);
  } else if (MissingError(to.host) == ERROR_PATH_NOT_FOUND) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  if (sameDevice) {
    if (rename(from.host.c_str(), to.host.c_str()) != 0) return Fail(ERROR_ACCESS_DENIED);
  } else {
    if (!CopyContents(from.host, to.host)) return Fail(ERROR_ACCESS_DENIED);
    // The copy must be on the disk before the source is unlinked, or a crash in between could lose
    // both.
    if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncPath(to.host, false);
    unlink(from.host.c_str());
  }
  if (dwFlags & MOVEFILE_WRITE_THROUGH) {
    // Follows the rename or unlink, since the changed folder entries are what is flushed. A shared
    // parent is flushed once.
    SyncPath(ParentOf(to.host), true);
    if (ParentOf(from.host) != ParentOf(to.host)) SyncPath(ParentOf(from.host), true);
  }
  // Moves the entries of everything below a moved folder as well, and drops what was stored for a
  // replaced destination.
  MoveAttributes(from.host, to.host);
  return TRUE;
}

// Moves across drives by copying, but fails if the destination exists because no replace flag is
// passed.
BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

// Works by renaming: target to backup, if one is named, then replacement to target. The flags are
// ignored.
BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName,
                         DWORD, LPVOID, LPVOID) {
  WINC_FAULT_WIN32("ReplaceFileW", FALSE);
  Resolved target = Resolve(lpReplacedFileName), replacement = Resolve(lpReplacementFileName);
  if (!target.ok) return Fail(target.error);
  if (!replacement.ok) return Fail(replacement.error);
  struct stat st, rst;
  if (!Lstat(target.host, &st)) return Fail(MissingError(target.host));
  if (!Lstat(replacement.host, &rst)) return Fail(MissingError(replacement.host));
  if (!DeleteAllowed(st) || !DeleteAllowed(rst)) return Fail(ERROR_SHARING_VIOLATION);
  if (AttributesOf(target.host) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  // The replaced file keeps its attributes; the old content becomes the backup.
  const DWORD attributes = StoredAttributes(target.host, false);
  if (lpBackupFileName) {
    Resolved backup = Resolve(lpBackupFileName);
    if (!backup.ok) return Fail(backup.error);
    if (rename(target.host.c_str(), backup.host.c_str()) != 0) return Fail(ERROR_ACCESS_DENIED);
    // Takes the entry away from the target path, which is why the attributes were read beforehand.
    MoveAttributes(target.host, backup.host);
  }
  if (rename(replacement.host.c_str(), target.host.c_str()) != 0) return Fail(ERROR_ACCESS_DENIED);
  // The attributes of the replacement are dropped, so a hidden target stays hidden whatever the
  // new file had.
  ForgetAttributes(replacement.host);
  StoreAttributes(target.host, attributes);
  return TRUE;
}

// Has two modes. A non-zero uUnique only builds the name, without creating or checking a file.
// Zero tries successive numbers until a new file could be created, and returns the number used.
UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  WINC_FAULT_WIN32("GetTempFileNameW", 0);
  if (!lpPathName || !lpTempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string folder = lpPathName;
  Resolved dir = ResolveUtf16(folder);
  if (!dir.ok || !IsDirectoryPath(dir.host)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  std::u16string prefix = lpPrefixString ? std::u16string(lpPrefixString).substr(0, 3) : u"";
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u"\\";
  // Starting from the process id makes processes that share a folder begin at different numbers;
  // the count goes on across calls.
  static UINT counter = (UINT)getpid();
  for (int attempt = 0; attempt < 65535; ++attempt) {
    // Uses the low 16 bits and replaces 0 by 1, because a return value of 0 means failure: a
    // counter of 0x20000 gives 1.
    UINT n = uUnique ? uUnique : (UINT)((++counter & 0xFFFF) ? (counter & 0xFFFF) : 1);
    char hex[8];
    snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    std::u16string name = folder + prefix + Widen(hex) + u".TMP";
    // The caller's buffer is taken to hold MAX_PATH units, so the name may have 259 plus the
    // terminator.
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    if (uUnique) {
      memcpy(lpTempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
      return uUnique;
    }
    Resolved r = ResolveUtf16(name);
    // O_EXCL makes the check and the creation one step, so two callers cannot be given the same
    // file. Any failure moves on to the next number.
    int fd = open(r.host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    close(fd);
    StoreAttributes(r.host, FILE_ATTRIBUTE_ARCHIVE);
    memcpy(lpTempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return n;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

// The link stores the target's resolved host path, so a relative target is fixed against the
// current folder at the time of the call. The target need not exist. The flags are ignored, since
// AttributesOf finds out from the target whether this is a folder link.
BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR lpSymlinkFileName, LPCWSTR lpTargetFileName, DWORD) {
  WINC_FAULT_WIN32("CreateSymbolicLinkW", FALSE);
  Resolved link = Resolve(lpSymlinkFileName), target = Resolve(lpTargetFileName);
  if (!link.ok) return Fail(link.error);
  if (!target.ok) return Fail(target.error);
  struct stat st;
  if (Lstat(link.host, &st)) return Fail(ERROR_ALREADY_EXISTS);
  if (symlink(target.host.c_str(), link.host.c_str()) != 0) return Fail(ERROR_PATH_NOT_FOUND);
  return TRUE;
}

HANDLE WINAPI FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, LPVOID lpFindFileData,
                               FINDEX_SEARCH_OPS fSearchOp, LPVOID lpSearchFilter, DWORD) {
  WINC_FAULT_WIN32("FindFirstFileExW", INVALID_HANDLE_VALUE);
  // The accepted levels all return the same data, and the search operation does not filter the
  // list.
  if (fInfoLevelId >= FindExInfoMaxInfoLevel || fSearchOp >= FindExSearchMaxSearchOp || lpSearchFilter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return StartFind(lpFileName, static_cast<WIN32_FIND_DATAW*>(lpFindFileData));
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  WINC_FAULT_WIN32("FindFirstFileW", INVALID_HANDLE_VALUE);
  return StartFind(lpFileName, lpFindFileData);
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  WINC_FAULT_WIN32("FindNextFileW", FALSE);
  auto find = wincompat::LookupAs<FindObject>(hFindFile);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  // The index stays at the end, so further calls give the same error.
  if (find->next >= find->items.size()) return Fail(ERROR_NO_MORE_FILES);
  Fill(find->items[find->next++], lpFindFileData);
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
  WINC_FAULT_WIN32("FindClose", FALSE);
  // The typed lookup keeps a handle of another kind from being closed here.
  if (!wincompat::LookupAs<FindObject>(hFindFile)) return Fail(ERROR_INVALID_HANDLE);
  wincompat::RemoveHandle(hFindFile);
  return TRUE;
}

// On success returns the length without the terminator, otherwise the size needed including it.
// "C:\a\..\b" becomes "C:\b": the result is 4, or 5 if the buffer holds fewer than 5 units. The
// path need not exist.
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  WINC_FAULT_WIN32("GetFullPathNameW", 0);
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string in = lpFileName;
  const bool extended = in.rfind(u"\\\\?\\", 0) == 0;
  // A text operation: no length limit. Without "\\?\" names lose their trailing dots and spaces.
  Resolved r = ResolveUtf16(in, !extended);
  if (!r.ok) {
    SetLastError(r.error);
    return 0;
  }
  std::u16string out = r.full;
  // ResolveUtf16 strips the long prefix, so it is put back here: "\\srv\s\x" becomes
  // "\\?\UNC\srv\s\x".
  if (extended) out = (out.rfind(u"\\\\", 0) == 0 ? u"\\\\?\\UNC\\" + out.substr(2) : u"\\\\?\\" + out);
  // A trailing separator of the input stays.
  if (!in.empty() && (in.back() == u'\\' || in.back() == u'/') && out.back() != u'\\') out += u'\\';
  if (out.size() + 1 > nBufferLength) return (DWORD)out.size() + 1;
  memcpy(lpBuffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  if (lpFilePart) {
    // A path that ends in a separator has no file part and gives null.
    size_t slash = out.rfind(u'\\');
    *lpFilePart = slash + 1 < out.size() ? lpBuffer + slash + 1 : nullptr;
  }
  return (DWORD)out.size();
}

// Follows the length rule of GetFullPathNameW: for "C:\dir" the result is 6, or 7 if the buffer is
// too small.
DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::u16string cur = CurrentDirectoryText();
  if (cur.size() + 1 > nBufferLength) return (DWORD)cur.size() + 1;
  memcpy(lpBuffer, cur.c_str(), (cur.size() + 1) * sizeof(WCHAR));
  return (DWORD)cur.size();
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
  WINC_FAULT_WIN32("SetCurrentDirectoryW", FALSE);
  Resolved r = Resolve(lpPathName);
  if (!r.ok) return Fail(r.error);
  if (!IsDirectoryPath(r.host)) return Fail(MissingError(r.host));
  // Only the model's text changes; the host process keeps its own working folder.
  SetCurrentDirectoryText(r.full);
  return TRUE;
}

BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  WINC_FAULT_WIN32("GetDiskFreeSpaceExW", FALSE);
  // Without a name the host's root folder is measured.
  Resolved r = lpDirectoryName ? Resolve(lpDirectoryName) : ResolveUtf16(u"\\");
  if (!r.ok) return Fail(r.error);
  // An existing file, or a missing name in an existing folder, gives ERROR_DIRECTORY; a missing
  // parent gives ERROR_PATH_NOT_FOUND.
  if (!IsDirectoryPath(r.host)) return Fail(MissingError(r.host) == ERROR_FILE_NOT_FOUND ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
  struct statvfs vfs;
  uint64_t avail = 0, total = 0, free = 0;
  if (statvfs(r.host.c_str(), &vfs) == 0) {
    // Counts are in units of f_frsize and widened before multiplying: 2000000 units of 4096 bytes
    // are 8192000000, more than 32 bits hold. f_bavail leaves out blocks reserved for privileged
    // users, f_bfree includes them.
    avail = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    total = (uint64_t)vfs.f_blocks * vfs.f_frsize;
    free = (uint64_t)vfs.f_bfree * vfs.f_frsize;
  }
  // Zero means no override. The total size remains the real one.
  if (uint64_t o = DiskFreeOverride()) avail = free = o;
  if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = avail;
  if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = total;
  if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = free;
  return TRUE;
}

}  // extern "C"
