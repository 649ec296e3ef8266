/*
 * Carries out file operations on Windows by turning entry paths into wide Win32 paths and calling
 * the Win32 API. Stream calls such as Read, Write and Seek work on the OS handle kept in the
 * entry, so Open must succeed first, and they share that handle's file position. Queries and file
 * management mostly go by path and need no open handle. Many methods call RecordOutcome soon after
 * the Win32 call, while the last error still belongs to it; the retry loops then read the entry's
 * errorCode. Special folders are looked up once and cached.
 */
#include "PlatformDependent/Win/LocalFileSystemWindows.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>

#include "PlatformDependent/Win/WaitableTimer.h"
#include "PlatformDependent/Win/WinUnicode.h"
#include "PlatformDependent/Win/WinUtils.h"
#include "Runtime/Logging/LogAssert.h"
#include "Runtime/Utilities/FileUtilities.h"
#include "Runtime/Utilities/PathNameUtility.h"
#include "Runtime/Utilities/Word.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

namespace {

const DWORD kAccessRead = 0x120089;       // FILE_GENERIC_READ
const DWORD kAccessWrite = 0x120116;      // FILE_GENERIC_WRITE
// The bitwise OR of the two masks above: 0x120089 | 0x120116 = 0x12019F.
const DWORD kAccessReadWrite = 0x12019F;  // both
// Total attempts in Delete and Move, the first one included, so at most four failures are followed
// by another try.
const int kRetries = 5;
const double kRetrySleep = 0.01;

HANDLE H(const FileEntry& e) { return (HANDLE)e.osHandle; }

// Joins the two 32-bit halves and shifts the result by kFileTimeToTicks; a high part of 1 and a
// low part of 2 give 0x100000002 plus that offset. SetModificationTime subtracts the same offset,
// so the two must stay inverse.
uint64_t Ticks(const FILETIME& f) { return (((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime) + kFileTimeToTicks; }

// Turns backslashes into slashes, keeping a UNC head ("\\server\") as it is.
void NormaliseSeparators(core::string& s) { BackslashesToSlashes(s); }

core::string ToUtf8(const WCHAR* w, size_t n) {
  core::string s(kMemDefault);
  NarrowUtf16(w, n, s, CP_UTF8);
  return s;
}

// The length test must come first, or name + n - m would point before the string. "A.TMP" against
// ".tmp" has n = 5 and m = 4, so the comparison starts at index 1 and matches.
bool EndsWithIgnoreCase(const char* name, const char* suffix) {
  const size_t n = strlen(name), m = strlen(suffix);
  return n >= m && CompareIgnoreCaseZ(name + n - m, suffix) == 0;
}

// The file's size through its (link) target: open it for reading and measure it.
uint64_t MeasureByOpening(const core::wide_string& path, bool* opened) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  *opened = h != INVALID_HANDLE_VALUE;
  if (!*opened) return 0;
  LARGE_INTEGER zero, end, back;
  zero.QuadPart = 0;
  end.QuadPart = 0;
  // Moving to the end yields the end position, which is the size in bytes.
  SetFilePointerEx(h, zero, &end, FILE_END);
  SetFilePointerEx(h, zero, &back, FILE_BEGIN);
  CloseHandle(h);
  return (uint64_t)end.QuadPart;
}

}  // namespace

WindowsFileHandler::WindowsFileHandler(MemoryLabel) : m_ApplicationDataFolder(kMemDefault), m_CachesFolder(kMemDefault) {}

WindowsFileHandler::~WindowsFileHandler() {}

// Guards methods that need a path. The last error is set before RecordOutcome runs, so a path that
// was cut off is reported as a name that is too long instead of with some stale error.
bool WindowsFileHandler::Usable(FileEntry& entry) {
  if (!entry.pathTooLong) return true;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  RecordOutcome(entry, false);
  return false;
}

// Widens the absolute path, flips the slashes, and for long paths resolves it and adds the prefix
// that lifts the MAX_PATH limit. An empty result means there is no path to use; callers that must
// report this check Usable first.
core::wide_string WindowsFileHandler::ToWideAbsolutePath(const FileEntry& entry) {
  core::wide_string wide(kMemDefault);
  if (entry.pathTooLong || !entry.path[0]) return wide;
  const core::string absolute = AbsolutePath(entry.path);
  WidenUtf8(absolute, wide);
  WCHAR* d = wide.data();
  // The long form is passed on without the usual parsing, so forward slashes would not be taken as
  // separators there.
  for (size_t i = 0; i < wide.size(); ++i)
    if (d[i] == '/') d[i] = '\\';
  // The length is counted in UTF-8 bytes, which is at least the number of UTF-16 units, so text
  // with non-ASCII characters may switch to the long form early but not late.
  if (absolute.size() < 248) return wide;
  // The long form takes only absolute paths: resolve relative ones (and "." and "..") first.
  DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need > 0) {
    core::wide_string full(kMemDefault);
    // The first call returns the length with the terminator, the second one without it. So got <
    // need means the path fitted, and resizing to got drops the terminator again.
    full.resize(need);
    const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got > 0 && got < need) {
      full.resize(got);
      wide = full;
    }
  }
  core::wide_string prefixed(kMemDefault);
  const WCHAR* w = wide.c_str();
  if (wide.size() >= 2 && w[0] == '\\' && w[1] == '\\') {
    // A path that already starts with "\\?\" is returned without a second prefix.
    if (!(wide.size() >= 4 && w[2] == '?' && w[3] == '\\')) {
      static const WCHAR kUnc[] = {'\\', '\\', '?', '\\', 'U', 'N', 'C', 0};
      prefixed.assign(kUnc, 7);
      // Starting at w + 1 drops one of the two leading backslashes: "\\server\share" becomes
      // "\\?\UNC" followed by "\server\share".
      prefixed.append(w + 1, wide.size() - 1);
      return prefixed;
    }
    return wide;
  }
  static const WCHAR kLong[] = {'\\', '\\', '?', '\\', 0};
  prefixed.assign(kLong, 4);
  prefixed.append(w, wide.size());
  return prefixed;
}

// --- streams --------------------------------------------------------------------------------------

bool WindowsFileHandler::Open(FileEntry& entry, int mode) {
  // Mode 0 reads an existing file and lets others read, write or delete it meanwhile. Mode 1
  // writes alone and starts with an empty file. Mode 2 reads and writes, keeps existing contents
  // and lets others read. Mode 3 writes alone and continues at the end. Modes 1 to 3 create a
  // missing file.
  DWORD access, share, disposition;
  switch (mode) {
    case 0:
      access = kAccessRead, share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition = OPEN_EXISTING;
      break;
    case 1:
      access = kAccessWrite, share = 0, disposition = CREATE_ALWAYS;
      break;
    case 2:
      access = kAccessReadWrite, share = FILE_SHARE_READ, disposition = OPEN_ALWAYS;
      break;
    case 3:
      access = kAccessWrite, share = 0, disposition = OPEN_ALWAYS;
      break;
    default:
      // Any other mode touches neither the entry nor the disk, and counts as success.
      return true;
  }
  if (!Usable(entry)) return false;
  // An entry that is already open keeps its handle and the access it was opened with; the mode
  // asked for now changes neither.
  if (!entry.IsOpen()) {
    // The bits of createFlags have the same meaning as those taken by SetAttributeFlags.
    DWORD attributes = 0;
    if (entry.createFlags & 1) attributes |= FILE_ATTRIBUTE_TEMPORARY;
    if (entry.createFlags & 2) attributes |= FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (entry.createFlags & 4) attributes |= FILE_ATTRIBUTE_HIDDEN;
    HANDLE h = CreateFileW(ToWideAbsolutePath(entry).c_str(), access, share, nullptr, disposition,
                           attributes ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    entry.osHandle = h;
    RecordOutcome(entry, h != INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS leaves the file position at 0, so without this step mode 3 would overwrite the
    // start of an existing file.
    if (mode == 3 && h != INVALID_HANDLE_VALUE) {
      LARGE_INTEGER zero;
      zero.QuadPart = 0;
      if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
        // Close makes further system calls and records its own outcome, so the seek's error is
        // saved, put back and recorded last. The handle is set to INVALID_HANDLE_VALUE so that the
        // test below returns false.
        const DWORD e = GetLastError();
        Close(entry);
        entry.osHandle = INVALID_HANDLE_VALUE;
        SetLastError(e);
        RecordOutcome(entry, false);
      }
    }
  }
  if (H(entry) == INVALID_HANDLE_VALUE) return false;
  BindEntry(entry);
  return true;
}

// Reads from the current position and advances it. Reaching the end early is no error: asking for
// 100 bytes with 40 left returns true and sets *bytesRead to 40. The next call gets 0 bytes and
// returns false, as does a failed read, so callers tell the two apart by the recorded outcome.
bool WindowsFileHandler::Read(FileEntry& entry, uint64_t size, void* buffer, uint64_t* bytesRead) {
  if (!entry.IsOpen()) return false;
  *bytesRead = 0;
  // A request for nothing returns false here, whereas Write with size 0 returns true.
  if (size == 0) return false;
  char* p = static_cast<char*>(buffer);
  uint64_t remaining = size;
  bool ok = true;
  while (remaining > 0) {
    // ReadFile takes a 32-bit count, so larger requests are split. 5 GiB (5368709120 bytes)
    // becomes one chunk of 4294967295 and one of 1073741825.
    const DWORD chunk = remaining > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)remaining;
    DWORD got = 0;
    ok = ReadFile(H(entry), p, chunk, &got, nullptr) != FALSE;
    RecordOutcome(entry, ok);
    *bytesRead += got;
    p += got;
    // Subtracts what was asked for, not what arrived, so a short read at the end of the file does
    // not keep the loop going.
    remaining -= chunk;
    if (!ok) break;
  }
  return ok && *bytesRead > 0;
}

// Seeks, then reads, so the position is left behind the bytes read and a following Read continues
// from there. If the entry is not open or the seek fails, *bytesRead is not written.
bool WindowsFileHandler::ReadAt(FileEntry& entry, const uint64_t& offset, uint64_t size, void* buffer,
                                uint64_t* bytesRead) {
  if (!entry.IsOpen()) return false;
  LARGE_INTEGER to;
  to.QuadPart = (LONGLONG)offset;
  const bool ok = SetFilePointerEx(H(entry), to, nullptr, FILE_BEGIN) != FALSE;
  if (!ok) {
    RecordOutcome(entry, false);
    return false;
  }
  return Read(entry, size, buffer, bytesRead);
}

// Writes at the current position in chunks that fit a 32-bit count. It returns true only if all
// bytes were written; after a partial write *bytesWritten tells how many got through, and the
// position has moved by that much.
bool WindowsFileHandler::Write(FileEntry& entry, uint64_t size, const void* buffer, uint64_t* bytesWritten) {
  if (!entry.IsOpen()) return false;
  *bytesWritten = 0;
  const char* p = static_cast<const char*>(buffer);
  uint64_t remaining = size;
  while (remaining > 0) {
    const DWORD chunk = remaining > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)remaining;
    DWORD put = 0;
    const bool ok = WriteFile(H(entry), p, chunk, &put, nullptr) != FALSE;
    RecordOutcome(entry, ok);
    *bytesWritten += put;
    p += put;
    remaining -= chunk;
    // A failed chunk ends the write: later chunks would land at the wrong offset.
    if (!ok || put != chunk) break;
  }
  return *bytesWritten == size;
}

// Moves the handle's position and leaves it after the written bytes, so it affects later Read and
// Write calls on the same entry. *bytesWritten is not set when the seek fails.
bool WindowsFileHandler::WriteAt(FileEntry& entry, const uint64_t& offset, uint64_t size, const void* buffer,
                                 uint64_t* bytesWritten) {
  if (!entry.IsOpen()) return false;
  LARGE_INTEGER to;
  to.QuadPart = (LONGLONG)offset;
  if (!SetFilePointerEx(H(entry), to, nullptr, FILE_BEGIN)) {
    RecordOutcome(entry, false);
    return false;
  }
  return Write(entry, size, buffer, bytesWritten);
}

bool WindowsFileHandler::Close(FileEntry& entry) {
  // Closing an entry that is not open succeeds, so a repeated Close does no harm.
  if (!entry.IsOpen()) return true;
  const bool ok = CloseHandle(H(entry)) != FALSE;
  RecordOutcome(entry, ok);
  // Cleared even when CloseHandle fails, so that the old handle value is not used again.
  entry.osHandle = nullptr;
  return ok;
}

bool WindowsFileHandler::Seek(FileEntry& entry, const int64_t& offset, int origin) {
  if (!entry.IsOpen()) return false;
  // Origin 2 counts from the current position and 3 from the end; any other value counts from the
  // start. With origin 3 an offset of -10 lands ten bytes before the end.
  const DWORD method = origin == 2 ? FILE_CURRENT : origin == 3 ? FILE_END : FILE_BEGIN;
  LARGE_INTEGER d;
  d.QuadPart = offset;
  const bool ok = SetFilePointerEx(H(entry), d, nullptr, method) != FALSE;
  RecordOutcome(entry, ok);
  return ok;
}

// A move by zero from the current position reports where the pointer stands without changing it.
// The result 0 can mean the start of the file, an entry that is not open or a failure.
uint64_t WindowsFileHandler::Position(FileEntry& entry) {
  if (!entry.IsOpen()) return 0;
  LARGE_INTEGER zero, pos;
  zero.QuadPart = 0;
  const bool ok = SetFilePointerEx(H(entry), zero, &pos, FILE_CURRENT) != FALSE;
  RecordOutcome(entry, ok);
  return ok ? (uint64_t)pos.QuadPart : 0;
}

// SetEndOfFile cuts or extends the file at the current position, so the pointer is moved to the
// new size and afterwards put back. After a cut from 100 to 50 bytes, a position of 80 is restored
// as 80, past the new end.
bool WindowsFileHandler::Truncate(FileEntry& entry, const uint64_t& size) {
  if (!entry.IsOpen()) return false;
  LARGE_INTEGER zero, saved, to;
  zero.QuadPart = 0;
  SetFilePointerEx(H(entry), zero, &saved, FILE_CURRENT);
  to.QuadPart = (LONGLONG)size;
  SetFilePointerEx(H(entry), to, nullptr, FILE_BEGIN);
  const bool ok = SetEndOfFile(H(entry)) != FALSE;
  // Restoring the position may change the last error, so the one from SetEndOfFile is kept for
  // RecordOutcome.
  const DWORD e = GetLastError();
  SetFilePointerEx(H(entry), saved, nullptr, FILE_BEGIN);
  SetLastError(e);
  RecordOutcome(entry, ok);
  return ok;
}

// Records an outcome only when the target cannot be opened, and then returns 0. On success the
// outcome recorded by the caller stands.
uint64_t WindowsFileHandler::LinkTargetSize(FileEntry& entry, const core::wide_string& path) {
  bool opened = false;
  const uint64_t size = MeasureByOpening(path, &opened);
  if (!opened) RecordOutcome(entry, false);
  return size;
}

uint64_t WindowsFileHandler::Size(FileEntry& entry) {
  // An open handle is asked first, since the size found through the path can lag behind writes
  // made through the handle. If that query fails, the path is used after all.
  if (entry.IsOpen()) {
    LARGE_INTEGER s;
    if (GetFileSizeEx(H(entry), &s)) return (uint64_t)s.QuadPart;
  }
  if (!Usable(entry)) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  const core::wide_string path = ToWideAbsolutePath(entry);
  const bool ok = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != FALSE;
  RecordOutcome(entry, ok);
  if (!ok) return 0;
  // The attribute data of a link describes the link itself, so its target has to be opened and
  // measured.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkTargetSize(entry, path);
  return ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// --- queries --------------------------------------------------------------------------------------

bool WindowsFileHandler::Attributes(FileEntry& entry, WIN32_FILE_ATTRIBUTE_DATA& data) {
  if (entry.pathTooLong) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return GetFileAttributesExW(ToWideAbsolutePath(entry).c_str(), GetFileExInfoStandard, &data) != FALSE;
}

bool WindowsFileHandler::IsDirectory(FileEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  return Attributes(entry, d) && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Anything that exists and is not a directory counts as a file. A missing path gives false here
// and in IsDirectory, so one is not the negation of the other.
bool WindowsFileHandler::IsFile(FileEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  return Attributes(entry, d) && !(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WindowsFileHandler::IsHidden(FileEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  const bool ok = Attributes(entry, d);
  RecordOutcome(entry, ok);
  return ok && (d.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
}

bool WindowsFileHandler::IsLink(FileEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  const bool ok = Attributes(entry, d);
  RecordOutcome(entry, ok);
  return ok && (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool WindowsFileHandler::IsReadOnly(FileEntry& entry) {
  if (entry.pathTooLong) return false;
  const DWORD a = GetFileAttributesW(ToWideAbsolutePath(entry).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

// Returns 0 when the attributes cannot be read, with the failure recorded in the entry.
uint64_t WindowsFileHandler::ModificationTime(FileEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  const bool ok = Attributes(entry, d);
  RecordOutcome(entry, ok);
  return ok ? Ticks(d.ftLastWriteTime) : 0;
}

bool WindowsFileHandler::Exists(FileEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  return Attributes(entry, d);
}

// A file is tested by opening it with no sharing; a folder is in use as soon as one item inside it
// is. A path that does not exist is not in use.
bool WindowsFileHandler::IsInUse(FileEntry& entry) {
  if (!Exists(entry)) return false;
  WIN32_FILE_ATTRIBUTE_DATA d;
  Attributes(entry, d);
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;  // a folder link is never entered
    FileInfoList list(kMemReportArray);
    // Lists one level only: a subfolder found here runs this same test on its own contents through
    // the handler of its item.
    if (!Enumerate(entry.path, list, false, nullptr, 0)) return false;
    for (size_t i = 0; i < list.size(); ++i) {
      FileEntry item;
      item.SetPath(list[i].path);
      if (item.handler && item.handler->IsInUse(item)) return true;
    }
    return false;
  }
  // Held open by anyone when it cannot be opened exclusively. Only an existing file is opened, so
  // the test never creates one.
  HANDLE h = CreateFileW(ToWideAbsolutePath(entry).c_str(), kAccessReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}

// --- file management ------------------------------------------------------------------------------

bool WindowsFileHandler::SetAttributeFlags(FileEntry& entry, uint32_t clear, uint32_t set) {
  if (entry.pathTooLong) return false;
  const core::wide_string path = ToWideAbsolutePath(entry);
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  auto map = [&](uint32_t f) {
    DWORD w = 0;
    if (f & 1) w |= FILE_ATTRIBUTE_TEMPORARY;
    if (f & 2) w |= FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (f & 4) w |= FILE_ATTRIBUTE_HIDDEN;
    // Windows does not accept the temporary attribute on a directory, so it is dropped there and
    // the other flags still take effect.
    if (a & FILE_ATTRIBUTE_DIRECTORY) w &= ~(DWORD)FILE_ATTRIBUTE_TEMPORARY;
    return w;
  };
  return SetFileAttributesW(path.c_str(), (a & ~map(clear)) | map(set)) != FALSE;
}

bool WindowsFileHandler::CreateNewFile(FileEntry& entry) {
  if (!Usable(entry)) return false;
  // CREATE_NEW fails if the file exists, and the system makes check and creation one step, so of
  // several callers just one gets true.
  HANDLE h = CreateFileW(ToWideAbsolutePath(entry).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool WindowsFileHandler::CreateFolder(FileEntry& entry) {
  if (!Usable(entry)) return false;
  // Creates one level only: the parent must exist, and an existing folder makes the call fail.
  const bool ok = CreateDirectoryW(ToWideAbsolutePath(entry).c_str(), nullptr) != FALSE;
  RecordOutcome(entry, ok);
  return ok;
}

// Empties a folder depth first, then removes the path itself. The first item that cannot be
// deleted ends the work, and its error code is passed up to this entry; items deleted before it
// stay deleted.
bool WindowsFileHandler::Delete(FileEntry& entry, bool recursive) {
  if (!Usable(entry)) return false;
  const core::wide_string path = ToWideAbsolutePath(entry);
  WIN32_FILE_ATTRIBUTE_DATA d;
  const bool exists = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d) != FALSE;
  const bool directory = exists && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  const bool link = exists && (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // A link to a folder is removed itself; what it points at is never entered.
  if (directory && recursive && !link) {
    FileInfoList list(kMemReportArray);
    Enumerate(entry.path, list, false, nullptr, 0);
    for (size_t i = 0; i < list.size(); ++i) {
      FileEntry item;
      item.SetPath(list[i].path);
      if (!item.handler || !item.handler->Delete(item, true)) {
        if (item.handler) entry.errorCode = item.errorCode;
        list.Clear();
        return false;
      }
    }
  }
  for (int attempt = 1;; ++attempt) {
    // RemoveDirectoryW takes empty folders only, so a folder with contents fails here unless
    // recursive was set. For a link to a folder it removes the link.
    const bool ok = (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) != FALSE;
    RecordOutcome(entry, ok);
    if (ok) return true;
    // Only a denied access is worth another try, since a read-only attribute can cause it and is
    // cleared below. Other errors, such as a missing file, return at once.
    if (entry.errorCode != kFileErrorAccessDenied || attempt == kRetries) return false;
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path.c_str(), a & ~(DWORD)FILE_ATTRIBUTE_READONLY);
    HighResolutionSleep(kRetrySleep);
  }
}

// Asks the shell to delete with undo and judges the result by whether the path still exists, not
// by the shell's return value. A path that does not exist at the start gives false.
bool WindowsFileHandler::MoveToRecycleBin(FileEntry& entry) {
  if (!Usable(entry)) return false;
  VirtualFileSystem& vfs = GetVirtualFileSystem();
  FileEntry target;
  target.SetPath(vfs.ResolvePath(entry.path));
  if (!target.handler || target.pathTooLong) return false;
  FileInfo info;
  if (GetInfo(target, info, 0x80) == 0) return false;
  core::wide_string from = ToWideAbsolutePath(target);
  from.push_back(0);  // double-NUL-terminated list of one
  SHFILEOPSTRUCTW op;
  memset(&op, 0, sizeof op);
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.pTo = nullptr;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI;
  SHFileOperationW(&op);
  // If the item is still there after the shell call, it is deleted for good, with its contents,
  // without going to the recycle bin.
  if (GetInfo(target, info, 0x80) != 0) {
    FileEntry again;
    again.SetPath(vfs.ResolvePath(entry.path));
    if (again.handler) again.handler->Delete(again, true);
  }
  return GetInfo(target, info, 0x80) == 0;
}

bool WindowsFileHandler::Canonicalize(FileEntry& entry, FileEntry& out) {
  if (!Usable(entry)) return false;
  WCHAR buffer[1041];
  memset(buffer, 0, sizeof buffer);
  if (!PathCanonicalizeW(buffer, ToWideAbsolutePath(entry).c_str())) return false;
  size_t n = 0;
  while (buffer[n]) ++n;
  core::string text = ToUtf8(buffer, n);
  NormaliseSeparators(text);
  // The result is built in a separate entry, so out is left unchanged when a step above fails.
  FileEntry temporary;
  temporary.SetPath(text);
  out = temporary;
  return true;
}

// Mode 8 just closes and returns how that went. For other modes the result of closing is ignored
// and the file is opened with Open's mode 1, which starts it empty.
bool WindowsFileHandler::ReopenForWrite(FileEntry& entry, int mode) {
  const bool closed = Close(entry);
  if (mode == 8) return closed;
  return Open(entry, 1);
}

bool WindowsFileHandler::SetReadOnly(FileEntry& entry, bool readOnly) {
  if (entry.pathTooLong) return false;
  const core::wide_string path = ToWideAbsolutePath(entry);
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD next = readOnly ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~(DWORD)FILE_ATTRIBUTE_READONLY);
  return SetFileAttributesW(path.c_str(), next) != FALSE;
}

bool WindowsFileHandler::Copy(FileEntry& source, FileEntry& destination) {
  if (!Usable(source) || !Usable(destination)) return false;
  // The last argument makes an existing destination a failure, so nothing is overwritten; Move, in
  // contrast, replaces an existing file.
  return CopyFileW(ToWideAbsolutePath(source).c_str(), ToWideAbsolutePath(destination).c_str(), TRUE) != FALSE;
}

// Retries like Delete, but clears the read-only attribute on both paths, since either can cause
// the denied access. It sleeps once per path, so a failed round waits twice. Moving between
// volumes fails, as copying is not allowed by the flags.
bool WindowsFileHandler::Move(FileEntry& source, FileEntry& destination) {
  if (!Usable(source) || !Usable(destination)) return false;
  const core::wide_string from = ToWideAbsolutePath(source), to = ToWideAbsolutePath(destination);
  for (int attempt = 1;; ++attempt) {
    const bool ok = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    RecordOutcome(source, ok);
    // The outcome is recorded on the source only, so its code is copied for callers that look at
    // the destination.
    destination.errorCode = source.errorCode;
    if (ok) return true;
    if (source.errorCode != kFileErrorAccessDenied || attempt == kRetries) return false;
    for (const core::wide_string* p : {&from, &to}) {
      const DWORD a = GetFileAttributesW(p->c_str());
      if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(p->c_str(), a & ~(DWORD)FILE_ATTRIBUTE_READONLY);
      HighResolutionSleep(kRetrySleep);
    }
  }
}

// A file handled here is its own container, so its data starts at offset 0 and runs for its full
// size. The out parameters are left alone when the path does not exist.
bool WindowsFileHandler::Locate(FileEntry& entry, core::string& out, uint64_t* offset, uint64_t* size) {
  if (!Exists(entry)) return false;
  out.assign(entry.path, strlen(entry.path));
  *offset = 0;
  *size = entry.handler ? entry.handler->Size(entry) : Size(entry);
  return true;
}

bool WindowsFileHandler::Enumerate(const char* path, FileInfoList& list, bool recursive, uint64_t** total,
                                   uint32_t filter) {
  const size_t n = strlen(path);
  core::string prefix(path, n, kMemTempAlloc);
  core::string pattern(kMemTempAlloc);
  if (n && path[n - 1] == '/') {
    pattern = prefix + core::string_span("*");
  } else {
    pattern = prefix + core::string_span("/*");
    prefix.push_back('/');
  }
  FileEntry search;
  search.SetPath(pattern);
  if (search.pathTooLong) return false;
  const core::wide_string wide = ToWideAbsolutePath(search);
  WIN32_FIND_DATAW data;
  // The basic level leaves out the short 8.3 names, which are not used here. Where the system
  // rejects that level with ERROR_INVALID_PARAMETER, the plain call takes over.
  HANDLE find = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
    find = FindFirstFileW(wide.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool result = true;
  do {
    size_t len = 0;
    while (len < MAX_PATH && data.cFileName[len]) ++len;
    const core::string name = ToUtf8(data.cFileName, len);
    const DWORD a = data.dwFileAttributes;
    const bool directory = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // These two stand for the folder itself and its parent; entering them would recurse without
    // end. In this loop, continue goes on to FindNextFileW, so the next item is still fetched.
    if (directory && (name == "." || name == "..")) continue;
    // A leading dot also counts as hidden here, whereas IsHidden and GetInfo look at the attribute
    // alone.
    const bool hidden = (a & FILE_ATTRIBUTE_HIDDEN) || (name.size() && name[0] == '.');
    const bool readOnly = (a & FILE_ATTRIBUTE_READONLY) != 0;
    const bool link = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (filter) {
      bool skip = false;
      if (!directory && hidden && (filter & kEnumerateSkipHiddenFiles)) skip = true;
      if (directory && hidden && (filter & kEnumerateSkipHiddenFolders)) skip = true;
      if (!directory && !hidden && (filter & kEnumerateSkipVisibleFiles)) skip = true;
      if (directory && !hidden && (filter & kEnumerateSkipVisibleFolders)) skip = true;
      if ((filter & kEnumerateSkipDotCvsBackup) &&
          ((name.size() && name[0] == '.') || CompareIgnoreCaseZ(name.c_str(), "cvs") == 0 ||
           (name.size() && name.back() == '~')))
        skip = true;
      if (!directory && (filter & kEnumerateSkipTmpFiles) && EndsWithIgnoreCase(name.c_str(), ".tmp")) skip = true;
      // This comes before the recursion below, so a folder that is filtered out hides its whole
      // subtree from the list and the total.
      if (skip) continue;
    }
    const core::string full = prefix + core::string_span(name);
    if (filter & kEnumerateSizeOnly) {
      if (!directory && total && *total) **total += ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    } else {
      FileInfo& info = list.Append();
      // Leaves room for the terminator: at most kFileEntryPathSize - 1 bytes are copied.
      const size_t cut = full.size() < kFileEntryPathSize - 1 ? full.size() : kFileEntryPathSize - 1;
      memcpy(info.path, full.data(), cut);
      info.path[cut] = 0;
      // The upper four bits of flags are kept and the lower four rebuilt, so each kFileInfo flag
      // used here has to fit the lower half.
      info.flags = (uint8_t)((info.flags & 0xF0) | (directory ? kFileInfoDirectory : 0) | (link ? kFileInfoLink : 0) |
                             (hidden ? kFileInfoHidden : 0) | (readOnly ? kFileInfoReadOnly : 0));
      // For a link this is the size stored for the link itself; GetInfo measures the target
      // instead.
      info.size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
      info.modificationTime = Ticks(data.ftLastWriteTime);
    }
    // Links are listed but never entered: a link may point outside the tree, or at itself.
    if (directory && recursive && !link) {
      if (!Enumerate(full.c_str(), list, recursive, total, filter)) {
        // Leaves the loop instead of returning, so that the search handle is still closed.
        result = false;
        break;
      }
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return result;
}

// Returns 0 if the path cannot be read, kFileInfoAttributesRead if flags and time were filled in,
// and kFileInfoWithSize if the size was too. Without kFileInfoRequestSize, info.size keeps its old
// value and a link's target is not opened.
uint32_t WindowsFileHandler::GetInfo(FileEntry& entry, FileInfo& info, uint32_t request) {
  if (!Usable(entry)) return 0;
  const core::wide_string path = ToWideAbsolutePath(entry);
  WIN32_FILE_ATTRIBUTE_DATA d;
  const bool ok = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d) != FALSE;
  RecordOutcome(entry, ok);
  if (!ok) return 0;
  const DWORD a = d.dwFileAttributes;
  info.flags = (uint8_t)((info.flags & 0xF0) | ((a & FILE_ATTRIBUTE_DIRECTORY) ? kFileInfoDirectory : 0) |
                         ((a & FILE_ATTRIBUTE_REPARSE_POINT) ? kFileInfoLink : 0) |
                         ((a & FILE_ATTRIBUTE_HIDDEN) ? kFileInfoHidden : 0) |
                         ((a & FILE_ATTRIBUTE_READONLY) ? kFileInfoReadOnly : 0));
  info.modificationTime = Ticks(d.ftLastWriteTime);
  if (!(request & kFileInfoRequestSize)) return kFileInfoAttributesRead;
  info.size = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? LinkTargetSize(entry, path)
                                                   : (((uint64_t)d.nFileSizeHigh << 32) | d.nFileSizeLow);
  return kFileInfoWithSize;
}

bool WindowsFileHandler::Touch(FileEntry& entry) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME f;
  SystemTimeToFileTime(&now, &f);
  return SetModificationTime(entry, Ticks(f));
}

bool WindowsFileHandler::SetModificationTime(FileEntry& entry, const uint64_t& ticks) {
  if (!Usable(entry)) return false;
  // Asks just for the right to change attributes and shares everything, so the time can be set
  // while others have the file open for reading or writing.
  HANDLE h = CreateFileW(ToWideAbsolutePath(entry).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  RecordOutcome(entry, h != INVALID_HANDLE_VALUE);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Undoes the offset added by Ticks, then splits the value into two 32-bit halves.
  const uint64_t v = ticks - kFileTimeToTicks;
  FILETIME f;
  f.dwLowDateTime = (DWORD)v;
  f.dwHighDateTime = (DWORD)(v >> 32);
  // The null arguments leave the creation and last access times as they are.
  const bool ok = SetFileTime(h, nullptr, nullptr, &f) != FALSE;
  RecordOutcome(entry, ok);
  CloseHandle(h);
  return ok;
}

// Writes a temporary file first and then puts it in the place of the target, so a failure while
// writing leaves the old contents untouched. The temporary file is created in the target's folder,
// which keeps both on one volume and makes the last step a rename instead of a copy.
bool WindowsFileHandler::WriteAtomically(FileEntry& entry, const void* buffer, uint64_t size) {
  if (!Usable(entry)) return false;
  core::string folder(kMemTempAlloc);
  if (!ParentOf(entry.path, folder)) return false;
  FileEntry folderEntry;
  folderEntry.SetPath(folder);
  if (folderEntry.pathTooLong) return false;
  const WCHAR prefix[] = {'t', 'm', 'p', 0};
  WCHAR temp[MAX_PATH];
  // With 0 as the number, this call picks an unused name and creates the empty file, which is why
  // it is opened with OPEN_EXISTING below.
  if (GetTempFileNameW(ToWideAbsolutePath(folderEntry).c_str(), prefix, 0, temp) == 0) {
    RecordOutcome(entry, false);
    return false;
  }
  // From here on a failure removes the temporary file again.
  auto fail = [&](HANDLE open) {
    // Closing and deleting can change the last error, so the original one is saved first and
    // restored for RecordOutcome.
    const DWORD e = GetLastError();
    if (open != INVALID_HANDLE_VALUE) CloseHandle(open);
    DeleteFileW(temp);
    SetLastError(e);
    RecordOutcome(entry, false);
    return false;
  };
  HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(h);
  DWORD written = 0;
  // WriteFile takes a 32-bit count, so contents must stay below 4 GiB. A size of 0x100000000 is
  // cast to 0, writes nothing, and fails because written differs from size.
  if (!WriteFile(h, buffer, (DWORD)size, &written, nullptr) || written != size) {
    if (written != size && GetLastError() == 0) SetLastError(ERROR_DISK_FULL);
    return fail(h);
  }
  // Pushes the data to disk before the file gets its final name, so that the name does not come to
  // stand for contents not yet stored.
  FlushFileBuffers(h);
  CloseHandle(h);
  const core::wide_string target = ToWideAbsolutePath(entry);
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (MoveFileExW(temp, target.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    // Another process may have created the target after the check above; then the replacement
    // below handles it. The handle is already closed here, so fail gets INVALID_HANDLE_VALUE and
    // does not close it twice.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(INVALID_HANDLE_VALUE);
  }
  core::wide_string backup(target);
  const WCHAR bak[] = {'.', 'b', 'a', 'k', 0};
  backup.append(bak, 4);
  // ReplaceFileW needs an existing target, hence the separate move for a new file. The previous
  // contents remain beside it under the backup name, so "a.txt" leaves "a.txt.bak".
  if (ReplaceFileW(target.c_str(), temp, backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return true;
  return fail(INVALID_HANDLE_VALUE);
}

bool WindowsFileHandler::DiskFreeSpace(const char* path, uint64_t* bytes) {
  core::wide_string wide(kMemDefault);
  WidenUtf8(path, wide);
  ULARGE_INTEGER available;
  // Asks for the bytes available to the calling user, which can be less than the free space of the
  // disk when quotas apply. On failure *bytes is not written.
  if (GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) {
    *bytes = available.QuadPart;
    return true;
  }
  LogPrintf("GetDiskFreeSpaceEx failed with err '%s'; path was %s\n", FormatSystemError(GetLastError()).c_str(), path);
  return false;
}

// --- special folders ------------------------------------------------------------------------------

void* WindowsFileHandler::ModuleHandle() { return GetModuleHandleW(nullptr); }

// Looked up on the first call and then served from m_ExecutablePath. If the lookup fails, the
// string stays empty and the next call tries again.
core::string WindowsFileHandler::ExecutablePath() {
  if (m_ExecutablePath.empty()) {
    core::wide_string buffer(kMemTempAlloc);
    DWORD size = MAX_PATH;
    DWORD length;
    for (;;) {
      buffer.resize(size);
      length = GetModuleFileNameW((HMODULE)ModuleHandle(), buffer.data(), size);
      // A buffer that is too small returns its full size as the length. A path of 300 characters
      // gives 260 for the first buffer of 260, then 300 for the second of 520, which ends the
      // loop.
      if (length < size) break;
      size += MAX_PATH;
    }
    NarrowUtf16(buffer.data(), length, m_ExecutablePath, CP_UTF8);
    NormaliseSeparators(m_ExecutablePath);
  }
  return core::string(m_ExecutablePath, kMemDefault);
}

core::string WindowsFileHandler::ManagedFolder() { return JoinPathToString(DataFolder(), "Managed"); }

// Fills cache on the first successful call and creates the folder then; later calls return the
// stored path without looking at the disk. A failed lookup returns an empty string and leaves the
// cache empty, so the next call asks the system again.
core::string WindowsFileHandler::KnownFolder(const GUID& id, core::string& cache, bool caches) {
  if (cache.empty()) {
    PWSTR text = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &text);
    core::string folder(kMemDefault);
    if (SUCCEEDED(hr) && text) {
      size_t n = 0;
      while (text[n]) ++n;
      NarrowUtf16(text, n, folder, CP_UTF8);
      NormaliseSeparators(folder);
    }
    // The caller must free this text whether or not the lookup succeeded; a null pointer is
    // accepted.
    CoTaskMemFree(text);
    // Without the system folder there is no place for ours: a relative folder would land in the
    // working directory.
    if (folder.empty()) return core::string(kMemDefault);
    cache = JoinPathToString(folder, "Ovrix");
    if (caches) cache = JoinPathToString(cache, "Caches");
    MakeDirectory(cache);
  }
  return core::string(cache, kMemDefault);
}

core::string WindowsFileHandler::ApplicationDataFolder() {
  return KnownFolder(FOLDERID_RoamingAppData, m_ApplicationDataFolder, false);
}

core::string WindowsFileHandler::CachesFolder() { return KnownFolder(FOLDERID_LocalAppData, m_CachesFolder, true); }
