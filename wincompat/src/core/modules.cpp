// Modules over the dynamic loader: an HMODULE is a dlopen handle.
// Leaves out: the default DLL search order (names are passed to dlopen as they are, with ".dll"
// mapped to ".so"; of the search flags, LOAD_LIBRARY_SEARCH_SYSTEM32 finds only the system DLLs
// this layer provides and LOAD_LIBRARY_SEARCH_APPLICATION_DIR only files beside the executable),
// reference counts visible to the caller, and resource sections. Tests can hide exports by name.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "../file/file_internal.h"
#include "windows.h"
#include "wincompat/dbghelp_testing.h"
#include "wincompat/layer.h"
#include "wincompat/ui_testing.h"

namespace wincompat::detail {
// Set by tests that need the program to appear to run from another path.
std::string& ExecutablePathOverride() {
  static std::string* p = new std::string;
  return *p;
}
}  // namespace wincompat::detail

namespace {

std::string SelfExePath() {
  const std::string& o = wincompat::detail::ExecutablePathOverride();
  if (!o.empty()) return o;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

std::mutex& HiddenLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<std::string>& Hidden() {
  static auto* s = new std::set<std::string>;
  return *s;
}

HMODULE MainModule() { return (HMODULE)dlopen(nullptr, RTLD_NOW); }

std::string LibraryName(const std::string& name) {
  std::string n = name;
  // Windows paths with a drive or a share name the sandbox's files.
  const bool drive = n.size() > 2 && isalpha((unsigned char)n[0]) && n[1] == ':' && (n[2] == '\\' || n[2] == '/');
  if (drive || n.compare(0, 2, "\\\\") == 0) {
    wincompat::files::Resolved r = wincompat::files::ResolveUtf16(wincompat::detail::Utf8ToUtf16(n));
    if (r.ok) n = r.host;
  }
  for (auto& c : n)
    if (c == '\\') c = '/';
  if (n.size() > 4) {
    std::string ext = n.substr(n.size() - 4);
    for (auto& c : ext) c = (char)tolower(c);
    if (ext == ".dll") n = n.substr(0, n.size() - 4) + ".so";
  }
  return n;
}

// The system DLLs whose calls this layer provides: loading one by name gives the layer itself, so
// GetProcAddress finds the call in it.
bool IsLayerModule(const std::string& name) {
  static const char* const kNames[] = {"kernel32", "kernelbase", "user32",   "shell32",     "shlwapi",
                                       "ole32",    "comctl32",    "oleaut32",   "advapi32", "combase",     "mfplat",
                                       "mfreadwrite", "d3d11",   "dxgi",     "synchronization", "dbghelp",   "psapi"};
  std::string base = name;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  for (auto& c : base) c = (char)tolower(c);
  for (const char* suffix : {".dll", ".so"})
    if (base.size() > strlen(suffix) && base.compare(base.size() - strlen(suffix), std::string::npos, suffix) == 0)
      base.resize(base.size() - strlen(suffix));
  for (const char* n : kNames)
    if (base == n) return true;
  return false;
}

// A new reference to the layer's own module.
void* OpenLayerModule() {
  Dl_info self{};
  if (!dladdr((const void*)&GetModuleHandleW, &self) || !self.dli_fname) return nullptr;
  return dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

// dlopen of a Windows module name, with the system DLLs mapped to the layer.
void* OpenModule(const std::string& windowsName, int mode) {
  if (IsLayerModule(windowsName)) return OpenLayerModule();
  return dlopen(LibraryName(windowsName).c_str(), mode);
}

DWORD CopyOut(const std::string& path, LPWSTR out, DWORD size) {
  std::u16string w = wincompat::detail::Utf8ToUtf16(path);
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (w.size() >= size) {
    // Windows truncates, terminates and reports ERROR_INSUFFICIENT_BUFFER with the buffer size.
    memcpy(out, w.data(), (size - 1) * sizeof(WCHAR));
    out[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(out, w.data(), w.size() * sizeof(WCHAR));
  out[w.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return (DWORD)w.size();
}

}  // namespace

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return MainModule();
  void* h = OpenModule(wincompat::detail::Utf16ToUtf8((const char16_t*)lpModuleName), RTLD_NOW | RTLD_NOLOAD);
  if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
  else dlclose(h);  // GetModuleHandle takes no reference
  return (HMODULE)h;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) return MainModule();
  std::u16string w = wincompat::detail::Utf8ToUtf16(lpModuleName);
  return GetModuleHandleW((LPCWSTR)w.c_str());
}

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  WINC_FAULT_WIN32("GetModuleHandleExW", FALSE);
  if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string file;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info{};
    if (!dladdr((const void*)lpModuleName, &info) || !info.dli_fname) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    file = info.dli_fname;
  } else if (lpModuleName) {
    file = LibraryName(wincompat::detail::Utf16ToUtf8((const char16_t*)lpModuleName));
  }
  int mode = RTLD_NOW | RTLD_NOLOAD;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) mode |= RTLD_NODELETE;
  void* h = dlopen(file.empty() ? nullptr : file.c_str(), mode);
  if (!h && !file.empty()) {
    // The main program's own name does not reopen; it is the null module.
    Dl_info self{};
    if (dladdr((const void*)&GetModuleHandleExW, &self)) h = dlopen(nullptr, RTLD_NOW);
  }
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(h);
  *phModule = (HMODULE)h;
  return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  WINC_FAULT_WIN32("GetModuleFileNameW", 0);
  std::string path;
  if (!hModule || hModule == MainModule()) {
    path = SelfExePath();
  } else {
    char origin[4096] = {0};
    if (dlinfo(hModule, RTLD_DI_ORIGIN, origin) != 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    struct link_map* lm = nullptr;
    if (dlinfo(hModule, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = lm->l_name;
  }
  return CopyOut(path, lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  WCHAR buf[4096];
  DWORD n = GetModuleFileNameW(hModule, buf, 4096);
  if (!n) return 0;
  std::string s = wincompat::detail::Utf16ToUtf8((const char16_t*)buf, n);
  if (s.size() >= nSize) {
    if (nSize) {
      memcpy(lpFilename, s.data(), nSize - 1);
      lpFilename[nSize - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  memcpy(lpFilename, s.c_str(), s.size() + 1);
  return (DWORD)s.size();
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD dwFlags) {
  WINC_FAULT_WIN32("LoadLibraryW", nullptr);
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string name = wincompat::detail::Utf16ToUtf8((const char16_t*)lpLibFileName);
  const DWORD search = dwFlags & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  // The program's own file opened as data is the main module, whose resources the layer holds.
  if ((dwFlags & LOAD_LIBRARY_AS_DATAFILE) && name == SelfExePath()) return MainModule();
  void* h = nullptr;
  if (search && name.find_first_of("/\\") == std::string::npos) {
    if ((search & LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) {
      std::string exe = SelfExePath();
      h = dlopen((exe.substr(0, exe.rfind('/') + 1) + LibraryName(name)).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!h && (search & LOAD_LIBRARY_SEARCH_SYSTEM32) && IsLayerModule(name)) h = OpenLayerModule();
  } else {
    h = OpenModule(name, RTLD_NOW | RTLD_LOCAL);
  }
  if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
  return (HMODULE)h;
}

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string w = wincompat::detail::Utf8ToUtf16(lpLibFileName);
  return LoadLibraryExW((LPCWSTR)w.c_str(), hFile, dwFlags);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string w = wincompat::detail::Utf8ToUtf16(lpLibFileName);
  return LoadLibraryW((LPCWSTR)w.c_str());
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule || dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!hModule || !lpProcName) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!IS_INTRESOURCE(lpProcName)) {
    std::lock_guard<std::mutex> g(HiddenLock());
    if (Hidden().count(lpProcName)) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  void* p = dlsym(hModule, lpProcName);
  if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
  return (FARPROC)p;
}

}  // extern "C"

namespace wincompat::testing {
void HideExport(const std::string& name) {
  std::lock_guard<std::mutex> g(HiddenLock());
  Hidden().insert(name);
}
void ShowAllExports() {
  std::lock_guard<std::mutex> g(HiddenLock());
  Hidden().clear();
}
void HideExport(const std::string& name, bool hidden) {
  std::lock_guard<std::mutex> g(HiddenLock());
  if (hidden) Hidden().insert(name);
  else Hidden().erase(name);
}
}  // namespace wincompat::testing
