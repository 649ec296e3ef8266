/*
 * Lets a native stack walk of the player name the frames of its Mono JIT code. Attach gives the
 * runtime library callbacks for reading the player's memory and copies the JIT function tables
 * into an inspector; RegisterWithWalker then shares that inspector with the walker and DbgHelp, so
 * Attach must come first. During the walk the tables supply function entries for unwinding, and
 * the runtime supplies names, with the tables as fallback. MonoManagedFrames owns the inspector
 * and the others hold plain pointers, so it must outlive the walk.
 */
#include "CrashStackWalker.h"

#include <dbghelp.h>
#include <dbghelp_extra.h>

#include <cstdio>
#include <cstring>

#include "LibraryHolders.h"
#include "PdbIdentity.h"
#include "PlatformDependent/Win/WinUtils.h"

namespace {

constexpr size_t kDetailsBuffer = 1024;
constexpr size_t kJitEntrySize = 12;
// Entries are copied as raw bytes from the player, so this process must use the same layout: three
// 32-bit fields, 12 bytes.
static_assert(sizeof(RUNTIME_FUNCTION) == kJitEntrySize, "RUNTIME_FUNCTION layout");


// Entry offsets are relative to the table and the end is exclusive. With begin 0x1000, an entry
// 0x20 to 0x50 holds 0x1020 through 0x104F.
const RUNTIME_FUNCTION* EntryHolding(const JitFunctionTable& table, uint64_t address) {
  for (const RUNTIME_FUNCTION& e : table.entries)
    if (table.begin + e.BeginAddress <= address && address < table.begin + e.EndAddress) return &e;
  return nullptr;
}

// Cuts text that is too long and always ends it: size 4 turns "abcdef" into "abc". The size must
// be at least 1, since size - 1 would wrap at 0.
void CopyText(char* out, size_t size, const char* text) {
  size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = 0;
}

}  // namespace

namespace OutOfProcessMono {

BOOL ReadMonoMemory(void* destination, SIZE_T* read, uint64_t address, SIZE_T size, void* context) {
  return ReadProcessMemory(static_cast<HANDLE>(context), (LPCVOID)(uintptr_t)address, destination, size, read);
}

// The callback has no return value, so failure leaves by exception. QueryMonoStatus turns it into
// 5 when it is raised during table collection.
void RaiseMonoReadFailure(uint64_t address, SIZE_T size, void* context) {
  throw ReadException{static_cast<HANDLE>(context), address, size};
}

bool Inspector::CollectJitTables(uint64_t first) {
  auto getTable = ProcAs<GetTableFn>(library, "mono_ovrix_oop_get_dynamic_function_access_table64");
  auto iterate = ProcAs<IterateTablesFn>(library, "mono_ovrix_oop_iterate_dynamic_function_access_tables64");
  if (!getTable || !iterate) return false;
  for (uint64_t table = first; table != 0; table = iterate(table)) {
    uint64_t begin = 0, end = 0, entries = 0, count = 0;
    // A table the runtime cannot describe is skipped, and the iteration still continues from it.
    if (!getTable(table, &begin, &end, &entries, &count)) continue;
    JitFunctionTable t;
    t.begin = begin;
    t.end = end;
    // The count comes out of the player's memory: bounded before it sizes a read.
    if (count > kMaxJitEntries) count = kMaxJitEntries;
    if (count) {
      // At the limit this is 1048576 * 12 = 12582912 bytes, so the product cannot overflow.
      const uint64_t bytes = count * kJitEntrySize;
      t.entries.resize((size_t)count);
      SIZE_T read = 0;
      // A partial read counts as a failure and ends the whole collection; tables added earlier
      // stay in the list.
      if (!ReadProcessMemory(process, (LPCVOID)(uintptr_t)entries, t.entries.data(), (SIZE_T)bytes, &read) ||
          read != bytes)
        throw ReadException{process, entries, bytes};
    }
    tables.push_back(std::move(t));
  }
  return true;
}

const JitFunctionTable* Inspector::FindJitTable(uint64_t address) const {
  for (const JitFunctionTable& t : tables)
    if (t.begin <= address && address < t.end) return &t;
  return nullptr;
}

}  // namespace OutOfProcessMono

int QueryMonoStatus(OutOfProcessMono::Inspector& inspector, uint64_t firstTable) {
  try {
    return inspector.CollectJitTables(firstTable) ? 0 : 4;
  } catch (const OutOfProcessMono::ReadException&) {
    return 5;
  }
}

// The result points into the inspector's own copy of the table, so the tables must not change
// while DbgHelp may still use it.
PVOID CALLBACK LookupJitFunctionEntry(HANDLE, ULONG64 address, ULONG64 context) {
  auto* inspector = reinterpret_cast<OutOfProcessMono::Inspector*>((uintptr_t)context);
  const JitFunctionTable* table = inspector ? inspector->FindJitTable(address) : nullptr;
  return table ? (PVOID)EntryHolding(*table, address) : nullptr;
}

CrashStackWalker::CrashStackWalker(HANDLE process, DWORD processId, OutOfProcessMono::Inspector* inspector,
                                   uint32_t options)
    : CallstackWalker(process, processId, options), inspector_(inspector) {}

void CrashStackWalker::OnCallstackEntry(int kind, CallstackFrame& frame) {
  // The closing entry and frames without an address skip the base class but still reach the
  // listener.
  if (kind != kCallstackLastEntry && frame.address != 0) CallstackWalker::OnCallstackEntry(kind, frame);
  if (listener_) listener_->OnCallstackEntry(kind, frame);
}

void CrashStackWalker::ReportError(const char* operation, DWORD code, DWORD64 address) {
  if (!listener_) return;
  core::string message = FormatSystemError(code);
  std::string text(message.c_str(), message.size());
  // Drops what follows the last full stop, so "Access is denied.\r\n" loses its line break. Text
  // without a full stop stays whole.
  size_t dot = text.rfind('.');
  if (dot != std::string::npos) text.resize(dot + 1);
  listener_->OnError(operation, text.c_str(), address);
}

void CrashStackWalker::WriteOutput(const char* text) {
  if (listener_) listener_->OnOutput(text);
}

int CrashStackWalker::ResolveExtraFrame(DWORD64 address, CallstackFrame& frame) {
  if (!inspector_) return 0;
  // One byte more than the sizes handed over, so each text ends with a NUL whatever the
  // runtime writes.
  char method[kDetailsBuffer + 1] = {};
  char className[kDetailsBuffer + 1] = {};
  char imagePath[kDetailsBuffer + 1] = {};
  MonoFrameDetails details = {method,           kDetailsBuffer, className, kDetailsBuffer,
                              frame.moduleName, sizeof frame.moduleName - 1, imagePath, kDetailsBuffer,
                              -1,               0};
  auto frameDetails = ProcAs<OutOfProcessMono::FrameDetailsFn>(inspector_->library, "mono_ovrix_oop_get_stack_frame_details");
  bool resolved = inspector_->monoData != 0 && frameDetails && frameDetails(inspector_->monoData, address, &details);
  // The runtime writes this name straight into the frame, whose buffer is not zeroed here, so its
  // last byte is set by hand.
  frame.moduleName[sizeof frame.moduleName - 1] = 0;
  // Text from a failed call is discarded. The address is then accepted only if a JIT entry holds
  // it, and is named "<unknown class>.<unknown method>".
  if (!resolved) {
    memset(method, 0, sizeof method);
    memset(className, 0, sizeof className);
    memset(imagePath, 0, sizeof imagePath);
    const JitFunctionTable* table = inspector_->FindJitTable(address);
    if (!table || !EntryHolding(*table, address)) return 0;
  }
  if (!method[0]) CopyText(method, sizeof method, "<unknown method>");
  if (!className[0]) CopyText(className, sizeof className, "<unknown class>");
  if (!frame.moduleName[0]) CopyText(frame.moduleName, sizeof frame.moduleName, "Mono JIT Code");
  snprintf(frame.name, sizeof frame.name, "%s.%s", className, method);
  if (imagePath[0]) {
    CopyText(frame.imagePath, sizeof frame.imagePath, imagePath);
    PdbIdentity id = ReadPdbIdentity(imagePath);
    if (id.valid) {
      CopyText(frame.pdbPath, sizeof frame.pdbPath, id.pdbPath.c_str());
      CopyText(frame.debugId, sizeof frame.debugId, id.debugId);
    } else {
      printf("WARNING:  Failed to resolve PDB info for %s\n", imagePath);
    }
  }
  frame.managed = 1;
  return 1;
}

int MonoManagedFrames::Attach(HMODULE library, FARPROC init, HANDLE process, uint64_t monoData, uint64_t firstTable) {
  inspector_.reset(new OutOfProcessMono::Inspector(library, process, monoData));
  // The process handle is passed as the context, which both callbacks cast back to a HANDLE.
  reinterpret_cast<OutOfProcessMono::InitFn>(reinterpret_cast<void*>(init))(&OutOfProcessMono::ReadMonoMemory,
                                                   &OutOfProcessMono::RaiseMonoReadFailure, process);
  return QueryMonoStatus(*inspector_, firstTable);
}

void MonoManagedFrames::RegisterWithWalker(CrashWalker& walker, HANDLE process) {
  auto* crashWalker = dynamic_cast<CrashStackWalker*>(&walker);
  if (!inspector_ || !crashWalker) return;
  crashWalker->SetInspector(inspector_.get());
  char text[256];
  for (const JitFunctionTable& t : inspector_->tables) {
    const DWORD size = (DWORD)(t.end - t.begin);
    DWORD64 base = 0;
    {
      // DbgHelp is single-threaded, so its calls share this mutex. It is released before
      // WriteOutput calls the listener.
      MutexLock lock(DbgHelpMutex());
      // JIT code has no image file, so its range is registered as a virtual module without
      // symbols. A failure is only reported and the next table is tried.
      base = SymLoadModuleEx(process, nullptr, nullptr, "Mono JIT Code", t.begin, size, nullptr,
                             SLMFLAG_VIRTUAL | SLMFLAG_NO_SYMBOLS);
    }
    snprintf(text, sizeof text,
             base ? "Loaded virtual Mono module at 0x%llx-0x%llx[%d].\r\n"
                  : "Failed to load virtual Mono module at 0x%llx-0x%llx[%d].\r\n",
             (unsigned long long)t.begin, (unsigned long long)t.end, (int)size);
    walker.WriteOutput(text);
  }
  BOOL registered = FALSE;
  {
    MutexLock lock(DbgHelpMutex());
    registered = SymRegisterFunctionEntryCallback64(process, &LookupJitFunctionEntry,
                                                    (ULONG64)(uintptr_t)inspector_.get());
  }
  if (!registered) walker.WriteOutput("Failed to register the managed symbol callback.\n");
}
