// The crash pipeline's walker: the native walker with managed frames resolved through the
// player's Mono runtime, forwarding everything to one listener; and the out-of-process link to
// that runtime with the JIT function tables read out of the player.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

#include "CallstackWalker.h"
#include "CrashPieces.h"

struct JitFunctionTable {
  uint64_t begin = 0;
  uint64_t end = 0;  // exclusive
  std::vector<RUNTIME_FUNCTION> entries;  // offsets relative to begin
};
using OutOfProcessMonoTables = std::vector<JitFunctionTable>;

// The request handed to the runtime's frame-details export (x64 layout).
struct MonoFrameDetails {
  char* methodName;
  uint64_t methodNameSize;
  char* className;
  uint64_t classNameSize;
  char* moduleName;
  uint64_t moduleNameSize;
  char* imagePath;
  uint64_t imagePathSize;
  int32_t reserved0;
  int32_t reserved1;
};
static_assert(sizeof(MonoFrameDetails) == 72, "MonoFrameDetails layout");

namespace OutOfProcessMono {

// Memory of the player the runtime needed could not be read.
struct ReadException {
  HANDLE process;
  uint64_t address;
  uint64_t size;
};

// The runtime library's exports as the handler calls them.
typedef BOOL (*ReadMemoryCallback)(void* destination, SIZE_T* read, uint64_t address, SIZE_T size, void* context);
typedef void (*ReadFailureCallback)(uint64_t address, SIZE_T size, void* context);
typedef int (*InitFn)(ReadMemoryCallback read, ReadFailureCallback failure, void* context);
typedef int (*GetTableFn)(uint64_t table, uint64_t* begin, uint64_t* end, uint64_t* entries, uint64_t* count);
typedef uint64_t (*IterateTablesFn)(uint64_t table);
typedef int (*FrameDetailsFn)(uint64_t monoData, uint64_t address, MonoFrameDetails* details);

// A table claiming more entries than this is read only this far.
constexpr uint64_t kMaxJitEntries = 1u << 20;

class Inspector {
 public:
  Inspector(HMODULE library, HANDLE process, uint64_t monoData)
      : library(library), process(process), monoData(monoData) {}
  bool CollectJitTables(uint64_t first);
  const JitFunctionTable* FindJitTable(uint64_t address) const;

  HMODULE library;
  HANDLE process;
  uint64_t monoData;
  OutOfProcessMonoTables tables;
};

BOOL ReadMonoMemory(void* destination, SIZE_T* read, uint64_t address, SIZE_T size, void* context);
[[noreturn]] void RaiseMonoReadFailure(uint64_t address, SIZE_T size, void* context);

}  // namespace OutOfProcessMono

// 0 when the tables were collected, 4 when the runtime lacks the table exports, 5 when reading
// them failed.
int QueryMonoStatus(OutOfProcessMono::Inspector& inspector, uint64_t firstTable);
// The entry of the JIT code holding the address, or null; context is the inspector.
PVOID CALLBACK LookupJitFunctionEntry(HANDLE process, ULONG64 address, ULONG64 context);

class CrashStackWalker : public CallstackWalker, public CrashWalker {
 public:
  static constexpr uint32_t kDefaultOptions = 0x3F;

  CrashStackWalker(HANDLE process, DWORD processId, OutOfProcessMono::Inspector* inspector = nullptr,
                   uint32_t options = kDefaultOptions);

  void SetInspector(OutOfProcessMono::Inspector* inspector) { inspector_ = inspector; }
  void SetListener(CallstackListener* listener) override { listener_ = listener; }
  bool LoadModules(bool force) override { return CallstackWalker::LoadModules(force); }
  bool WalkThread(HANDLE thread) override { return CallstackWalker::WalkThread(thread); }

  void OnCallstackEntry(int kind, CallstackFrame& frame) override;
  void ReportError(const char* operation, DWORD code, DWORD64 address) override;
  void WriteOutput(const char* text) override;
  int ResolveExtraFrame(DWORD64 address, CallstackFrame& frame) override;

 private:
  OutOfProcessMono::Inspector* inspector_;
  CallstackListener* listener_ = nullptr;
};

// The managed frames piece: the inspector of one crash, registered with its walker.
class MonoManagedFrames : public ManagedFrames {
 public:
  int Attach(HMODULE library, FARPROC init, HANDLE process, uint64_t monoData, uint64_t firstTable) override;
  void RegisterWithWalker(CrashWalker& walker, HANDLE process) override;
  OutOfProcessMono::Inspector* Inspector() { return inspector_.get(); }

 private:
  std::unique_ptr<OutOfProcessMono::Inspector> inspector_;
};
