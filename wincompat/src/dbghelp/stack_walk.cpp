// StackWalk64 over libdw's unwinder: the first call for a fresh frame record unwinds the whole
// stack of the thread from the given context (CFI, with the frame-pointer fallback), reading the
// target's memory only through the caller's read routine; each call then hands out the next
// frame. With a test's script the frames are the script's for the thread.
// Leaves out: machines other than x64, the caller's function-table and module-base routines (the
// unwind data is the ELF files' own), address translation, AddrFrame, AddrStack and the
// parameters (zero), inline frames, and the context update (the context is left as given).
#include <elfutils/libdwfl.h>

#include <cstring>

#include "dbghelp.h"
#include "symbols_internal.h"
#include "wincompat/layer.h"

namespace {

using namespace wincompat::dbghelp;

constexpr size_t kMaxFrames = 4096;

pid_t NextThread(Dwfl*, void* arg, void** threadArg) {
  Session* s = static_cast<Session*>(arg);
  if (*threadArg) return 0;
  *threadArg = s;
  return (pid_t)s->walkTid;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  Session* s = static_cast<Session*>(arg);
  DWORD read = 0;
  uint64_t word = 0;
  if (!s->walkRead || !s->walkRead(s->process, address, &word, sizeof word, &read) || read != sizeof word) return false;
  *result = word;
  return true;
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* arg) {
  Session* s = static_cast<Session*>(arg);
  const CONTEXT& c = *s->walkContext;
  // The DWARF register numbers of x86-64: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8-r15, rip.
  const Dwarf_Word regs[17] = {c.Rax, c.Rdx, c.Rcx, c.Rbx, c.Rsi, c.Rdi, c.Rbp, c.Rsp, c.R8,
                               c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15, c.Rip};
  if (!dwfl_thread_state_registers(thread, 0, 17, regs)) return false;
  dwfl_thread_state_register_pc(thread, c.Rip);
  return true;
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {NextThread, nullptr, MemoryRead, SetInitialRegisters, nullptr,
                                                nullptr};

int OnFrame(Dwfl_Frame* frame, void* arg) {
  auto* pcs = static_cast<std::vector<uint64_t>*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  pcs->push_back(pc);
  return pcs->size() < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

std::vector<std::pair<uint64_t, uint64_t>> Unwind(Session& s, HANDLE thread, const CONTEXT& context,
                                                  PREAD_PROCESS_MEMORY_ROUTINE64 read) {
  std::vector<std::pair<uint64_t, uint64_t>> frames;
  if (s.script) {
    DWORD tid = GetThreadId(thread);
    auto it = s.script->stacks.find(tid);
    if (it == s.script->stacks.end()) it = s.script->stacks.find(0);
    if (it != s.script->stacks.end())
      for (const auto& f : it->second) frames.emplace_back(f.pc, f.ret);
    return frames;
  }
  s.walkTid = GetThreadId(thread);
  s.walkContext = &context;
  s.walkRead = read;
  if (!s.stateAttached) s.stateAttached = dwfl_attach_state(s.dwfl, nullptr, (pid_t)s.pid, &kThreadCallbacks, &s);
  std::vector<uint64_t> pcs;
  if (s.stateAttached) dwfl_getthread_frames(s.dwfl, (pid_t)s.walkTid, OnFrame, &pcs);
  if (pcs.empty()) pcs.push_back(context.Rip);
  for (size_t i = 0; i < pcs.size(); ++i) frames.emplace_back(pcs[i], i + 1 < pcs.size() ? pcs[i + 1] : 0);
  s.walkContext = nullptr;
  s.walkRead = nullptr;
  return frames;
}

}  // namespace

extern "C" {

BOOL WINAPI StackWalk64(DWORD MachineType, HANDLE hProcess, HANDLE hThread, LPSTACKFRAME64 StackFrame,
                        PVOID ContextRecord, PREAD_PROCESS_MEMORY_ROUTINE64 ReadMemoryRoutine,
                        PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64) {
  WINC_FAULT_WIN32("StackWalk64", FALSE);
  if (MachineType != IMAGE_FILE_MACHINE_AMD64 || !StackFrame || !ContextRecord) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  if (!s) return FALSE;
  // Reserved[0] is the record's place in the walk: 0 for a fresh record.
  auto& frames = s->walks[hThread];
  if (StackFrame->Reserved[0] == 0) {
    if (!s->script && !ReadMemoryRoutine) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    frames = Unwind(*s, hThread, *static_cast<const CONTEXT*>(ContextRecord), ReadMemoryRoutine);
  }
  const uint64_t next = StackFrame->Reserved[0];
  if (next >= frames.size()) {
    s->walks.erase(hThread);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  StackFrame->AddrPC.Offset = frames[next].first;
  StackFrame->AddrPC.Mode = AddrModeFlat;
  StackFrame->AddrReturn.Offset = frames[next].second;
  StackFrame->AddrReturn.Mode = AddrModeFlat;
  StackFrame->Reserved[0] = next + 1;
  return TRUE;
}

}  // extern "C"
