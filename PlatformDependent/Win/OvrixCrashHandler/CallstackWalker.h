// The native stack walker: walks the threads of another process with the debugging help library,
// which it loads itself, and reports modules, frames, errors and text through its virtual
// operations.
#pragma once
#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Callstack.h"

// The one process-wide lock held around every call into the debugging help library.
Mutex& DbgHelpMutex();

// The module record in both of its sizes.
constexpr DWORD kModuleRecordSize = 1672;
constexpr DWORD kOldModuleRecordSize = 584;
// The byte array makes the storage at least 1680 bytes, 8 more than the larger record size,
// whatever size the SDK gives the structure. SizeOfStruct must hold the size being asked for
// before the library fills the record.
union ModuleRecord {
  IMAGEHLP_MODULE64 info;
  unsigned char bytes[kModuleRecordSize + 8];
};

// The texts for a module's symbol type; null for a type outside the table.
const char* SymbolTypeText(DWORD type);

class CallstackWalker;

// Pairs the loaded module's handle with entry points that start out null and stay usable only
// while that module is loaded. Copying is barred so that two objects never hold the same module
// handle.
class DbgHelpLibrary {
 public:
  // An address looked up by name carries no type, so each typedef has to match its export's
  // parameters, result and calling convention exactly.
  typedef BOOL(WINAPI* SymCleanupFn)(HANDLE);
  // This and SymGetModuleBase64Fn have the shape of the StackWalk64 callbacks, so the resolved
  // pointers can be passed to it directly.
  typedef PVOID(WINAPI* SymFunctionTableAccess64Fn)(HANDLE, DWORD64);
  typedef BOOL(WINAPI* SymGetLineFromAddr64Fn)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
  typedef DWORD64(WINAPI* SymGetModuleBase64Fn)(HANDLE, DWORD64);
  typedef BOOL(WINAPI* SymGetModuleInfo64Fn)(HANDLE, DWORD64, PIMAGEHLP_MODULE64);
  typedef DWORD(WINAPI* SymGetOptionsFn)(void);
  typedef BOOL(WINAPI* SymGetSymFromAddr64Fn)(HANDLE, DWORD64, PDWORD64, PIMAGEHLP_SYMBOL64);
  typedef BOOL(WINAPI* SymInitializeFn)(HANDLE, PCSTR, BOOL);
  // A zero result is not always a failure: the last error is ERROR_SUCCESS when the module was
  // already loaded.
  typedef DWORD64(WINAPI* SymLoadModule64Fn)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD);
  typedef DWORD(WINAPI* SymSetOptionsFn)(DWORD);
  typedef BOOL(WINAPI* StackWalk64Fn)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                                      PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                      PTRANSLATE_ADDRESS_ROUTINE64);
  typedef DWORD(WINAPI* UnDecorateSymbolNameFn)(PCSTR, PSTR, DWORD, DWORD);
  typedef BOOL(WINAPI* SymGetSearchPathFn)(HANDLE, PSTR, DWORD);

  DbgHelpLibrary(CallstackWalker* walker, HANDLE process);
  ~DbgHelpLibrary();
  DbgHelpLibrary(const DbgHelpLibrary&) = delete;
  DbgHelpLibrary& operator=(const DbgHelpLibrary&) = delete;

  bool Load(const char* searchPath);
  bool EnumModulesPsapi(HANDLE process);
  DWORD LoadModuleSymbols(HANDLE process, const char* image, const char* module, DWORD64 base, DWORD size);
  bool QueryModuleInfo(HANDLE process, DWORD64 address, ModuleRecord* record);
  HMODULE Module() const { return module_; }

  // Points back without owning: the walker holds this object through library_, so the walker must
  // outlive it.
  CallstackWalker* walker_;
  HMODULE module_ = nullptr;
  HANDLE process_;
  std::string searchPath_;
  SymCleanupFn pSymCleanup = nullptr;
  SymFunctionTableAccess64Fn pSymFunctionTableAccess64 = nullptr;
  SymGetLineFromAddr64Fn pSymGetLineFromAddr64 = nullptr;
  SymGetModuleBase64Fn pSymGetModuleBase64 = nullptr;
  SymGetModuleInfo64Fn pSymGetModuleInfo64 = nullptr;
  SymGetOptionsFn pSymGetOptions = nullptr;
  SymGetSymFromAddr64Fn pSymGetSymFromAddr64 = nullptr;
  SymInitializeFn pSymInitialize = nullptr;
  SymLoadModule64Fn pSymLoadModule64 = nullptr;
  SymSetOptionsFn pSymSetOptions = nullptr;
  StackWalk64Fn pStackWalk64 = nullptr;
  UnDecorateSymbolNameFn pUnDecorateSymbolName = nullptr;
  SymGetSearchPathFn pSymGetSearchPath = nullptr;
};

class CallstackWalker {
 public:
  // The options are separate bits, so 0x18 selects both.
  static constexpr uint32_t kBuildSearchPath = 0x10;
  static constexpr uint32_t kReadFileVersion = 0x08;
  static constexpr size_t kMaxFrames = 1024;

  CallstackWalker(HANDLE process, DWORD processId, uint32_t options, const char* extraSearchPath = nullptr);
  virtual ~CallstackWalker();
  CallstackWalker(const CallstackWalker&) = delete;
  CallstackWalker& operator=(const CallstackWalker&) = delete;

  virtual void ReportSymbolInit(const char* searchPath, DWORD symOptions, const char* userName);
  virtual void ReportModuleLoad(const char* image, const char* module, DWORD64 base, DWORD size, DWORD result,
                                const char* symType, const char* pdbName, ULONGLONG fileVersion);
  // The frame is passed by mutable reference, so changes an override makes are visible to the
  // caller.
  virtual void OnCallstackEntry(int kind, CallstackFrame& frame);
  virtual void ReportError(const char* operation, DWORD code, DWORD64 address);
  virtual void WriteOutput(const char* text);
  virtual int ResolveExtraFrame(DWORD64 address, CallstackFrame& frame);

  bool LoadModules(bool force);
  bool WalkThread(HANDLE thread);

  // Static and shaped like StackWalk64's read-memory callback, which has no parameter for a walker
  // object.
  static BOOL CALLBACK ReadTargetMemory(HANDLE process, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read);

  DbgHelpLibrary& Library() { return *library_; }
  HANDLE Process() const { return process_; }
  uint32_t Options() const { return options_; }
  int maxRepeats = 1000;
  // Bumped when the target's module list is known to have changed.
  std::atomic<int32_t> moduleGeneration{0};

 protected:
  // Capturing yields plain addresses and a count; SymbolizeFrames takes only those, with no thread
  // handle or register context.
  bool CaptureFrames(HANDLE thread, DWORD64* addresses, size_t* count);
  // The context is const, so unwinding has to step through the registers on a copy.
  bool UnwindOwnStack(const CONTEXT& context, DWORD64* addresses, size_t* count);
  bool SymbolizeFrames(const DWORD64* addresses, size_t count);

 private:
  void Printf(const char* format, ...);

  // Library() dereferences this unchecked, so it must be set before that accessor is used.
  std::unique_ptr<DbgHelpLibrary> library_;
  HANDLE process_;
  DWORD processId_;
  int32_t modulesLoaded_ = 0;
  std::string extraSearchPath_;
  // A std::string cannot represent null, so this flag can tell a missing path from an empty one.
  bool hasExtraSearchPath_ = false;
  uint32_t options_;
  // Starts at -1 while moduleGeneration starts at 0, so the two differ even before the first bump.
  int32_t lastReloadedGeneration_ = -1;
};
