// Standard handles and anonymous pipes as kernel objects over file descriptors, with reads that
// another thread can cancel (CancelSynchronousIo).
// Leaves out: pipe buffer sizes (nSize is ignored), inheritance flags, overlapped reads, console
// input modes, and zero-byte writes into a pipe (on Windows they complete the reader's ReadFile
// with 0 bytes; here they deliver nothing). A successful read of 0 bytes is only returned for
// regular files at their end; a pipe whose writers are all gone fails with ERROR_BROKEN_PIPE, as
// on Windows.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <io.h>

#include "windows.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace wincompat {
namespace {

DWORD ErrnoToWin32(int e) {
  switch (e) {
    case EPIPE: return ERROR_NO_DATA;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

// One cancellation channel per thread that is inside a read, keyed by the thread id that
// GetCurrentThreadId and GetThreadId report.
struct PendingRead {
  int cancelFd;
  bool cancelled;
};
std::mutex& PendingLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<DWORD, PendingRead>& Pending() {
  static auto* p = new std::map<DWORD, PendingRead>;
  return *p;
}

thread_local int t_cancelFd = -1;

int ThreadCancelFd() {
  if (t_cancelFd < 0) t_cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return t_cancelFd;
}

// Ignored at load: a write into a pipe without readers fails with ERROR_NO_DATA instead of ending
// the process, as on Windows.
[[maybe_unused]] const bool g_sigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

class FdObject : public KernelObject {
 public:
  FdObject(const char* kind, int fd, bool owns) : KernelObject(kind), fd_(fd), owns_(owns) {}
  ~FdObject() override {
    if (owns_ && fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }
  // Hands the descriptor over (to _open_osfhandle): the object no longer closes it.
  int Release() {
    owns_ = false;
    return fd_;
  }

  BOOL Read(void* buffer, DWORD toRead, DWORD* read) override {
    if (read) *read = 0;
    DWORD tid = GetCurrentThreadId();
    int cancelFd = ThreadCancelFd();
    {
      std::lock_guard<std::mutex> g(PendingLock());
      Pending()[tid] = PendingRead{cancelFd, false};
    }
    BOOL ok = DoRead(buffer, toRead, read, cancelFd);
    DWORD err = GetLastError();
    {
      std::lock_guard<std::mutex> g(PendingLock());
      Pending().erase(tid);
    }
    uint64_t drain;
    while (::read(cancelFd, &drain, sizeof drain) > 0) {
    }
    SetLastError(err);
    return ok;
  }

  BOOL Write(const void* buffer, DWORD toWrite, DWORD* written) override {
    if (written) *written = 0;
    const char* p = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
      ssize_t n = ::write(fd_, p + done, toWrite - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        SetLastError(ErrnoToWin32(errno));
        if (written) *written = done;
        return FALSE;
      }
      done += (DWORD)n;
    }
    if (written) *written = done;
    return TRUE;
  }

 private:
  BOOL DoRead(void* buffer, DWORD toRead, DWORD* read, int cancelFd) {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
      }
      if (fds[1].revents & POLLIN) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
      }
      if (fds[0].revents & POLLNVAL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      if (!fds[0].revents) continue;
      ssize_t n = ::read(fd_, buffer, toRead);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
      }
      if (n == 0 && toRead > 0) {
        struct stat st{};
        if (fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
          SetLastError(ERROR_BROKEN_PIPE);
          return FALSE;
        }
      }
      if (read) *read = (DWORD)n;
      return TRUE;
    }
  }

  int fd_;
  bool owns_;
};

namespace {

struct StdHandles {
  std::mutex lock;
  bool made[3] = {false, false, false};
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
};

// Which standard streams the process was started with, seen when the layer is loaded, before any
// descriptor the process opens later can take a free number 0, 1 or 2.
struct StartupStreams {
  bool open[3];
  StartupStreams() {
    for (int i = 0; i < 3; ++i) open[i] = fcntl(i, F_GETFD) >= 0;
  }
};
const StartupStreams g_startupStreams;
StdHandles& Std() {
  static auto* s = new StdHandles;
  return *s;
}

int StdIndex(DWORD which) {
  if (which == STD_INPUT_HANDLE) return 0;
  if (which == STD_OUTPUT_HANDLE) return 1;
  if (which == STD_ERROR_HANDLE) return 2;
  return -1;
}

}  // namespace
}  // namespace wincompat

extern "C" {

// The standard handles are made on first use over descriptors 0, 1 and 2; a stream the process
// was started without (or that is closed since) gives a null handle, as on Windows.
HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  using namespace wincompat;
  WINC_FAULT_WIN32("GetStdHandle", INVALID_HANDLE_VALUE);
  int i = StdIndex(nStdHandle);
  if (i < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  StdHandles& s = Std();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.made[i]) {
    s.made[i] = true;
    if (g_startupStreams.open[i] && fcntl(i, F_GETFD) >= 0)
      s.handles[i] = InsertHandle(std::make_shared<FdObject>("std_stream", i, true));
  }
  return s.handles[i];
}

BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle) {
  using namespace wincompat;
  int i = StdIndex(nStdHandle);
  if (i < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  StdHandles& s = Std();
  std::lock_guard<std::mutex> g(s.lock);
  s.made[i] = true;
  s.handles[i] = hHandle;
  return TRUE;
}

BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES, DWORD) {
  using namespace wincompat;
  WINC_FAULT_WIN32("CreatePipe", FALSE);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  *hReadPipe = InsertHandle(std::make_shared<FdObject>("pipe", fds[0], true));
  *hWritePipe = InsertHandle(std::make_shared<FdObject>("pipe", fds[1], true));
  return TRUE;
}

// Cancels the read the thread is blocked in (it fails with ERROR_OPERATION_ABORTED); fails with
// ERROR_NOT_FOUND when the thread is in no read of this layer.
BOOL WINAPI CancelSynchronousIo(HANDLE hThread) {
  using namespace wincompat;
  WINC_FAULT_WIN32("CancelSynchronousIo", FALSE);
  DWORD tid = GetThreadId(hThread);
  if (!tid) return FALSE;
  std::lock_guard<std::mutex> g(PendingLock());
  auto it = Pending().find(tid);
  if (it == Pending().end() || it->second.cancelled) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  it->second.cancelled = true;
  uint64_t one = 1;
  if (write(it->second.cancelFd, &one, sizeof one) < 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

// Only the count of unread bytes (FIONREAD) of the layer's pipe ends. Leaves out: reading the
// bytes without removing them, message counts.
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  using namespace wincompat;
  WINC_FAULT_WIN32("PeekNamedPipe", FALSE);
  auto stream = std::dynamic_pointer_cast<FdObject>(LookupHandle(hNamedPipe));
  struct stat st{};
  if (!stream || fstat(stream->Fd(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    SetLastError(stream ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((lpBuffer && nBufferSize) || lpBytesLeftThisMessage) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  int available = 0;
  if (ioctl(stream->Fd(), FIONREAD, &available) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  if (lpBytesRead) *lpBytesRead = 0;
  if (lpTotalBytesAvail) *lpTotalBytesAvail = (DWORD)available;
  return TRUE;
}

// Pipes (and sockets) are FILE_TYPE_PIPE, terminals FILE_TYPE_CHAR, files FILE_TYPE_DISK; objects
// of the kind "pipe" are pipes too; other objects FILE_TYPE_UNKNOWN with no error, as for an event
// on Windows.
DWORD WINAPI GetFileType(HANDLE hFile) {
  using namespace wincompat;
  auto object = LookupHandle(hFile);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  if (auto stream = std::dynamic_pointer_cast<FdObject>(object)) {
    struct stat st{};
    if (fstat(stream->Fd(), &st) != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FILE_TYPE_UNKNOWN;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    return FILE_TYPE_DISK;
  }
  if (strcmp(object->Kind(), "file") == 0) return FILE_TYPE_DISK;
  if (strcmp(object->Kind(), "pipe") == 0) return FILE_TYPE_PIPE;
  SetLastError(NO_ERROR);
  return FILE_TYPE_UNKNOWN;
}

// A process of this layer always has its standard streams and no console of its own to make.
BOOL WINAPI AllocConsole(void) {
  WINC_FAULT_WIN32("AllocConsole", FALSE);
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI FreeConsole(void) { return TRUE; }

int _open_osfhandle(intptr_t osfhandle, int) {
  using namespace wincompat;
  auto obj = LookupAs<FdObject>((HANDLE)osfhandle);
  if (!obj) {
    errno = EBADF;
    return -1;
  }
  return obj->Release();
}

intptr_t _get_osfhandle(int fd) {
  if (fd >= 0 && fd <= 2) return (intptr_t)GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  errno = EBADF;
  return -1;
}

}  // extern "C"
