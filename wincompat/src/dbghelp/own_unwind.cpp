// Unwinding the calling process's own stack: RtlCaptureContext, RtlLookupFunctionEntry and
// RtlVirtualUnwind over libdw's CFI unwinder, run on this process with its memory read through
// process_vm_readv (so a bad stack ends the unwind instead of faulting).
// Leaves out: real function-table entries (an entry spans the symbol around the address, or that
// address alone, and its UnwindData is 0), the history table, exception handlers (none is ever
// returned), the context pointers and the establisher frame (0). Registers the unwind data does
// not restore keep their values; a frame that cannot be unwound sets Rip to 0. RtlCaptureContext
// gives the caller's Rip, Rsp and Rbp; the other callee-saved registers are those at the call.
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "windows.h"

namespace {

struct OwnUnwind {
  Dwfl* dwfl = nullptr;
  bool attached = false;
  const CONTEXT* start = nullptr;
  pid_t tid = 0;
};

std::mutex& OwnLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

OwnUnwind& Own() {
  static OwnUnwind* u = new OwnUnwind;
  return *u;
}

const Dwfl_Callbacks kOwnCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};

pid_t OwnNextThread(Dwfl*, void* arg, void** threadArg) {
  if (*threadArg) return 0;
  *threadArg = arg;
  return static_cast<OwnUnwind*>(arg)->tid;
}

bool OwnMemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void*) {
  iovec local{result, sizeof *result};
  iovec remote{(void*)(uintptr_t)address, sizeof *result};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof *result;
}

bool OwnInitialRegisters(Dwfl_Thread* thread, void* arg) {
  const CONTEXT& c = *static_cast<OwnUnwind*>(arg)->start;
  const Dwarf_Word regs[17] = {c.Rax, c.Rdx, c.Rcx, c.Rbx, c.Rsi, c.Rdi, c.Rbp, c.Rsp, c.R8,
                               c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15, c.Rip};
  if (!dwfl_thread_state_registers(thread, 0, 17, regs)) return false;
  dwfl_thread_state_register_pc(thread, c.Rip);
  return true;
}

const Dwfl_Thread_Callbacks kOwnThreadCallbacks = {OwnNextThread, nullptr, OwnMemoryRead, OwnInitialRegisters,
                                                   nullptr,       nullptr};

struct Step {
  int seen = 0;
  CONTEXT* context = nullptr;
  bool done = false;
};

int OnOwnFrame(Dwfl_Frame* frame, void* arg) {
  Step* step = static_cast<Step*>(arg);
  if (step->seen++ == 0) return DWARF_CB_OK;
  Dwarf_Addr pc = 0;
  if (!dwfl_frame_pc(frame, &pc, nullptr)) return DWARF_CB_ABORT;
  CONTEXT& c = *step->context;
  struct {
    unsigned regno;
    DWORD64* slot;
  } const regs[] = {{3, &c.Rbx}, {6, &c.Rbp}, {7, &c.Rsp}, {12, &c.R12}, {13, &c.R13}, {14, &c.R14}, {15, &c.R15}};
  for (const auto& r : regs) {
    Dwarf_Word value = 0;
    if (dwfl_frame_reg(frame, r.regno, &value) == 0) *r.slot = value;
  }
  c.Rip = pc;
  step->done = true;
  return DWARF_CB_ABORT;
}

}  // namespace

extern "C" {

__attribute__((noinline)) void WINAPI RtlCaptureContext(PCONTEXT ContextRecord) {
  ucontext_t uc;
  getcontext(&uc);
  memset(ContextRecord, 0, sizeof *ContextRecord);
  const greg_t* g = uc.uc_mcontext.gregs;
  CONTEXT& c = *ContextRecord;
  c.ContextFlags = CONTEXT_FULL;
  c.Rax = g[REG_RAX], c.Rbx = g[REG_RBX], c.Rcx = g[REG_RCX], c.Rdx = g[REG_RDX];
  c.Rsi = g[REG_RSI], c.Rdi = g[REG_RDI], c.R8 = g[REG_R8], c.R9 = g[REG_R9];
  c.R10 = g[REG_R10], c.R11 = g[REG_R11], c.R12 = g[REG_R12], c.R13 = g[REG_R13];
  c.R14 = g[REG_R14], c.R15 = g[REG_R15];
  void* frame = __builtin_frame_address(0);
  c.Rbp = *static_cast<DWORD64*>(frame);
  c.Rsp = (DWORD64)(uintptr_t)frame + 16;
  c.Rip = (DWORD64)(uintptr_t)__builtin_return_address(0);
}

PRUNTIME_FUNCTION WINAPI RtlLookupFunctionEntry(DWORD64 ControlPc, PDWORD64 ImageBase, PUNWIND_HISTORY_TABLE) {
  Dl_info info{};
  const ElfW(Sym)* sym = nullptr;
  if (!dladdr1((const void*)(uintptr_t)ControlPc, &info, (void**)&sym, RTLD_DL_SYMENT) || !info.dli_fbase)
    return nullptr;
  thread_local RUNTIME_FUNCTION entries[16];
  thread_local unsigned next = 0;
  RUNTIME_FUNCTION& e = entries[next++ % 16];
  const uint64_t base = (uint64_t)(uintptr_t)info.dli_fbase;
  uint64_t begin = ControlPc, end = ControlPc + 1;
  if (sym && info.dli_saddr && sym->st_size) {
    begin = (uint64_t)(uintptr_t)info.dli_saddr;
    end = begin + sym->st_size;
  }
  e.BeginAddress = (DWORD)(begin - base);
  e.EndAddress = (DWORD)(end - base);
  e.UnwindData = 0;
  if (ImageBase) *ImageBase = base;
  return &e;
}

PEXCEPTION_ROUTINE WINAPI RtlVirtualUnwind(DWORD, DWORD64, DWORD64 ControlPc, PRUNTIME_FUNCTION, PCONTEXT ContextRecord,
                                           PVOID* HandlerData, PDWORD64 EstablisherFrame,
                                           PKNONVOLATILE_CONTEXT_POINTERS) {
  if (HandlerData) *HandlerData = nullptr;
  if (EstablisherFrame) *EstablisherFrame = 0;
  std::lock_guard<std::mutex> g(OwnLock());
  OwnUnwind& u = Own();
  if (!u.dwfl) {
    u.dwfl = dwfl_begin(&kOwnCallbacks);
    if (!u.dwfl) {
      ContextRecord->Rip = 0;
      return nullptr;
    }
  }
  Dwarf_Addr pc = ControlPc;
  if (!dwfl_addrmodule(u.dwfl, pc)) {
    // Libraries loaded since the last look.
    dwfl_report_begin(u.dwfl);
    dwfl_linux_proc_report(u.dwfl, getpid());
    dwfl_report_end(u.dwfl, nullptr, nullptr);
  }
  if (!u.attached) u.attached = dwfl_attach_state(u.dwfl, nullptr, getpid(), &kOwnThreadCallbacks, &u);
  CONTEXT start = *ContextRecord;
  start.Rip = ControlPc;
  u.start = &start;
  u.tid = (pid_t)syscall(SYS_gettid);
  Step step;
  step.context = ContextRecord;
  if (u.attached) dwfl_getthread_frames(u.dwfl, u.tid, OnOwnFrame, &step);
  u.start = nullptr;
  if (!step.done) ContextRecord->Rip = 0;
  return nullptr;
}

}  // extern "C"
