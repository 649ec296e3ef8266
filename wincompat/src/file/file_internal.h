// The Windows file model over the sandbox (internal to the file area).
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "windows.h"

namespace wincompat::files {

// A Windows path resolved into the sandbox.
struct Resolved {
  bool ok = false;        // false: the text is no valid path (error in `error`)
  DWORD error = 0;
  std::string host;       // host path
  std::string drive;      // "C" or "UNC/server/share": different values are different devices
  std::u16string full;    // the absolute Windows form, backslashes, without "\\?\"
  bool isRoot = false;    // a drive or share root
};

// Resolves a Windows path: "\\?\" and "\\?\UNC\" prefixes, drive letters, UNC names, relative and
// rooted paths against the current directory, "." and "..", letters in any case. A path of
// MAX_PATH units or more without the "\\?\" prefix fails with ERROR_PATH_NOT_FOUND.
Resolved Resolve(LPCWSTR path);
// `anyLength`: no MAX_PATH limit without "\\?\" (text operations such as GetFullPathNameW).
Resolved ResolveUtf16(const std::u16string& path, bool anyLength = false);

// The error for a missing path: ERROR_PATH_NOT_FOUND when the parent folder is missing too.
DWORD MissingError(const std::string& host);
bool Lstat(const std::string& host, struct stat* st);
bool IsDirectoryPath(const std::string& host);  // follows links

// Stored attributes (READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY, NOT_CONTENT_INDEXED) per host path.
DWORD StoredAttributes(const std::string& host, bool directory);
void StoreAttributes(const std::string& host, DWORD attributes);
void ForgetAttributes(const std::string& host);  // the path and everything below it
void MoveAttributes(const std::string& from, const std::string& to);
// Full attributes of a path (INVALID_FILE_ATTRIBUTES when missing).
DWORD AttributesOf(const std::string& host);

// Opens a host path as a Windows file: a regular file, or a folder when `folder` is set. A FIFO,
// socket or device is refused (errno EACCES) before anything can block on it, as Windows refuses a
// path that names no file. O_NONBLOCK applies to the open only. -1 on failure, with errno set.
int OpenHost(const std::string& host, int flags, mode_t mode = 0, bool folder = false);
// The identity Windows gives a file: its volume's serial number and its 64-bit file index.
void FileIdentity(const struct stat& st, DWORD* volumeSerial, uint64_t* index);

// Share modes between open handles: whether a new open with (access, share) may coexist with the
// open handles of the file; whether the file may be deleted or renamed.
bool ShareAllows(const struct stat& st, DWORD access, DWORD share);
bool DeleteAllowed(const struct stat& st);
// The same check against opens held by other processes, and the marks an open holds for them.
bool ShareAllowsElsewhere(const std::string& host, DWORD access, DWORD share);
void HoldShareMarks(int fd, DWORD access, DWORD share);
void RegisterOpen(const struct stat& st, void* key, DWORD access, DWORD share);
void UnregisterOpen(void* key);
// Deletion on close: a file whose deletion is pending (by its disposition, or because a handle
// opened with FILE_FLAG_DELETE_ON_CLOSE was closed) cannot be opened again, and goes when the
// last handle of this process on it closes.
void SetDeletePending(const struct stat& st, bool pending);
bool DeletePending(const struct stat& st);
// Called after a handle's UnregisterOpen: when the file is pending deletion and no handle on it is
// left, removes `host` (if it still names that file), forgets the mark and returns true.
bool DeleteIfLastClosed(const struct stat& st, const std::string& host);

FILETIME ToFileTime(const struct timespec& t);
struct timespec FromFileTime(const FILETIME& f);
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);
std::string RecycleBin();
uint64_t DiskFreeOverride();

// Removes a host tree (files, folders, links themselves; never follows links).
void RemoveTree(const std::string& host);

}  // namespace wincompat::files
