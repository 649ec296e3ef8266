// Threads of other processes: tool-help thread snapshots over /proc, OpenThread, SuspendThread,
// ResumeThread and GetThreadContext over ptrace; module snapshots over /proc/PID/maps.
// Leaves out: access rights (a handle may do everything the user may do), threads of the calling
// process (they cannot be suspended or read this way: ERROR_ACCESS_DENIED), thread priorities and
// usage counts in the snapshot, and ptrace calls from more than one thread: the first thread that
// suspends a thread is its tracer, and the others get ERROR_ACCESS_DENIED for it. A suspended
// thread that gets a signal keeps it until it is resumed.
#include "remote_threads.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "tlhelp32.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace wincompat::remote {

namespace {

struct Suspension {
  DWORD count = 0;
  DWORD tracer = 0;
  int signal = 0;  // a signal that was on its way when the thread stopped, delivered at the detach
};

std::mutex& SuspensionLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<DWORD, Suspension>& Suspensions() {
  static auto* m = new std::map<DWORD, Suspension>;
  return *m;
}

std::vector<DWORD> NumericEntries(const std::string& folder) {
  std::vector<DWORD> out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    unsigned long v = strtoul(e->d_name, &end, 10);
    if (end != e->d_name && *end == 0) out.push_back((DWORD)v);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until the seized thread stops; false when it ended instead. The interrupt or a group stop
// is the stop asked for; a signal on its way stops the thread too, and is kept in *signal.
bool WaitForStop(pid_t tid, int* signal) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(tid, &status, __WALL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    if (!WIFSTOPPED(status)) continue;
    *signal = status >> 16 == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
    return true;
  }
}

}  // namespace

std::vector<DWORD> ThreadsOf(DWORD pid) {
  std::vector<DWORD> ids = NumericEntries("/proc/" + std::to_string(pid) + "/task");
  // The first thread's id is the process id; ids that wrapped around may be smaller.
  auto first = std::find(ids.begin(), ids.end(), pid);
  if (first != ids.end()) std::rotate(ids.begin(), first, first + 1);
  return ids;
}

DWORD OwnerOf(DWORD tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/status", (unsigned)tid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  unsigned long tgid = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Tgid: %lu", &tgid) == 1) break;
  fclose(f);
  return (DWORD)tgid;
}

DWORD Suspend(DWORD tid) {
  std::lock_guard<std::mutex> g(SuspensionLock());
  if (OwnerOf(tid) == (DWORD)getpid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return (DWORD)-1;
  }
  Suspension& s = Suspensions()[tid];
  if (s.count > 0) {
    if (s.tracer != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return (DWORD)-1;
    }
    return s.count++;
  }
  if (ptrace(PTRACE_SEIZE, (pid_t)tid, nullptr, nullptr) != 0) {
    DWORD error = errno == ESRCH ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED;
    Suspensions().erase(tid);
    SetLastError(error);
    return (DWORD)-1;
  }
  int signal = 0;
  if (ptrace(PTRACE_INTERRUPT, (pid_t)tid, nullptr, nullptr) != 0 || !WaitForStop((pid_t)tid, &signal)) {
    ptrace(PTRACE_DETACH, (pid_t)tid, nullptr, nullptr);
    Suspensions().erase(tid);
    SetLastError(ERROR_INVALID_HANDLE);
    return (DWORD)-1;
  }
  s.tracer = GetCurrentThreadId();
  s.count = 1;
  s.signal = signal;
  return 0;
}

DWORD Resume(DWORD tid) {
  std::lock_guard<std::mutex> g(SuspensionLock());
  auto it = Suspensions().find(tid);
  if (it == Suspensions().end()) return 0;
  if (it->second.tracer != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return (DWORD)-1;
  }
  DWORD previous = it->second.count--;
  if (it->second.count == 0) {
    ptrace(PTRACE_DETACH, (pid_t)tid, nullptr, (void*)(uintptr_t)it->second.signal);
    Suspensions().erase(it);
  }
  return previous;
}

bool IsSuspended(DWORD tid) {
  std::lock_guard<std::mutex> g(SuspensionLock());
  auto it = Suspensions().find(tid);
  return it != Suspensions().end() && it->second.count > 0 && it->second.tracer == GetCurrentThreadId();
}

bool ReadContext(DWORD tid, CONTEXT* c) {
  user_regs_struct r{};
  if (ptrace(PTRACE_GETREGS, (pid_t)tid, nullptr, &r) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const DWORD flags = c->ContextFlags;
  if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    c->Rip = r.rip;
    c->Rsp = r.rsp;
    c->Rbp = r.rbp;
    c->EFlags = (DWORD)r.eflags;
    c->SegCs = (WORD)r.cs;
    c->SegSs = (WORD)r.ss;
  }
  if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
    c->Rax = r.rax;
    c->Rbx = r.rbx;
    c->Rcx = r.rcx;
    c->Rdx = r.rdx;
    c->Rsi = r.rsi;
    c->Rdi = r.rdi;
    c->R8 = r.r8;
    c->R9 = r.r9;
    c->R10 = r.r10;
    c->R11 = r.r11;
    c->R12 = r.r12;
    c->R13 = r.r13;
    c->R14 = r.r14;
    c->R15 = r.r15;
  }
  if ((flags & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS) {
    c->SegDs = (WORD)r.ds;
    c->SegEs = (WORD)r.es;
    c->SegFs = (WORD)r.fs;
    c->SegGs = (WORD)r.gs;
  }
  if ((flags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
    // The kernel's FXSAVE image is the layout of the context's floating-point area.
    user_fpregs_struct fp{};
    static_assert(sizeof fp == sizeof c->FltSave, "FXSAVE image");
    if (ptrace(PTRACE_GETFPREGS, (pid_t)tid, nullptr, &fp) == 0) {
      memcpy(&c->FltSave, &fp, sizeof fp);
      c->MxCsr = c->FltSave.MxCsr;
    }
  }
  return true;
}

std::vector<Mapping> MappingsOf(DWORD pid) {
  std::vector<Mapping> out;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
  if (!f) return out;
  char line[4096 + 256];
  while (fgets(line, sizeof line, f)) {
    Mapping m;
    char perms[8] = {0};
    unsigned long long start = 0, end = 0, offset = 0;
    int consumed = 0;
    if (sscanf(line, "%llx-%llx %7s %llx %*s %*s%n", &start, &end, perms, &offset, &consumed) < 4) continue;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.readable = perms[0] == 'r';
    m.executable = perms[2] == 'x';
    const char* p = line + consumed;
    while (*p == ' ' || *p == '\t') ++p;
    m.path = p;
    while (!m.path.empty() && (m.path.back() == '\n' || m.path.back() == ' ')) m.path.pop_back();
    out.push_back(std::move(m));
  }
  fclose(f);
  return out;
}

namespace {

class RemoteThreadObject : public KernelObject {
 public:
  explicit RemoteThreadObject(DWORD tid) : KernelObject("thread"), tid_(tid) {}
  ~RemoteThreadObject() override {
    // Suspensions made through this handle end with it, as a closed handle leaves nothing held
    // by this process.
    while (held_ > 0 && Resume(tid_) != (DWORD)-1) --held_;
  }
  DWORD Tid() const { return tid_; }
  DWORD held_ = 0;

 private:
  DWORD tid_;
};

class SnapshotObject : public KernelObject {
 public:
  SnapshotObject() : KernelObject("toolhelp snapshot") {}
  std::vector<std::pair<DWORD, DWORD>> threads;  // thread id, owner
  size_t next = 0;
  DWORD pid = 0;
  std::vector<Module> modules;
  size_t nextModule = 0;
};

BOOL CopyThreadEntry(HANDLE snapshot, LPTHREADENTRY32 entry, bool first) {
  auto s = LookupAs<SnapshotObject>(snapshot);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!entry || entry->dwSize < 16) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (first) s->next = 0;
  if (s->next >= s->threads.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  THREADENTRY32 full{};
  full.dwSize = (DWORD)std::min<size_t>(entry->dwSize, sizeof full);
  full.cntUsage = 0;
  full.th32ThreadID = s->threads[s->next].first;
  full.th32OwnerProcessID = s->threads[s->next].second;
  full.tpBasePri = 8;
  ++s->next;
  memcpy(entry, &full, full.dwSize);
  return TRUE;
}

BOOL CopyModuleEntry(HANDLE snapshot, LPMODULEENTRY32 entry, bool first) {
  auto s = LookupAs<SnapshotObject>(snapshot);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!entry || entry->dwSize < sizeof(MODULEENTRY32)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (first) s->nextModule = 0;
  if (s->nextModule >= s->modules.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const Module& m = s->modules[s->nextModule++];
  MODULEENTRY32 full{};
  full.dwSize = sizeof full;
  full.th32ModuleID = 1;
  full.th32ProcessID = s->pid;
  full.GlblcntUsage = full.ProccntUsage = 0xFFFF;
  full.modBaseAddr = (BYTE*)(uintptr_t)m.base;
  full.modBaseSize = (DWORD)std::min<uint64_t>(m.end - m.base, 0xFFFFFFFFu);
  full.hModule = (HMODULE)(uintptr_t)m.base;
  std::string name = m.path.substr(m.path.find_last_of("/\\") + 1);
  snprintf(full.szModule, sizeof full.szModule, "%s", name.c_str());
  snprintf(full.szExePath, sizeof full.szExePath, "%s", m.path.c_str());
  memcpy(entry, &full, sizeof full);
  return TRUE;
}

}  // namespace

DWORD RemoteThreadIdOf(HANDLE handle) {
  auto t = LookupAs<RemoteThreadObject>(handle);
  return t ? t->Tid() : 0;
}

}  // namespace wincompat::remote

extern "C" {

// Every thread of the system, as Windows lists them whatever process id is given; a snapshot
// without TH32CS_SNAPTHREAD lists none. With TH32CS_SNAPMODULE the files mapped into the process
// (0: the caller), with their Linux paths; a process that is gone fails with ERROR_PARTIAL_COPY.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
  using namespace wincompat;
  WINC_FAULT_WIN32("CreateToolhelp32Snapshot", INVALID_HANDLE_VALUE);
  auto s = std::make_shared<remote::SnapshotObject>();
  if (dwFlags & TH32CS_SNAPTHREAD) {
    for (DWORD pid : remote::NumericEntries("/proc"))
      for (DWORD tid : remote::ThreadsOf(pid)) s->threads.emplace_back(tid, pid);
  }
  if (dwFlags & TH32CS_SNAPMODULE) {
    s->pid = th32ProcessID ? th32ProcessID : GetCurrentProcessId();
    bool gone = false;
    s->modules = remote::ModuleListOf(s->pid, &gone);
    if (gone) {
      SetLastError(ERROR_PARTIAL_COPY);
      return INVALID_HANDLE_VALUE;
    }
  }
  return InsertHandle(s);
}

BOOL WINAPI Thread32First(HANDLE hSnapshot, LPTHREADENTRY32 lpte) {
  return wincompat::remote::CopyThreadEntry(hSnapshot, lpte, true);
}

BOOL WINAPI Thread32Next(HANDLE hSnapshot, LPTHREADENTRY32 lpte) {
  return wincompat::remote::CopyThreadEntry(hSnapshot, lpte, false);
}

BOOL WINAPI Module32First(HANDLE hSnapshot, LPMODULEENTRY32 lpme) {
  return wincompat::remote::CopyModuleEntry(hSnapshot, lpme, true);
}

BOOL WINAPI Module32Next(HANDLE hSnapshot, LPMODULEENTRY32 lpme) {
  return wincompat::remote::CopyModuleEntry(hSnapshot, lpme, false);
}

HANDLE WINAPI OpenThread(DWORD, BOOL, DWORD dwThreadId) {
  using namespace wincompat;
  WINC_FAULT_WIN32("OpenThread", nullptr);
  if (!dwThreadId || !remote::OwnerOf(dwThreadId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return InsertHandle(std::make_shared<remote::RemoteThreadObject>(dwThreadId));
}

DWORD WINAPI SuspendThread(HANDLE hThread) {
  using namespace wincompat;
  WINC_FAULT_WIN32("SuspendThread", (DWORD)-1);
  auto t = LookupAs<remote::RemoteThreadObject>(hThread);
  if (!t) {
    SetLastError(LookupHandle(hThread) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return (DWORD)-1;
  }
  DWORD previous = remote::Suspend(t->Tid());
  if (previous != (DWORD)-1) ++t->held_;
  return previous;
}

BOOL WINAPI GetThreadContext(HANDLE hThread, LPCONTEXT lpContext) {
  using namespace wincompat;
  WINC_FAULT_WIN32("GetThreadContext", FALSE);
  auto t = LookupAs<remote::RemoteThreadObject>(hThread);
  if (!t) {
    SetLastError(LookupHandle(hThread) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpContext) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // A running thread is held for the read, so the registers belong to one moment.
  const bool hold = !remote::IsSuspended(t->Tid());
  if (hold && remote::Suspend(t->Tid()) == (DWORD)-1) return FALSE;
  bool ok = remote::ReadContext(t->Tid(), lpContext);
  if (hold) remote::Resume(t->Tid());
  return ok ? TRUE : FALSE;
}

}  // extern "C"

// ResumeThread of a thread of another process (the core's ResumeThread hands such handles here).
namespace wincompat::remote {
bool ResumeRemoteThread(HANDLE handle, DWORD* previous) {
  auto t = LookupAs<RemoteThreadObject>(handle);
  if (!t) return false;
  *previous = Resume(t->Tid());
  if (*previous != (DWORD)-1 && *previous > 0 && t->held_ > 0) --t->held_;
  return true;
}
}  // namespace wincompat::remote
