// Open files: CreateFileW and the calls on file handles, attributes and times by path.
// Leaves out: overlapped I/O, byte-range locks (ERROR_LOCK_VIOLATION comes only from injected
// failures), access checks beyond the READONLY attribute, and deletion on close seen from other
// processes (they can open a file whose deletion is pending here; it goes when this process's
// last handle on it closes).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "file_internal.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace wincompat::files {
namespace {

// GENERIC_ALL satisfies both this test and WantsRead. DELETE or FILE_WRITE_ATTRIBUTES alone
// satisfies neither, so a handle opened just to delete a file or set its times is refused by both
// Read and Write.
bool WantsWrite(DWORD access) {
  return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}
bool WantsRead(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | GENERIC_EXECUTE); }

// An open file or folder behind a handle. It owns the descriptor and the bookkeeping for it: the
// constructor records the open for the share checks, and the destructor takes the record back and
// carries out a pending deletion. The access asked for at open is kept here and tested on each
// call, because the descriptor itself may allow more.
class FileObject : public KernelObject {
 public:
  FileObject(int fd, std::string host, DWORD access, DWORD share, bool deleteOnClose = false)
      : KernelObject("file"), fd_(fd), host_(std::move(host)), access_(access), deleteOnClose_(deleteOnClose) {
    // Without an identity from fstat the open cannot be recorded, and the destructor then skips
    // the deletion steps, which need that identity.
    registered_ = fstat(fd_, &st_) == 0;
    if (registered_) RegisterOpen(st_, this, access, share);
    HoldShareMarks(fd_, access, share);
  }
  // The order matters. This open must leave the register first, or DeleteIfLastClosed would still
  // count it as a handle on the file. The delete-on-close mark must be set before that call too,
  // since the call acts only on files already marked. If other handles remain, the mark stays and
  // the last of them removes the file.
  ~FileObject() override {
    UnregisterOpen(this);
    if (fd_ >= 0) close(fd_);
    if (!registered_) return;
    if (deleteOnClose_) SetDeletePending(st_, true);
    DeleteIfLastClosed(st_, host_);
  }
  const struct stat& Stat() const { return st_; }
  int Fd() const { return fd_; }
  bool Readable() const { return WantsRead(access_); }
  // Loops because one read call may return less than asked for. With 60 bytes left and 100 wanted,
  // the first pass gets 60, the second gets 0, and the call succeeds with 60. On a read error the
  // reported count stays 0, even if earlier passes moved bytes into the buffer.
  BOOL Read(void* buffer, DWORD toRead, DWORD* read) override {
    if (read) *read = 0;
    if (!WantsRead(access_)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    size_t done = 0;
    while (done < toRead) {
      ssize_t n = ::read(fd_, (char*)buffer + done, toRead - done);
      if (n < 0) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
      }
      if (n == 0) break;  // end of file: success with fewer bytes
      done += (size_t)n;
    }
    if (read) *read = (DWORD)done;
    return TRUE;
  }
  // Loops over short writes. Unlike Read, a failure reports how many bytes had already gone out:
  // if 4096 of 10000 were written before the error, the caller gets FALSE and 4096.
  BOOL Write(const void* buffer, DWORD toWrite, DWORD* written) override {
    if (written) *written = 0;
    if (!WantsWrite(access_)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    size_t done = 0;
    while (done < toWrite) {
      ssize_t n = ::write(fd_, (const char*)buffer + done, toWrite - done);
      // A result of 0 counts as failure as well; retrying it could loop for ever without progress.
      if (n <= 0) {
        SetLastError(ERROR_DISK_FULL);
        if (written) *written = (DWORD)done;
        return FALSE;
      }
      done += (size_t)n;
    }
    if (written) *written = (DWORD)done;
    return TRUE;
  }
  int fd() const { return fd_; }
  DWORD access() const { return access_; }
  const std::string& host() const { return host_; }

 private:
  int fd_;
  std::string host_;
  // The access mask as CreateFileW finally settled it, including the DELETE bit added for delete
  // on close.
  DWORD access_;
  bool deleteOnClose_;
  bool registered_ = false;
  // Taken once, at open. It serves as the file's identity and type; callers that need the current
  // size or times call fstat again.
  struct stat st_ = {};
};

// Sets the last error itself, so callers just return their failure value. The shared pointer they
// hold keeps the object, and so its descriptor, alive until they return, even if another thread
// closes the handle meanwhile.
std::shared_ptr<FileObject> FileOf(HANDLE h) {
  auto f = LookupAs<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// A read-only file mapping: the file (its own descriptor) and its size when it was made.
class MappingObject : public KernelObject {
 public:
  MappingObject(int fd, uint64_t size) : KernelObject("file mapping"), fd_(fd), size_(size) {}
  ~MappingObject() override { close(fd_); }
  int fd_;
  uint64_t size_;
};

// Guards Views(). Both objects are allocated once and never freed, so they stay usable while other
// static objects are being destroyed at exit.
std::mutex& ViewLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// The length of each mapped view by its start address. UnmapViewOfFile is given just the address,
// while munmap needs the length too.
std::map<const void*, size_t>& Views() {
  static auto* m = new std::map<const void*, size_t>;
  return *m;
}

}  // namespace
}  // namespace wincompat::files

namespace wincompat::detail {
// Matches the exact start of a view; an address inside one gives 0, as an unknown address does.
size_t ViewSize(const void* base) {
  std::lock_guard<std::mutex> g(files::ViewLock());
  auto it = files::Views().find(base);
  return it == files::Views().end() ? 0 : it->second;
}
}  // namespace wincompat::detail

using namespace wincompat::files;

extern "C" {

// Works in two stages: first every check that can refuse the open, then the open itself, which may
// create or truncate. Keeping that order means a refused call leaves an existing file's contents
// as they were. Folders take their own branch and return early.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  WINC_FAULT_WIN32("CreateFileW", INVALID_HANDLE_VALUE);
  Resolved r = Resolve(lpFileName);
  if (!r.ok) {
    SetLastError(r.error);
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Deleting on close is deleting: the handle holds DELETE access, which the share modes of the
  // file's other handles must allow.
  const bool deleteOnClose = dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
  // Added before the checks below, so that the READONLY test and both share checks see it.
  if (deleteOnClose) dwDesiredAccess |= DELETE;
  struct stat st;
  // stat follows links, so a link to a file is treated as the file it points to.
  const bool exists = stat(r.host.c_str(), &st) == 0;
  if (exists && DeletePending(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // stat failed but the link itself is there. Left to go on, a creating disposition would reach
  // O_CREAT with O_EXCL, which fails on any existing name, links included.
  const bool linkOnly = !exists && Lstat(r.host, &st);  // a dangling link
  if (linkOnly) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    // A folder opens just with FILE_FLAG_BACKUP_SEMANTICS and with OPEN_EXISTING or OPEN_ALWAYS,
    // as the other dispositions would create or empty it.
    if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || dwCreationDisposition == CREATE_NEW ||
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
      SetLastError(dwCreationDisposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    int fd = OpenHost(r.host, O_RDONLY | O_DIRECTORY, 0, true);
    if (fd < 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Here the descriptor is already open, so a sharing refusal has to close it; no FileObject
    // owns it yet.
    if (!ShareAllows(st, dwDesiredAccess, dwShareMode) || !ShareAllowsElsewhere(r.host, dwDesiredAccess, dwShareMode)) {
      close(fd);
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return wincompat::InsertHandle(std::make_shared<FileObject>(fd, r.host, dwDesiredAccess, dwShareMode, deleteOnClose));
  }
  if (!exists && (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING)) {
    SetLastError(MissingError(r.host));
    return INVALID_HANDLE_VALUE;
  }
  if (exists && dwCreationDisposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // The file may be created, but not its parent folder: a missing parent is an error for
  // CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS.
  if (!exists && MissingError(r.host) == ERROR_PATH_NOT_FOUND) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Emptying a file counts as changing it, so this also trips the READONLY test when the caller
  // asked for no write access.
  const bool truncates = exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);
  if (exists) {
    const DWORD attributes = AttributesOf(r.host);
    if ((attributes & FILE_ATTRIBUTE_READONLY) && (WantsWrite(dwDesiredAccess) || truncates || (dwDesiredAccess & DELETE))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Replacing a hidden or system file needs those attributes asked for again.
    if (dwCreationDisposition == CREATE_ALWAYS &&
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) &
            ~(dwFlagsAndAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Must come before OpenHost: with O_TRUNC set, opening first would empty a file that another
    // handle does not share for writing.
    if (!ShareAllows(st, dwDesiredAccess, dwShareMode) || !ShareAllowsElsewhere(r.host, dwDesiredAccess, dwShareMode)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
  }
  // A FIFO, socket or device is no file: refused before the open could block or truncate.
  if (exists && !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Opened for reading and writing whatever was asked; FileObject and the calls below enforce the
  // requested access. O_EXCL makes the open fail if the name has appeared since the stat above,
  // rather than open a file that passed none of the checks.
  int flags = O_RDWR;
  if (!exists) flags |= O_CREAT | O_EXCL;
  if (truncates) flags |= O_TRUNC;
  int fd = OpenHost(r.host, flags, 0666);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!exists || dwCreationDisposition == CREATE_ALWAYS) {
    // The low 16 bits hold attributes, the high ones FILE_FLAG_ values. NORMAL means "no others"
    // and DIRECTORY cannot apply to a file, so both are dropped. HIDDEN with NORMAL, 0x82, becomes
    // 0x02 and is stored as 0x22 with ARCHIVE.
    DWORD a = (dwFlagsAndAttributes & 0xFFFF) & ~(DWORD)(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
    StoreAttributes(r.host, a | FILE_ATTRIBUTE_ARCHIVE);
  }
  HANDLE h =
      wincompat::InsertHandle(std::make_shared<FileObject>(fd, r.host, dwDesiredAccess, dwShareMode, deleteOnClose));
  // Opening or replacing an existing file reports that it existed.
  SetLastError(exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return h;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
  WINC_FAULT_WIN32("SetFilePointerEx", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR : dwMoveMethod == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Turns each move method into an absolute offset, so a target before the start can be told apart
  // from other failures. With FILE_END on a 100-byte file, a distance of -10 gives 90, and -101
  // gives ERROR_NEGATIVE_SEEK.
  off_t base = whence == SEEK_SET ? 0 : lseek(f->fd(), 0, whence);
  if (base + (off_t)liDistanceToMove.QuadPart < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  off_t pos = lseek(f->fd(), base + (off_t)liDistanceToMove.QuadPart, SEEK_SET);
  if (pos < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  WINC_FAULT_WIN32("SetFilePointer", INVALID_SET_FILE_POINTER);
  LARGE_INTEGER d, pos;
  // With a high word, the low word must be taken as unsigned, or its sign would overwrite the high
  // half: high 0 and low -1 mean 4294967295. Without one, the low word is a signed distance, and
  // -1 means one byte back.
  d.QuadPart = lpDistanceToMoveHigh ? (((LONGLONG)*lpDistanceToMoveHigh << 32) | (DWORD)lDistanceToMove)
                                    : (LONGLONG)lDistanceToMove;
  // On failure the last error is the one SetFilePointerEx set.
  if (!SetFilePointerEx(hFile, d, &pos, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = pos.HighPart;
  SetLastError(ERROR_SUCCESS);  // a position whose low word is all ones is not a failure
  return pos.LowPart;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  WINC_FAULT_WIN32("SetEndOfFile", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  if (!WantsWrite(f->access())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The current position becomes the file's size. ftruncate cuts off what lies beyond it, or
  // extends the file with zero bytes if the position is past the end.
  off_t pos = lseek(f->fd(), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd(), pos) != 0) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  WINC_FAULT_WIN32("GetFileInformationByHandle", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  struct stat st;
  // Asks the descriptor again instead of using the copy from open, since the size, times and link
  // count may have changed since.
  if (!lpFileInformation || fstat(f->fd(), &st) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION& info = *lpFileInformation;
  const bool dir = S_ISDIR(st.st_mode);
  info.dwFileAttributes = StoredAttributes(f->host(), dir) | (dir ? FILE_ATTRIBUTE_DIRECTORY : 0);
  // NORMAL is reported just when no other attribute is set.
  if (info.dwFileAttributes == 0) info.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  info.ftCreationTime = ToFileTime(st.st_ctim);
  info.ftLastAccessTime = ToFileTime(st.st_atim);
  info.ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t index = 0;
  FileIdentity(st, &info.dwVolumeSerialNumber, &index);
  const uint64_t size = dir ? 0 : (uint64_t)st.st_size;
  // The 64-bit size goes out in two halves: 4294967301 bytes gives high 1 and low 5.
  info.nFileSizeHigh = (DWORD)(size >> 32);
  info.nFileSizeLow = (DWORD)size;
  info.nNumberOfLinks = (DWORD)st.st_nlink;
  info.nFileIndexHigh = (DWORD)(index >> 32);
  info.nFileIndexLow = (DWORD)index;
  return TRUE;
}

// The delete disposition only: TRUE marks the file for deletion when its last handle closes
// (from then on it cannot be opened), FALSE takes the mark back. Leaves out: every other class
// (ERROR_INVALID_PARAMETER), and POSIX-style deletion that frees the name at once.
BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                       LPVOID lpFileInformation, DWORD dwBufferSize) {
  WINC_FAULT_WIN32("SetFileInformationByHandle", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  if (FileInformationClass != FileDispositionInfo || !lpFileInformation ||
      dwBufferSize < sizeof(FILE_DISPOSITION_INFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The right is fixed when the handle is opened; GENERIC_WRITE does not include it.
  if (!(f->access() & (DELETE | GENERIC_ALL))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const bool remove = static_cast<const FILE_DISPOSITION_INFO*>(lpFileInformation)->DeleteFile != 0;
  if (remove && S_ISDIR(f->Stat().st_mode)) {
    DIR* d = opendir(f->host().c_str());
    bool empty = true;
    // Stops at the first entry other than "." and "..", which is enough to know that the folder is
    // in use.
    for (struct dirent* e; d && empty && (e = readdir(d));)
      empty = !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..");
    if (d) closedir(d);
    if (!empty) {
      SetLastError(ERROR_DIR_NOT_EMPTY);
      return FALSE;
    }
  }
  // Just marks the file. The removal happens in the FileObject destructor, when the last handle on
  // the file goes.
  SetDeletePending(f->Stat(), remove);
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  WINC_FAULT_WIN32("GetFileSizeEx", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd(), &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  lpFileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(hFile, &s)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = (DWORD)s.HighPart;
  // A size whose low word is all ones equals INVALID_FILE_SIZE; the cleared error tells the caller
  // that it is a real size.
  SetLastError(ERROR_SUCCESS);
  return s.LowPart;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  WINC_FAULT_WIN32("FlushFileBuffers", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  fsync(f->fd());
  return TRUE;
}

BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime) {
  WINC_FAULT_WIN32("GetFileTime", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  struct stat st;
  fstat(f->fd(), &st);
  if (lpCreationTime) *lpCreationTime = ToFileTime(st.st_ctim);
  if (lpLastAccessTime) *lpLastAccessTime = ToFileTime(st.st_atim);
  if (lpLastWriteTime) *lpLastWriteTime = ToFileTime(st.st_mtim);
  return TRUE;
}

BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME*, const FILETIME* lpLastAccessTime,
                        const FILETIME* lpLastWriteTime) {
  WINC_FAULT_WIN32("SetFileTime", FALSE);
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  if (!(f->access() & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct timespec times[2];
  // UTIME_OMIT tells futimens to leave that time alone, so a null argument keeps the current
  // value.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (lpLastAccessTime) times[0] = FromFileTime(*lpLastAccessTime);
  if (lpLastWriteTime) times[1] = FromFileTime(*lpLastWriteTime);
  if (futimens(f->fd(), times) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  WINC_FAULT_WIN32("GetFileAttributesExW", FALSE);
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Resolved r = Resolve(lpFileName);
  if (!r.ok) {
    SetLastError(r.error);
    return FALSE;
  }
  struct stat st;
  // Looks at the link itself rather than its target, so a dangling link is found here although
  // CreateFileW reports it missing.
  if (!Lstat(r.host, &st)) {
    SetLastError(MissingError(r.host));
    return FALSE;
  }
  WIN32_FILE_ATTRIBUTE_DATA* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  d->dwFileAttributes = AttributesOf(r.host);
  d->ftCreationTime = ToFileTime(st.st_ctim);
  d->ftLastAccessTime = ToFileTime(st.st_atim);
  d->ftLastWriteTime = ToFileTime(st.st_mtim);
  // A link reports itself (size 0), as a reparse point does.
  const uint64_t size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
  d->nFileSizeHigh = (DWORD)(size >> 32);
  d->nFileSizeLow = (DWORD)size;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  WINC_FAULT_WIN32("GetFileAttributesW", INVALID_FILE_ATTRIBUTES);
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(lpFileName, GetFileExInfoStandard, &d)) return INVALID_FILE_ATTRIBUTES;
  return d.dwFileAttributes;
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  WINC_FAULT_WIN32("SetFileAttributesW", FALSE);
  Resolved r = Resolve(lpFileName);
  if (!r.ok) {
    SetLastError(r.error);
    return FALSE;
  }
  struct stat st;
  // Checked first so that no attributes are recorded for a path that does not exist.
  if (!Lstat(r.host, &st)) {
    SetLastError(MissingError(r.host));
    return FALSE;
  }
  StoreAttributes(r.host, dwFileAttributes);
  return TRUE;
}

// Read-only mappings of whole files, mapped privately with mmap.
// Leaves out: named mappings, writable and executable pages, sizes other than the file's own,
// views at an offset, and mappings of the paging file.
HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCSTR lpName) {
  using namespace wincompat;
  WINC_FAULT_WIN32("CreateFileMappingA", nullptr);
  if (flProtect != PAGE_READONLY || dwMaximumSizeHigh || dwMaximumSizeLow || lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto file = LookupAs<files::FileObject>(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!file->Readable()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st;
  if (fstat(file->Fd(), &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Windows refuses to map an empty file.
  if (st.st_size == 0) {
    SetLastError(ERROR_FILE_INVALID);
    return nullptr;
  }
  // The mapping gets its own descriptor, so the caller may close the file handle and still map
  // views. MappingObject closes it.
  int fd = fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  return InsertHandle(std::make_shared<files::MappingObject>(fd, (uint64_t)st.st_size));
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  using namespace wincompat;
  WINC_FAULT_WIN32("MapViewOfFile", nullptr);
  auto mapping = LookupAs<files::MappingObject>(hFileMappingObject);
  if (!mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A request larger than the file is refused: touching pages wholly past the end of a mapped file
  // raises SIGBUS.
  if (dwDesiredAccess != FILE_MAP_READ || dwFileOffsetHigh || dwFileOffsetLow ||
      dwNumberOfBytesToMap > mapping->size_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Zero bytes asks for the whole file: for 5000 bytes, 0 maps 5000, 4096 maps 4096 and 6000 was
  // refused above.
  size_t size = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : (size_t)mapping->size_;
  void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, mapping->fd_, 0);
  if (view == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // From here the view stands on its own: mmap keeps the pages after the mapping handle and its
  // descriptor are closed.
  std::lock_guard<std::mutex> g(files::ViewLock());
  files::Views()[view] = size;
  return view;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
  using namespace wincompat;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> g(files::ViewLock());
    auto it = files::Views().find(lpBaseAddress);
    if (it == files::Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    size = it->second;
    // Erased before munmap. Once unmapped, the address can be handed to another thread's
    // MapViewOfFile, and erasing afterwards could remove that new view's entry.
    files::Views().erase(it);
  }
  munmap(const_cast<void*>(lpBaseAddress), size);
  return TRUE;
}

}  // extern "C"
