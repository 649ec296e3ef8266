/*
 * Loads dbghelp at run time, tells it about the modules of a process, collects return addresses
 * from a thread's stack and turns them into named frames. A walk has two steps: addresses are
 * captured while the thread is suspended, then looked up after it runs again, each result going to
 * OnCallstackEntry. Modules come from a tool help snapshot, or from PSAPI when that yields none.
 * Another process can be walked only after LoadModules has loaded dbghelp, because capturing uses
 * its StackWalk64. Calls into dbghelp share one mutex, since that library is not made for
 * concurrent use.
 */
#include "CallstackWalker.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AttachDriver.h"
#include "LibraryHolders.h"
#include "WideText.h"

namespace {

// Includes the terminator: Printf cuts longer text at 2047 characters.
constexpr size_t kTextBuffer = 2048;
constexpr size_t kNameBuffer = 2048;
// Used in two ways: as bytes for the first handle list (8096 / 8 = 1012 modules in a 64-bit build)
// and as characters for each name buffer.
constexpr DWORD kPsapiBuffer = 8096;
// Deferred loading puts off reading a module's symbols until an address in it is looked up, which
// keeps registering many modules cheap.
constexpr DWORD kDefaultSymOptions = SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS;

const char* const kDebuggingToolsFolders[] = {
    "\\Debugging Tools for Windows (x64)\\dbghelp.dll",
    "\\Debugging Tools for Windows\\dbghelp.dll",
    "\\Debugging Tools for Windows 64-Bit\\dbghelp.dll",
};

// Indexed by dbghelp's SYM_TYPE values, so the order is fixed: SymPdb is 3 and gives "PDB".
const char* const kSymbolTypeTexts[] = {"-nosymbols-", "COFF", "CV", "PDB", "-exported-",
                                        "-deferred-",  "SYM",  "DIA", "Virtual"};

// Copies at most size - 1 bytes and then terminates the text, so an overlong name is cut rather
// than written past the field. A size of 0 writes nothing.
void CopyText(char* out, size_t size, const char* text) {
  if (!size) return;
  size_t n = text ? strnlen(text, size - 1) : 0;
  memcpy(out, text, n);
  out[n] = 0;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Addresses are printed as the Windows C runtime prints "%p": 16 upper-case hexadecimal digits.

// The PDB GUID in textual order, then the age without leading zeros.
void FormatDebugId(const GUID& guid, DWORD age, char (&out)[41]) {
  // The GUID takes 32 digits and the age at most 8, which with the terminator fills the 41 bytes
  // exactly. The age is in lower case: 10 is written as "a".
  snprintf(out, sizeof out, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x", (unsigned)guid.Data1,
           (unsigned)guid.Data2, (unsigned)guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
           guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7], (unsigned)age);
}

// The Windows version found on the first symbol-handler start, for every later report.
struct OsVersion {
  bool checked = false;
  bool matched = false;
  DWORD major = 0;
  DWORD minor = 0;
};

OsVersion& FoundOsVersion() {
  static OsVersion v;
  if (!v.checked) {
    v.checked = true;
    // Newest first, because each test means "at least": on a 6.3 system 10.0 fails and 6.3
    // matches, while 5.1 placed first would match every later system too.
    const DWORD versions[][2] = {{10, 0}, {6, 3}, {6, 2}, {6, 1}, {6, 0}, {5, 1}};
    for (const auto& candidate : versions) {
      if (IsWindowsAtLeast(candidate[0], candidate[1])) {
        v.matched = true;
        v.major = candidate[0];
        v.minor = candidate[1];
        break;
      }
    }
  }
  return v;
}

}  // namespace

// One mutex for all walkers in the process. SymbolizeFrames holds it while LoadModules takes it
// again on the same thread, so its owner must be able to re-enter it.
Mutex& DbgHelpMutex() {
  static Mutex mutex;
  return mutex;
}

// Null for a type beyond the table. LoadModuleSymbols puts "-unknown-" in its place, but
// SymbolizeFrames passes the null on in symbolTypeText, so listeners must expect it.
const char* SymbolTypeText(DWORD type) {
  return type < sizeof kSymbolTypeTexts / sizeof kSymbolTypeTexts[0] ? kSymbolTypeTexts[type] : nullptr;
}

DbgHelpLibrary::DbgHelpLibrary(CallstackWalker* walker, HANDLE process) : walker_(walker), process_(process) {}

// SymCleanup has to run before FreeLibrary, as its code lives in that module.
DbgHelpLibrary::~DbgHelpLibrary() {
  if (!module_) return;
  if (pSymCleanup) {
    MutexLock lock(DbgHelpMutex());
    pSymCleanup(process_);
  }
  FreeLibrary(module_);
}

// Finds dbghelp on the first call, resolves its functions and starts the symbol handler for the
// process. A later call keeps the module already loaded. False means no usable library; a failing
// SymInitialize is only reported.
bool DbgHelpLibrary::Load(const char* searchPath) {
  if (!walker_) return false;
  if (!module_) {
    char exe[4096];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    // A length equal to the buffer size means a cut path. The tools folders are then passed over
    // and the system's own library is used.
    if (n > 0 && n < sizeof exe) {
      // A ".local" file beside the handler asks for the library beside it: the tools folders
      // are not searched then.
      if (!FileExists(std::string(exe) + ".local")) {
        for (const char* folder : kDebuggingToolsFolders) {
          char programFiles[4096];
          DWORD len = GetEnvironmentVariableA("ProgramFiles", programFiles, sizeof programFiles);
          // Covers both a missing variable and a value too long for the buffer.
          if (!len || len >= sizeof programFiles) continue;
          std::string path = std::string(programFiles) + folder;
          if (FileExists(path)) module_ = LoadLibraryA(path.c_str());
          if (module_) break;
        }
      }
    }
    if (!module_) module_ = LoadSystemLibrary("dbghelp.dll");
    if (!module_) return false;
  }
  // Takes the function type from the slot itself, so each pointer is cast to the type it is
  // declared with.
  auto resolve = [this](auto& slot, const char* name) {
    slot = ProcAs<std::remove_reference_t<decltype(slot)>>(module_, name);
  };
  resolve(pSymCleanup, "SymCleanup");
  resolve(pSymFunctionTableAccess64, "SymFunctionTableAccess64");
  resolve(pSymGetLineFromAddr64, "SymGetLineFromAddr64");
  resolve(pSymGetModuleBase64, "SymGetModuleBase64");
  resolve(pSymGetModuleInfo64, "SymGetModuleInfo64");
  resolve(pSymGetOptions, "SymGetOptions");
  resolve(pSymGetSymFromAddr64, "SymGetSymFromAddr64");
  resolve(pSymInitialize, "SymInitialize");
  resolve(pSymLoadModule64, "SymLoadModule64");
  resolve(pSymSetOptions, "SymSetOptions");
  resolve(pStackWalk64, "StackWalk64");
  resolve(pUnDecorateSymbolName, "UnDecorateSymbolName");
  resolve(pSymGetSearchPath, "SymGetSearchPath");
  // SymGetLineFromAddr64 and SymGetSearchPath are left out of this test: they are optional, and
  // their pointers are checked before use.
  if (!pSymCleanup || !pSymFunctionTableAccess64 || !pSymGetModuleBase64 || !pSymGetModuleInfo64 ||
      !pSymGetOptions || !pSymGetSymFromAddr64 || !pSymInitialize || !pSymSetOptions || !pStackWalk64 ||
      !pUnDecorateSymbolName || !pSymLoadModule64) {
    FreeLibrary(module_);
    // Cleared so that the destructor neither calls SymCleanup nor frees the library again.
    module_ = nullptr;
    return false;
  }
  searchPath_ = searchPath ? searchPath : "";
  char effective[2048] = "";
  DWORD options = 0;
  {
    MutexLock lock(DbgHelpMutex());
    // FALSE keeps dbghelp from listing the modules itself; LoadModules registers them one by one.
    if (!pSymInitialize(process_, searchPath, FALSE)) walker_->ReportError("SymInitialize", GetLastError(), 0);
    // The defaults are added to the options already set, and the returned mask is what gets
    // reported.
    options = pSymSetOptions(pSymGetOptions() | kDefaultSymOptions);
    if (pSymGetSearchPath && !pSymGetSearchPath(process_, effective, sizeof effective))
      walker_->ReportError("SymGetSearchPath", GetLastError(), 0);
  }
  char user[1024] = "";
  DWORD userSize = sizeof user;
  if (!GetUserNameA(user, &userSize)) user[0] = 0;
  walker_->ReportSymbolInit(effective, options, user);
  return true;
}

// Asks with the full record size first and then, after any failure, with the shorter one. It takes
// no lock: both callers in this file already hold DbgHelpMutex.
bool DbgHelpLibrary::QueryModuleInfo(HANDLE process, DWORD64 address, ModuleRecord* record) {
  memset(record, 0, sizeof *record);
  if (!pSymGetModuleInfo64) {
    // Callers report GetLastError after a false result, so a meaningful code is set here.
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  record->info.SizeOfStruct = kModuleRecordSize;
  if (pSymGetModuleInfo64(process, address, &record->info)) return true;
  // Older libraries know only the shorter record.
  ModuleRecord old;
  memset(&old, 0, sizeof old);
  old.info.SizeOfStruct = kOldModuleRecordSize;
  if (!pSymGetModuleInfo64(process, address, &old.info)) return false;
  // Fields beyond the shorter record keep the zeros from the first memset.
  memcpy(record->bytes, old.bytes, kOldModuleRecordSize);
  return true;
}

// Registers one module with dbghelp and reports it. The result is 0 or the system error. A module
// that is already registered also gives 0, since SymLoadModule64 then returns 0 with ERROR_SUCCESS
// as the last error.
DWORD DbgHelpLibrary::LoadModuleSymbols(HANDLE process, const char* image, const char* module, DWORD64 base,
                                        DWORD size) {
  const std::string imageCopy = image ? image : "";
  const std::string moduleCopy = module ? module : "";
  DWORD result = 0;
  {
    MutexLock lock(DbgHelpMutex());
    if (!pSymLoadModule64(process, nullptr, imageCopy.c_str(), moduleCopy.c_str(), base, size)) result = GetLastError();
  }
  // Stays 0 when the version is not wanted or cannot be read; ReportModuleLoad then leaves it out
  // of its line.
  ULONGLONG version = 0;
  if (walker_->Options() & CallstackWalker::kReadFileVersion) {
    DWORD handle = 0;
    DWORD infoSize = GetFileVersionInfoSizeA(imageCopy.c_str(), &handle);
    if (infoSize) {
      std::vector<unsigned char> data(infoSize);
      VS_FIXEDFILEINFO* fixed = nullptr;
      UINT fixedSize = 0;
      if (GetFileVersionInfoA(imageCopy.c_str(), handle, infoSize, data.data()) &&
          VerQueryValueA(data.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &fixedSize) && fixed &&
          fixedSize >= sizeof(VS_FIXEDFILEINFO))
        version = ((ULONGLONG)fixed->dwFileVersionMS << 32) | fixed->dwFileVersionLS;
    }
  }
  const char* typeText = "-unknown-";
  std::string pdbName;
  {
    MutexLock lock(DbgHelpMutex());
    ModuleRecord record;
    if (QueryModuleInfo(process, base, &record)) {
      const char* text = SymbolTypeText(record.info.SymType);
      if (text) typeText = text;
      // Without a loaded PDB, the image's name is shown in its place.
      pdbName = record.info.LoadedPdbName[0] ? record.info.LoadedPdbName : record.info.LoadedImageName;
    }
  }
  walker_->ReportModuleLoad(imageCopy.c_str(), moduleCopy.c_str(), base, size, result, typeText, pdbName.c_str(),
                            version);
  return result;
}

// The fallback of LoadModules when the snapshot gives nothing. True as soon as one module was
// handled, even if its symbols failed to load.
bool DbgHelpLibrary::EnumModulesPsapi(HANDLE process) {
  HMODULE psapi = LoadSystemLibrary("psapi.dll");
  if (!psapi) return false;
  typedef BOOL(WINAPI * EnumProcessModulesFn)(HANDLE, HMODULE*, DWORD, LPDWORD);
  typedef DWORD(WINAPI * GetModuleFileNameExAFn)(HANDLE, HMODULE, LPSTR, DWORD);
  typedef DWORD(WINAPI * GetModuleBaseNameAFn)(HANDLE, HMODULE, LPSTR, DWORD);
  typedef BOOL(WINAPI * GetModuleInformationFn)(HANDLE, HMODULE, LPMODULEINFO, DWORD);
  auto enumModules = ProcAs<EnumProcessModulesFn>(psapi, "EnumProcessModules");
  auto fileName = ProcAs<GetModuleFileNameExAFn>(psapi, "GetModuleFileNameExA");
  auto baseName = ProcAs<GetModuleBaseNameAFn>(psapi, "GetModuleBaseNameA");
  auto information = ProcAs<GetModuleInformationFn>(psapi, "GetModuleInformation");
  if (!enumModules || !fileName || !baseName || !information) {
    FreeLibrary(psapi);
    return false;
  }
  std::vector<HMODULE> handles(kPsapiBuffer / sizeof(HMODULE));
  std::vector<char> image(kPsapiBuffer), name(kPsapiBuffer);
  DWORD needed = 0;
  bool listed = enumModules(process, handles.data(), (DWORD)(handles.size() * sizeof(HMODULE)), &needed) != FALSE;
  // More modules than the first buffer holds: ask again with the size the list reported.
  if (listed && needed > handles.size() * sizeof(HMODULE)) {
    handles.resize(needed / sizeof(HMODULE));
    listed = enumModules(process, handles.data(), (DWORD)(handles.size() * sizeof(HMODULE)), &needed) != FALSE;
    // The process may have loaded more modules between the two calls. With room for 1100 handles
    // and 1105 reported, only the 1100 that were stored may be read.
    if (needed > handles.size() * sizeof(HMODULE)) needed = (DWORD)(handles.size() * sizeof(HMODULE));
  }
  size_t processed = 0;
  if (listed && needed >= sizeof(HMODULE)) {
    for (size_t i = 0; i < needed / sizeof(HMODULE); ++i) {
      MODULEINFO info = {};
      // Emptied for each module, so that a failed name query does not leave the previous module's
      // name in place.
      image[0] = name[0] = 0;
      information(process, handles[i], &info, sizeof info);
      fileName(process, handles[i], image.data(), kPsapiBuffer);
      baseName(process, handles[i], name.data(), kPsapiBuffer);
      DWORD result = LoadModuleSymbols(process, image.data(), name.data(), (DWORD64)(uintptr_t)info.lpBaseOfDll,
                                       info.SizeOfImage);
      if (result) walker_->ReportError("LoadModule", result, 0);
      ++processed;
    }
  }
  FreeLibrary(psapi);
  return processed > 0;
}

// Nothing is loaded yet: the library object only stores `this` and the process handle, and dbghelp
// is looked for when LoadModules runs.
CallstackWalker::CallstackWalker(HANDLE process, DWORD processId, uint32_t options, const char* extraSearchPath)
    : library_(new DbgHelpLibrary(this, process)), process_(process), processId_(processId), options_(options) {
  if (extraSearchPath) {
    extraSearchPath_ = extraSearchPath;
    hasExtraSearchPath_ = true;
  }
}

CallstackWalker::~CallstackWalker() = default;

// The report methods format their lines here, and the finished text goes out through WriteOutput.
void CallstackWalker::Printf(const char* format, ...) {
  char buffer[kTextBuffer];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  WriteOutput(buffer);
}

void CallstackWalker::ReportSymbolInit(const char* searchPath, DWORD symOptions, const char* userName) {
  Printf("SymInit: Symbol-SearchPath: '%s', symOptions: %d, UserName: '%s'\n", searchPath, (int)symOptions, userName);
  const OsVersion& os = FoundOsVersion();
  if (os.matched) Printf("OS-Version: %d.%d.%d\n", (int)os.major, (int)os.minor, 0);
}

void CallstackWalker::ReportModuleLoad(const char* image, const char* module, DWORD64 base, DWORD size, DWORD result,
                                       const char* symType, const char* pdbName, ULONGLONG fileVersion) {
  if (fileVersion == 0) {
    Printf("%s:%s (%016llX), size: %d (result: %d), SymType: '%s', PDB: '%s'\n", image, module,
           (unsigned long long)base, (int)size, (int)result, symType, pdbName);
    return;
  }
  // Takes the packed version apart again, 16 bits at a time from the top.
  Printf("%s:%s (%016llX), size: %d (result: %d), SymType: '%s', PDB: '%s', fileVersion: %d.%d.%d.%d\n", image,
         module, (unsigned long long)base, (int)size, (int)result, symType, pdbName, (int)((fileVersion >> 48) & 0xFFFF),
         (int)((fileVersion >> 32) & 0xFFFF), (int)((fileVersion >> 16) & 0xFFFF), (int)(fileVersion & 0xFFFF));
}

// Prints one frame; the end marker and a zero address print nothing. The frame is changed in
// place, as the chosen texts are written into it.
void CallstackWalker::OnCallstackEntry(int kind, CallstackFrame& frame) {
  if (kind == kCallstackLastEntry || frame.address == 0) return;
  if (!frame.name[0]) CopyText(frame.name, sizeof frame.name, "(function-name not available)");
  if (frame.undecoratedName[0]) CopyText(frame.name, sizeof frame.name, frame.undecoratedName);
  // Later copies win, so the fullest form is printed: for "?f@@YAXXZ" the name becomes "f" and
  // then "void __cdecl f(void)".
  if (frame.undecoratedFullName[0]) CopyText(frame.name, sizeof frame.name, frame.undecoratedFullName);
  if (!frame.moduleName[0]) CopyText(frame.moduleName, sizeof frame.moduleName, "(<unknown>)");
  if (frame.lineFileName[0])
    Printf("0x%016llX (%s) [%s:%d] %s \n", (unsigned long long)frame.address, frame.moduleName, frame.lineFileName,
           (int)frame.lineNumber, frame.name);
  else
    Printf("0x%016llX (%s) %s\n", (unsigned long long)frame.address, frame.moduleName, frame.name);
}

void CallstackWalker::ReportError(const char* operation, DWORD code, DWORD64 address) {
  Printf("ERROR: %s, GetLastError: %d (Address: %016llX)\n", operation, (int)code, (unsigned long long)address);
}

void CallstackWalker::WriteOutput(const char* text) { OutputDebugStringA(text); }

// A nonzero result tells SymbolizeFrames that the frame is already filled in and dbghelp need not
// be asked. This version resolves nothing.
int CallstackWalker::ResolveExtraFrame(DWORD64, CallstackFrame&) { return 0; }

// StackWalk64 reads the walked process's stack through this callback. The byte count fits a DWORD
// because the requested size is one.
BOOL CALLBACK CallstackWalker::ReadTargetMemory(HANDLE process, DWORD64 address, PVOID buffer, DWORD size,
                                                LPDWORD read) {
  SIZE_T done = 0;
  BOOL ok = ReadProcessMemory(process, (LPCVOID)(uintptr_t)address, buffer, size, &done);
  if (read) *read = (DWORD)done;
  return ok;
}

// Builds the search path, starts dbghelp and registers the modules. Success is remembered, so
// later calls return at once unless `force` is set; after a failure the next call tries again.
bool CallstackWalker::LoadModules(bool force) {
  if (!library_) {
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  if (modulesLoaded_ && !force) return true;
  std::string path;
  if (options_ & kBuildSearchPath) {
    // Folders are searched in the order written, so the caller's own path comes first, followed by
    // the current folder, the target's folder and the system folders.
    if (hasExtraSearchPath_) path += extraSearchPath_ + ";";
    path += ".;";
    char buffer[1024];
    DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
    if (n > 0 && n < sizeof buffer) path += std::string(buffer) + ";";
    char exe[4096];
    // A null module with the target's handle gives the player's executable, not the handler's.
    // From "C:\Game\player.exe" the folder "C:\Game" is kept.
    n = GetModuleFileNameExA(process_, nullptr, exe, sizeof exe);
    if (n > 0 && n < sizeof exe) {
      std::string folder(exe, n);
      size_t cut = folder.find_last_of("\\/:");
      folder = cut == std::string::npos ? std::string() : folder.substr(0, cut);
      if (!folder.empty()) path += folder + ";";
    }
    char root[4096];
    n = GetEnvironmentVariableA("SYSTEMROOT", root, sizeof root);
    if (n > 0 && n < sizeof root) path += std::string(root) + ";" + root + "\\system32;";
    if (path.size() > 4095) path.resize(4095);
  }
  // Without kBuildSearchPath a null path is passed, which makes dbghelp use its own default search
  // path.
  if (!library_->Load((options_ & kBuildSearchPath) ? path.c_str() : nullptr)) {
    ReportError("Error while initializing dbghelp.dll", 0, 0);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  typedef HANDLE(WINAPI * SnapshotFn)(DWORD, DWORD);
  // The ANSI entries, whatever the character set the handler is built with.
  typedef BOOL(WINAPI * ModuleWalkFn)(HANDLE, tagMODULEENTRY32*);
  // The second library is tried only when the first cannot be loaded or lacks one of the three
  // functions.
  for (const char* name : {"kernel32.dll", "tlhelp32.dll"}) {
    HMODULE library = LoadSystemLibrary(name);
    if (!library) continue;
    auto snapshot = ProcAs<SnapshotFn>(library, "CreateToolhelp32Snapshot");
    auto first = ProcAs<ModuleWalkFn>(library, "Module32First");
    auto next = ProcAs<ModuleWalkFn>(library, "Module32Next");
    if (!snapshot || !first || !next) {
      FreeLibrary(library);
      continue;
    }
    HANDLE snap = snapshot(TH32CS_SNAPMODULE, processId_);
    if (snap == INVALID_HANDLE_VALUE) {
      FreeLibrary(library);
      // A refused snapshot goes straight to the PSAPI list instead of trying the other library.
      break;
    }
    size_t seen = 0;
    tagMODULEENTRY32 entry;
    memset(&entry, 0, sizeof entry);
    // Module32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snap, &entry); more; more = next(snap, &entry)) {
      library_->LoadModuleSymbols(process_, entry.szExePath, entry.szModule, (DWORD64)(uintptr_t)entry.modBaseAddr,
                                  entry.modBaseSize);
      // Counts modules listed, whether or not their symbols could be loaded.
      ++seen;
    }
    CloseHandle(snap);
    FreeLibrary(library);
    if (seen) {
      modulesLoaded_ = 1;
      return true;
    }
    break;
  }
  const bool ok = library_->EnumModulesPsapi(process_);
  if (ok) modulesLoaded_ = 1;
  return ok;
}

// Capturing and naming are separate so that the thread stays suspended only while its stack is
// read, not during slow symbol loading. If capturing fails, the frames gathered so far are still
// reported, followed by the marker line.
bool CallstackWalker::WalkThread(HANDLE thread) {
  std::vector<DWORD64> addresses(kMaxFrames);
  size_t count = 0;
  if (CaptureFrames(thread, addresses.data(), &count)) return SymbolizeFrames(addresses.data(), count);
  SymbolizeFrames(addresses.data(), count);
  WriteOutput("<Missing stacktrace information>\n");
  return false;
}

bool CallstackWalker::CaptureFrames(HANDLE thread, DWORD64* addresses, size_t* count) {
  *count = 0;
  CONTEXT context;
  memset(&context, 0, sizeof context);
  bool suspended = false;
  // The calling thread must not suspend itself, as nothing here could resume it; its registers are
  // captured directly instead.
  if (GetThreadId(thread) != GetCurrentThreadId()) {
    // Remembers whether the suspension worked, so that ResumeThread is called only to undo a
    // suspension made here.
    suspended = SuspendThread(thread) != (DWORD)-1;
    context.ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(thread, &context)) {
      if (suspended) ResumeThread(thread);
      return false;
    }
  } else {
    RtlCaptureContext(&context);
  }
  // GetCurrentProcess returns a pseudo-handle, so only a walker created with that same value takes
  // this path. A real handle to the own process is walked through dbghelp.
  if (process_ == GetCurrentProcess()) {
    bool ok = UnwindOwnStack(context, addresses, count);
    if (suspended) ResumeThread(thread);
    return ok;
  }
  // StackWalk64 updates the context as it goes, so it works on a copy.
  CONTEXT walkContext = context;
  STACKFRAME64 frame;
  memset(&frame, 0, sizeof frame);
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rsp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  {
    MutexLock lock(DbgHelpMutex());
    int repeats = 0;
    // If dbghelp has not been loaded, the loop does not run, and the result is true with no
    // addresses.
    for (size_t step = 0; step < kMaxFrames && library_->pStackWalk64; ++step) {
      if (!library_->pStackWalk64(IMAGE_FILE_MACHINE_AMD64, process_, thread, &frame, &walkContext,
                                  &CallstackWalker::ReadTargetMemory, library_->pSymFunctionTableAccess64,
                                  library_->pSymGetModuleBase64, nullptr))
        break;
      if (frame.AddrPC.Offset == frame.AddrReturn.Offset) {
        // Stops a walk stuck on one address. With maxRepeats at 10, eleven such frames in a row
        // are kept and the twelfth ends the walk. A limit of 0 or less turns the test off and
        // leaves kMaxFrames as the bound.
        if (maxRepeats > 0 && repeats > maxRepeats) {
          ReportError("Endless Callstack!", 0, frame.AddrPC.Offset);
          break;
        }
        ++repeats;
      } else {
        repeats = 0;
      }
      // Zero addresses are dropped, because SymbolizeFrames takes a 0 as the end of the list.
      if (frame.AddrPC.Offset != 0) addresses[(*count)++] = frame.AddrPC.Offset;
    }
  }
  if (suspended) ResumeThread(thread);
  return true;
}

// Walks the own process from its unwind tables, without dbghelp. An instruction pointer of 0 or a
// full list ends it with true.
bool CallstackWalker::UnwindOwnStack(const CONTEXT& start, DWORD64* addresses, size_t* count) {
  CONTEXT context = start;
  DWORD64 imageBase = 0;
  if (!RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr)) {
    // A leaf function: its return address is at the stack pointer.
    context.Rip = *reinterpret_cast<const DWORD64*>((uintptr_t)context.Rsp);
    context.Rsp += 8;
  }
  while (*count < kMaxFrames && context.Rip != 0) {
    addresses[(*count)++] = context.Rip;
    UNWIND_HISTORY_TABLE history;
    memset(&history, 0, sizeof history);
    PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(context.Rip, &imageBase, &history);
    // Only the starting frame may lack an entry. A later one ends the walk with false, but the
    // addresses found up to then stay in the list.
    if (!entry) {
      WriteOutput("RtlLookupFunctionEntry returned NULL function. Aborting stack walk.\n");
      return false;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    // Rewrites `context` to the caller's registers, which the next round of the loop then records.
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, entry, &context, &handlerData, &establisher,
                     nullptr);
  }
  return true;
}

// Looks up each address and hands the filled frame to OnCallstackEntry. A failed lookup is
// reported and the frame still goes out with the fields that could be found.
bool CallstackWalker::SymbolizeFrames(const DWORD64* addresses, size_t count) {
  if (!modulesLoaded_) LoadModules(false);
  if (!library_ || !library_->Module()) {
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  // Held through the whole loop, including the calls to OnCallstackEntry and any reload of the
  // modules.
  MutexLock lock(DbgHelpMutex());
  // One record, reused for all addresses; its eight text fields alone take 16 KB, so it is kept
  // off the stack.
  std::unique_ptr<CallstackFrame> frame(new CallstackFrame());
  memset(frame.get(), 0, sizeof *frame);
  // The symbol structure ends in a name of variable length. Its fixed part takes 32 bytes with
  // padding, and the name begins inside them, so kNameBuffer characters fit.
  alignas(8) unsigned char symbolBuffer[32 + kNameBuffer];
  memset(symbolBuffer, 0, sizeof symbolBuffer);
  auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(symbolBuffer);
  IMAGEHLP_LINE64 line;
  bool reloaded = false;
  bool reportedLast = false;
  for (size_t i = 0; i < count && addresses[i] != 0; ++i) {
    CallstackFrame& f = *frame;
    const DWORD64 address = addresses[i];
    f.address = address;
    // Clearing the first character is enough to empty the texts left from the previous frame.
    f.name[0] = f.undecoratedName[0] = f.undecoratedFullName[0] = f.lineFileName[0] = 0;
    f.moduleName[0] = f.loadedImageName[0] = f.debugId[0] = f.pdbPath[0] = f.imagePath[0] = 0;
    f.offsetFromSymbol = 0;
    f.offsetFromLine = 0;
    f.lineNumber = 0;
    f.managed = 0;
    // A frame whose module is not found must not keep the previous frame's module base: its
    // module-relative address would be computed against another module.
    f.imageBase = 0;
    f.symbolTypeText = nullptr;
    const int kind = i == 0 ? kCallstackFirstEntry : kCallstackNextEntry;
    // True once the last address of the list is reached. An empty list, or a 0 before the end,
    // leaves it false, and the end marker is sent after the loop.
    reportedLast = i + 1 == count;
    if (ResolveExtraFrame(address, f)) {
      OnCallstackEntry(kind, f);
      continue;
    }
    symbol->SizeOfStruct = 32;
    symbol->MaxNameLength = kNameBuffer;
    DWORD64 displacement = 0;
    BOOL found = library_->pSymGetSymFromAddr64(process_, address, &displacement, symbol);
    if (!found) {
      const int32_t generation = moduleGeneration.load();
      // The module may have been loaded after the list was made. The list is read again at most
      // once per call, and only if the generation differs from the one last recorded.
      if (!reloaded && generation != lastReloadedGeneration_) {
        reloaded = true;
        if (generation != 0) lastReloadedGeneration_ = generation;
        LoadModules(true);
      }
      symbol->SizeOfStruct = 32;
      symbol->MaxNameLength = kNameBuffer;
      // Asked again even when no reload took place; only this second failure is reported.
      found = library_->pSymGetSymFromAddr64(process_, address, &displacement, symbol);
      if (!found) ReportError("SymGetSymFromAddr64", GetLastError(), address);
    }
    if (found) {
      f.offsetFromSymbol = displacement;
      // Makes sure that a name filling the whole buffer still ends inside it.
      symbol->Name[kNameBuffer - 1] = 0;
      CopyText(f.name, sizeof f.name, symbol->Name);
      library_->pUnDecorateSymbolName(symbol->Name, f.undecoratedName, sizeof f.undecoratedName, UNDNAME_NAME_ONLY);
      library_->pUnDecorateSymbolName(symbol->Name, f.undecoratedFullName, sizeof f.undecoratedFullName,
                                      UNDNAME_COMPLETE);
    }
    if (library_->pSymGetLineFromAddr64) {
      memset(&line, 0, sizeof line);
      line.SizeOfStruct = sizeof line;
      DWORD lineDisplacement = 0;
      // A failure is not reported: the frame simply goes out without file and line.
      if (library_->pSymGetLineFromAddr64(process_, address, &lineDisplacement, &line)) {
        f.offsetFromLine = lineDisplacement;
        f.lineNumber = line.LineNumber;
        CopyText(f.lineFileName, sizeof f.lineFileName, line.FileName);
      }
    }
    ModuleRecord record;
    if (library_->QueryModuleInfo(process_, address, &record)) {
      f.symbolTypeText = SymbolTypeText(record.info.SymType);
      CopyText(f.moduleName, sizeof f.moduleName, record.info.ModuleName);
      f.imageBase = record.info.BaseOfImage;
      CopyText(f.loadedImageName, sizeof f.loadedImageName, record.info.LoadedImageName);
      CopyText(f.pdbPath, sizeof f.pdbPath, record.info.CVData);
      FormatDebugId(record.info.PdbSig70, record.info.PdbAge, f.debugId);
    } else {
      ReportError("SymGetModuleInfo64", GetLastError(), address);
    }
    OnCallstackEntry(kind, f);
  }
  // Carries the last frame's contents, or an all-zero record when no address was handled.
  if (!reportedLast) OnCallstackEntry(kCallstackLastEntry, *frame);
  return true;
}
