// Processes as kernel objects over pidfds: opening other processes, waiting for their end, exit
// codes, reading their memory, terminating them (TerminateProcess calls Terminate), and the
// current process's object.
// Leaves out: access rights (every handle may do everything the user may do), exit codes wider
// than the 8 bits Linux keeps (an exit status is reported as it arrived), and exit codes of
// processes that another process has already reaped (GetExitCodeProcess then fails). Exit codes
// of processes that are not our children are read from /proc while the process is a zombie, so a
// parent that reaps at once loses them, as a Windows process object does once its last handle
// closes. A process killed by a signal reports the Windows exception code of the matching fault
// (or the code given to TerminateProcess through the same handle).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"
#include "process_object.h"

namespace wincompat {

namespace {
int PidfdOpen(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

// The wait status of a zombie from /proc/<pid>/stat (field 52), or -1 when the process is not a
// zombie any more (reaped, or its id taken by a new process).
int ZombieStatus(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p) return -1;
  ++p;
  // Field 3 is the state; count fields from there up to field 52.
  char state = 0;
  int field = 2;
  char* save = nullptr;
  for (char* tok = strtok_r(p, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 3) state = tok[0];
    if (field == 52) return (state == 'Z' || state == 'X') ? atoi(tok) : -1;
  }
  return -1;
}

DWORD StatusToExitCode(int status, DWORD terminateCode, bool terminated) {
  if (WIFEXITED(status)) return (DWORD)WEXITSTATUS(status);
  if (!WIFSIGNALED(status)) return 1;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;  // access violation
    case SIGILL: return 0xC000001Du;  // illegal instruction
    case SIGFPE: return 0xC0000094u;  // integer divide by zero
    case SIGABRT: return 3;            // the C runtime's abort
    case SIGKILL: return terminated ? terminateCode : 1;
    default: return 1;
  }
}
}  // namespace

ProcessObject::ProcessObject(pid_t pid, int pidfd, bool child)
    : KernelObject("process"), pid_(pid), pidfd_(pidfd), child_(child) {}

ProcessObject::ProcessObject(DWORD recordedId, DWORD recordedExitCode)
    : KernelObject("process"), pid_(0), pidfd_(-1), recorded_(true), recordedId_(recordedId),
      recordedExitCode_(recordedExitCode) {}

ProcessObject::~ProcessObject() {
  // A child we started and that ended is reaped with its last handle, as Windows frees the
  // process object then.
  if (child_ && pidfd_ >= 0 && Exited()) waitpid(pid_, nullptr, WNOHANG);
  if (pidfd_ >= 0) close(pidfd_);
}

DWORD ProcessObject::Id() const { return recorded_ ? recordedId_ : (DWORD)pid_; }

bool ProcessObject::Exited() const {
  if (recorded_) return true;
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

bool ProcessObject::IsSignaled() { return Exited(); }

bool ProcessObject::ExitCode(DWORD* code) {
  if (recorded_) {
    *code = recordedExitCode_;
    return true;
  }
  if (!Exited()) {
    *code = STILL_ACTIVE;
    return true;
  }
  int status = -1;
  {
    // Works for our own children only; others fail with ECHILD.
    siginfo_t info{};
    if (waitid(P_PIDFD, (id_t)pidfd_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      if (info.si_code == CLD_EXITED) status = (info.si_status & 0xFF) << 8;
      else status = info.si_status & 0x7F;
    }
  }
  if (status < 0) status = ZombieStatus(pid_);
  if (status < 0) return false;
  *code = StatusToExitCode(status, terminateCode_, terminated_);
  return true;
}

// SIGKILL: the exit code is remembered by this object for GetExitCodeProcess through it.
BOOL ProcessObject::Terminate(UINT code) {
  if (recorded_) return TRUE;
  if (Exited()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  terminateCode_ = code;
  terminated_ = true;
  if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
    terminated_ = false;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

std::shared_ptr<KernelObject> CurrentProcessObject() {
  static std::shared_ptr<KernelObject>* self =
      new std::shared_ptr<KernelObject>(std::make_shared<ProcessObject>(getpid(), PidfdOpen(getpid()), false));
  return *self;
}

}  // namespace wincompat

extern "C" {

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  using namespace wincompat;
  WINC_FAULT_WIN32("OpenProcess", nullptr);
  if (dwProcessId == 0 || dwProcessId > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = PidfdOpen((pid_t)dwProcessId);
  if (fd < 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return InsertHandle(std::make_shared<ProcessObject>((pid_t)dwProcessId, fd, false));
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  using namespace wincompat;
  WINC_FAULT_WIN32("GetExitCodeProcess", FALSE);
  auto p = LookupAs<ProcessObject>(hProcess);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD code = 0;
  if (!p->ExitCode(&code)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpExitCode) *lpExitCode = code;
  return TRUE;
}

DWORD WINAPI GetProcessId(HANDLE Process) {
  using namespace wincompat;
  auto p = LookupAs<ProcessObject>(Process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return p->Id();
}

// All or nothing: a read that cannot be completed fails with ERROR_PARTIAL_COPY.
BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                              SIZE_T* lpNumberOfBytesRead) {
  using namespace wincompat;
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  WINC_FAULT_WIN32("ReadProcessMemory", FALSE);
  auto p = LookupAs<ProcessObject>(hProcess);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (p->Exited()) {
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  size_t done = 0;
  while (done < nSize) {
    iovec local{(char*)lpBuffer + done, nSize - done};
    iovec remote{(char*)lpBaseAddress + done, nSize - done};
    ssize_t n = process_vm_readv((pid_t)p->Id(), &local, 1, &remote, 1, 0);
    if (n <= 0) {
      SetLastError(n < 0 && errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
      return FALSE;
    }
    done += (size_t)n;
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = nSize;
  return TRUE;
}

}  // extern "C"
