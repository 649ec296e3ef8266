// The debugging help library's symbol handler over elfutils' libdw: one session per process
// handle, the modules the caller loads (ELF files at the base where the process maps them, and
// virtual modules), symbols from the ELF symbol tables, lines from DWARF, C++ names undecorated
// with the Itanium demangler, and the function-entry callback. With a test's script the modules,
// symbols and lines are the script's.
// Leaves out: symbol files on the search path (it is only kept and returned), PDB files, symbol
// servers, invading the process, module versions, and the symbol options' effects (they are kept
// and returned). The module record's PDB GUID is the first 16 bytes of the GNU build id, age 0;
// SymType is SymPdb for ELF files with DWARF lines and SymExport for the others.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../process/remote_threads.h"
#include "dbghelp.h"
#include "dbghelp_internal.h"
#include "symbols_internal.h"
#include "wincompat/layer.h"

namespace wincompat::dbghelp {

namespace {

// Allocated once and never deleted, so it stays usable by code that runs during static
// destruction. The other accessors of this kind below work the same way.
std::mutex& ScriptLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Hands out a bare reference to the slot, so the caller must hold ScriptLock for as long as it
// uses it.
std::shared_ptr<const testing::DbgHelpScript>& ScriptSlot() {
  static auto* s = new std::shared_ptr<const testing::DbgHelpScript>;
  return *s;
}

// The Dwfl keeps a pointer to this table, so it needs static lifetime. The null last entry leaves
// libdwfl on its default debug-info search path.
const Dwfl_Callbacks kCallbacks = {
    dwfl_build_id_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    nullptr,
};

// One value for the whole process, not per session; guarded by SessionLock.
DWORD g_options = 0;

}  // namespace

// Returns a counted copy, so a session goes on using its script after the slot has been replaced
// or cleared.
std::shared_ptr<const testing::DbgHelpScript> CurrentScript() {
  std::lock_guard<std::mutex> g(ScriptLock());
  return ScriptSlot();
}

// Recursive because StackWalk64 holds it while it runs the caller's read routine, and that routine
// may call back into a function that locks it again on the same thread.
std::recursive_mutex& SessionLock() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

// Callers must hold SessionLock. The key is the handle value, so two different handles to one
// process have separate sessions.
std::map<HANDLE, std::unique_ptr<Session>>& Sessions() {
  static auto* m = new std::map<HANDLE, std::unique_ptr<Session>>;
  return *m;
}

// Ending the Dwfl also frees its modules, so the mod pointers in the session's module list are
// dead from here on. A scripted session has no Dwfl to end.
Session::~Session() {
  if (dwfl) dwfl_end(dwfl);
}

// Sets the last error itself, so callers just return on null. The pointer is good only under
// SessionLock and until the session is cleaned up or initialized again.
Session* FindSession(HANDLE process) {
  auto it = Sessions().find(process);
  if (it == Sessions().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

// The end is exclusive: a module at 0x10000 of size 0x1000 holds 0x10FFF but not 0x11000. If
// ranges overlap, the module loaded first wins. The returned pointer leads into the module list,
// so use it before that list changes.
const SessionModule* Session::ModuleAt(uint64_t address) const {
  for (const SessionModule& m : modules)
    if (address >= m.base && address < m.base + m.size) return &m;
  return nullptr;
}

}  // namespace wincompat::dbghelp

namespace {

using namespace wincompat::dbghelp;

// The size counts the terminator: cutting "abcdef" to size 4 writes "abc" and a zero. A size of 0
// writes nothing, which also keeps size - 1 from wrapping round.
void CopyCut(char* out, size_t size, const std::string& text) {
  if (!size) return;
  size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// Accepts both separators, since callers may pass Windows or Linux paths.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its parameter list (and what follows it).
std::string NameOnly(const std::string& full) {
  // Depth of template brackets. A parenthesis inside them belongs to an argument, so "f<void
  // (int)>(char)" is cut to "f<void (int)>" and not to "f<void ".
  int angle = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++angle;
    else if (c == '>') --angle;
    else if (c == '(' && angle == 0 && i > 0) {
      // "(anonymous namespace)" is part of a name, not a parameter list.
      if (full.compare(i, 21, "(anonymous namespace)") == 0) {
        // The text is 21 characters long; 20 are skipped here and the loop's own increment takes
        // the last.
        i += 20;
        continue;
      }
      return full.substr(0, i);
    }
  }
  return full;
}

}  // namespace

namespace wincompat::testing {

// Stores a copy, so the caller's object may go away. SymInitialize picks the script up, so
// sessions already open keep what they started with.
void ScriptDbgHelp(const DbgHelpScript& script) {
  std::lock_guard<std::mutex> g(wincompat::dbghelp::ScriptLock());
  wincompat::dbghelp::ScriptSlot() = std::make_shared<DbgHelpScript>(script);
}

void ClearDbgHelpScript() {
  std::lock_guard<std::mutex> g(wincompat::dbghelp::ScriptLock());
  wincompat::dbghelp::ScriptSlot().reset();
}

}  // namespace wincompat::testing

extern "C" {

// A second call for the same process starts its session again, without modules.
BOOL WINAPI SymInitialize(HANDLE hProcess, PCSTR UserSearchPath, BOOL) {
  WINC_FAULT_WIN32("SymInitialize", FALSE);
  // Resolved before the lock is taken; 0 means the handle gave no process.
  DWORD pid = wincompat::remote::ProcessIdOf(hProcess);
  if (!pid) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  auto& slot = Sessions()[hProcess];
  // The count survives the restart. After a second SymInitialize it is 2, and that is what lets
  // scripted symbols marked onlyAfterReload be found.
  int inits = slot ? slot->inits : 0;
  // Destroys the earlier session, and with it its modules, its walks and its registered callback.
  slot = std::make_unique<Session>();
  slot->pid = pid;
  slot->process = hProcess;
  slot->inits = inits + 1;
  slot->searchPath = UserSearchPath ? UserSearchPath : "";
  // Fixed for the session's life: either script or dwfl is set, and later calls choose their path
  // by that.
  slot->script = CurrentScript();
  if (!slot->script) {
    slot->dwfl = dwfl_begin(&kCallbacks);
    if (!slot->dwfl) {
      // Removes the entry so that FindSession cannot return a session without a Dwfl. The slot
      // reference is invalid after this.
      Sessions().erase(hProcess);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL WINAPI SymCleanup(HANDLE hProcess) {
  WINC_FAULT_WIN32("SymCleanup", FALSE);
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  // Ends the session whatever its count of initializations: one cleanup is enough after two
  // SymInitialize calls.
  if (!Sessions().erase(hProcess)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI SymGetOptions(void) {
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  return g_options;
}

DWORD WINAPI SymSetOptions(DWORD SymOptions) {
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  // Returns the new mask, not the previous one.
  g_options = SymOptions;
  return g_options;
}

BOOL WINAPI SymGetSearchPath(HANDLE hProcess, PSTR SearchPath, DWORD SearchPathLength) {
  WINC_FAULT_WIN32("SymGetSearchPath", FALSE);
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  if (!s) return FALSE;
  // Only a missing or zero-length buffer is an error; a path too long for the buffer is cut and
  // still reported as success.
  if (!SearchPath || !SearchPathLength) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  CopyCut(SearchPath, SearchPathLength, s->searchPath);
  return TRUE;
}

DWORD64 WINAPI SymLoadModuleEx(HANDLE hProcess, HANDLE, PCSTR ImageName, PCSTR ModuleName, DWORD64 BaseOfDll,
                               DWORD DllSize, PMODLOAD_DATA, DWORD Flags) {
  WINC_FAULT_WIN32("SymLoadModuleEx", 0);
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  if (!s) return 0;
  // The base is always required, while the image name may be left out only for a virtual module.
  if (!BaseOfDll || (!ImageName && !(Flags & SLMFLAG_VIRTUAL))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (s->ModuleAt(BaseOfDll)) {
    // Windows: the module is already loaded, reported as a failure with no error.
    SetLastError(ERROR_SUCCESS);
    return 0;
  }
  SessionModule m;
  m.isVirtual = (Flags & SLMFLAG_VIRTUAL) != 0;
  m.image = ImageName ? ImageName : "";
  // The module's name is its file name without the extension, as the library keeps it.
  m.name = ModuleName ? ModuleName : BaseName(m.image);
  // Only the last extension goes, so "libfoo.so.1" becomes "libfoo.so". A name whose only dot
  // comes first is kept whole, and so is a virtual module's name. A ModuleName given by the caller
  // is shortened too.
  size_t dot = m.name.rfind('.');
  if (dot != std::string::npos && dot > 0 && !m.isVirtual) m.name.resize(dot);
  m.base = BaseOfDll;
  m.size = DllSize;
  if (s->script) {
    // The pointer leads into the script, which the session's shared pointer keeps alive. A base
    // the script does not list leaves it unset.
    for (const auto& sm : s->script->modules)
      if (sm.base == BaseOfDll) m.scripted = &sm;
  } else if (!m.isVirtual) {
    // The adding form keeps the modules reported earlier. A plain dwfl_report_begin would drop
    // those not reported again and leave their mod pointers dangling.
    dwfl_report_begin_add(s->dwfl);
    // The -1 makes libdwfl open the file itself, and false makes BaseOfDll the module's start
    // address, not a bias added to the file's own addresses.
    m.mod = dwfl_report_elf(s->dwfl, m.name.c_str(), m.image.c_str(), -1, BaseOfDll, false);
    dwfl_report_end(s->dwfl, nullptr, nullptr);
    if (!m.mod) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    Dwarf_Addr start = 0, end = 0;
    dwfl_module_info(m.mod, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
    // A size from the caller takes precedence; the extent taken from the ELF file only fills in a
    // zero.
    if (!m.size) m.size = end - start;
    m.buildId = wincompat::remote::BuildId(m.image);
    Dwarf_Addr bias = 0;
    // Loads the debug information now, so that SymGetModuleInfo64 can report on lines without
    // touching the file.
    m.hasLines = dwfl_module_getdwarf(m.mod, &bias) != nullptr;
  }
  // With size 0 the range test in ModuleAt could never succeed. Size 1 lets at least the base
  // address find the module, for instance a virtual module loaded without a size.
  if (!m.size) m.size = 1;
  // Added only once everything has succeeded, so a failed load leaves the session's list as it
  // was.
  s->modules.push_back(m);
  return BaseOfDll;
}

DWORD64 WINAPI SymLoadModule64(HANDLE hProcess, HANDLE hFile, PCSTR ImageName, PCSTR ModuleName, DWORD64 BaseOfDll,
                               DWORD SizeOfDll) {
  // Passes flags of 0, so this entry point cannot load virtual modules and needs an image name.
  return SymLoadModuleEx(hProcess, hFile, ImageName, ModuleName, BaseOfDll, SizeOfDll, nullptr, 0);
}

// Takes the 1672-byte record and the older 584-byte one.
BOOL WINAPI SymGetModuleInfo64(HANDLE hProcess, DWORD64 qwAddr, PIMAGEHLP_MODULE64 ModuleInfo) {
  WINC_FAULT_WIN32("SymGetModuleInfo64", FALSE);
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  if (!s) return FALSE;
  if (!ModuleInfo || (ModuleInfo->SizeOfStruct != sizeof(IMAGEHLP_MODULE64) && ModuleInfo->SizeOfStruct != 584)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SessionModule* m = s->ModuleAt(qwAddr);
  // A script can make this query fail for a module that is loaded, with the same error as for an
  // unknown address.
  if (!m || (m->scripted && m->scripted->infoFails)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Built at full size on the side because the caller's record may be the short one; writing its
  // later fields directly would run past the caller's memory.
  IMAGEHLP_MODULE64 full{};
  full.SizeOfStruct = ModuleInfo->SizeOfStruct;
  full.BaseOfImage = m->base;
  // The field has 32 bits, so larger sizes are reported as 0xFFFFFFFF and not wrapped.
  full.ImageSize = (DWORD)std::min<uint64_t>(m->size, 0xFFFFFFFFu);
  CopyCut(full.ModuleName, sizeof full.ModuleName, m->name);
  CopyCut(full.ImageName, sizeof full.ImageName, m->image);
  CopyCut(full.LoadedImageName, sizeof full.LoadedImageName, m->image);
  if (m->isVirtual) {
    full.SymType = SymVirtual;
  } else if (m->scripted) {
    full.SymType = (SYM_TYPE)m->scripted->symType;
    CopyCut(full.LoadedPdbName, sizeof full.LoadedPdbName, m->scripted->pdbPath);
    CopyCut(full.CVData, sizeof full.CVData, m->scripted->pdbPath);
    memcpy(&full.PdbSig70, m->scripted->guid, 16);
    full.PdbAge = m->scripted->age;
    full.CVSig = 0x53445352;  // "RSDS"
  } else {
    full.SymType = m->hasLines ? SymPdb : SymExport;
    full.LineNumbers = m->hasLines;
    if (m->hasLines) CopyCut(full.LoadedPdbName, sizeof full.LoadedPdbName, m->image);
    CopyCut(full.CVData, sizeof full.CVData, m->image);
    if (!m->buildId.empty()) {
      uint8_t guid[16] = {};
      // A 20-byte build id gives its first 16 bytes; a shorter one, say 8 bytes, is padded with
      // zeros.
      memcpy(guid, m->buildId.data(), std::min<size_t>(16, m->buildId.size()));
      memcpy(&full.PdbSig70, guid, 16);
      full.CVSig = 0x53445352;
    }
  }
  // Copies just as many bytes as the caller declared, which the check above has limited to the two
  // known sizes.
  memcpy(ModuleInfo, &full, ModuleInfo->SizeOfStruct);
  return TRUE;
}

DWORD64 WINAPI SymGetModuleBase64(HANDLE hProcess, DWORD64 qwAddr) {
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  const SessionModule* m = s ? s->ModuleAt(qwAddr) : nullptr;
  if (!m) {
    // Also replaces the invalid-handle error from FindSession, so an unknown process and an
    // unknown address look alike to the caller.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return m->base;
}

// Asks the registered function-entry callback about addresses in virtual modules; the ELF
// modules' unwind data is libdw's own, so there is no table entry to give for them.
PVOID WINAPI SymFunctionTableAccess64(HANDLE hProcess, DWORD64 AddrBase) {
  // Copied out under the lock and called after it is released, so a callback that waits for
  // another thread using this library does not deadlock.
  PSYMBOL_FUNCENTRY_CALLBACK64 callback = nullptr;
  ULONG64 context = 0;
  {
    std::lock_guard<std::recursive_mutex> g(SessionLock());
    Session* s = FindSession(hProcess);
    const SessionModule* m = s ? s->ModuleAt(AddrBase) : nullptr;
    if (!m || !m->isVirtual || !s->entryCallback) return nullptr;
    callback = s->entryCallback;
    context = s->entryContext;
  }
  return callback(hProcess, AddrBase, context);
}

BOOL WINAPI SymRegisterFunctionEntryCallback64(HANDLE hProcess, PSYMBOL_FUNCENTRY_CALLBACK64 CallbackFunction,
                                               ULONG64 UserContext) {
  WINC_FAULT_WIN32("SymRegisterFunctionEntryCallback64", FALSE);
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  if (!s) return FALSE;
  // A null function unregisters, since SymFunctionTableAccess64 tests for it. Initializing the
  // process again loses the registration.
  s->entryCallback = CallbackFunction;
  s->entryContext = UserContext;
  return TRUE;
}

BOOL WINAPI SymGetSymFromAddr64(HANDLE hProcess, DWORD64 qwAddr, PDWORD64 pdwDisplacement, PIMAGEHLP_SYMBOL64 Symbol) {
  WINC_FAULT_WIN32("SymGetSymFromAddr64", FALSE);
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  if (!s) return FALSE;
  // The record ends in a variable-length name, so only the part before Name has to be covered by
  // SizeOfStruct.
  if (!Symbol || Symbol->SizeOfStruct < offsetof(IMAGEHLP_SYMBOL64, Name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SessionModule* m = s->ModuleAt(qwAddr);
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  std::string name;
  uint64_t start = 0, size = 0;
  if (s->script) {
    for (const auto& sym : s->script->symbols) {
      // The end is exclusive, so a scripted symbol of size 0 never matches. The first match in
      // script order wins.
      if (qwAddr < sym.address || qwAddr >= sym.address + sym.size) continue;
      if (sym.onlyAfterReload && s->inits < 2) continue;
      name = sym.name;
      start = sym.address;
      size = sym.size;
      break;
    }
  } else if (m->mod) {
    GElf_Off offset = 0;
    GElf_Sym sym{};
    const char* found = dwfl_module_addrinfo(m->mod, qwAddr, &offset, &sym, nullptr, nullptr, nullptr);
    if (found) {
      name = found;
      // libdwfl gives the distance into the symbol, so an address of 0x1234 with offset 0x34 means
      // a start of 0x1200.
      start = qwAddr - offset;
      size = sym.st_size;
    }
  }
  // An empty name stands for "not found". This also covers virtual modules, which have no ELF file
  // to search.
  if (name.empty()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  Symbol->Address = start;
  Symbol->Size = (DWORD)size;
  Symbol->Flags = 0;
  // MaxNameLength includes the terminator, and longer names are cut without an error. With 0 the
  // Name field is left untouched.
  if (Symbol->MaxNameLength) CopyCut(Symbol->Name, Symbol->MaxNameLength, name);
  if (pdwDisplacement) *pdwDisplacement = qwAddr - start;
  return TRUE;
}

// The file name stays valid until the next call for the process.
BOOL WINAPI SymGetLineFromAddr64(HANDLE hProcess, DWORD64 qwAddr, PDWORD pdwDisplacement, PIMAGEHLP_LINE64 Line64) {
  WINC_FAULT_WIN32("SymGetLineFromAddr64", FALSE);
  std::lock_guard<std::recursive_mutex> g(SessionLock());
  Session* s = FindSession(hProcess);
  if (!s) return FALSE;
  if (!Line64 || Line64->SizeOfStruct < sizeof(IMAGEHLP_LINE64)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SessionModule* m = s->ModuleAt(qwAddr);
  bool found = false;
  uint64_t lineAddress = 0;
  DWORD lineNumber = 0;
  if (m && s->script) {
    for (const auto& sym : s->script->symbols) {
      // Symbols without a file are passed over, so one address can have a name but no line.
      if (qwAddr < sym.address || qwAddr >= sym.address + sym.size || sym.file.empty()) continue;
      if (sym.onlyAfterReload && s->inits < 2) continue;
      // Copied into the session because the caller gets a pointer to this text, which has to
      // outlast the call.
      s->lineFile = sym.file;
      // A script has one line per symbol, so the displacement is counted from the symbol's start.
      lineAddress = sym.address;
      lineNumber = sym.line;
      found = true;
      break;
    }
  } else if (m && m->mod) {
    Dwfl_Line* line = dwfl_module_getsrc(m->mod, qwAddr);
    Dwarf_Addr at = 0;
    int number = 0;
    const char* file = line ? dwfl_lineinfo(line, &at, &number, nullptr, nullptr, nullptr) : nullptr;
    if (file) {
      s->lineFile = file;
      lineAddress = at;
      lineNumber = (DWORD)number;
      found = true;
    }
  }
  if (!found) {
    // Tells a known module without line data for the address apart from an address outside the
    // loaded modules.
    SetLastError(m ? ERROR_INVALID_ADDRESS : ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  Line64->Key = nullptr;
  Line64->LineNumber = lineNumber;
  Line64->FileName = (PCHAR)s->lineFile.c_str();
  Line64->Address = lineAddress;
  if (pdwDisplacement) *pdwDisplacement = (DWORD)(qwAddr - lineAddress);
  return TRUE;
}

// Itanium C++ names; other names are returned as they are. Returns the characters written.
DWORD WINAPI UnDecorateSymbolName(PCSTR name, PSTR outputString, DWORD maxStringLength, DWORD flags) {
  if (!name || !outputString || !maxStringLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A nonzero status means the name is not a valid mangled one, and the input is used unchanged.
  std::string text = status == 0 && demangled ? demangled : name;
  // __cxa_demangle allocates its result with malloc, so it must go back through free, which
  // accepts the null of a failed call.
  free(demangled);
  if (flags & UNDNAME_NAME_ONLY) text = NameOnly(text);
  CopyCut(outputString, maxStringLength, text);
  // Counted after the cut and without the terminator: "foo(int)" with UNDNAME_NAME_ONLY gives 3,
  // or 2 if maxStringLength is 3.
  return (DWORD)strlen(outputString);
}

}  // extern "C"
