/*
 * Wraps the Windows module functions behind void* handles, so callers need no windows.h, and
 * builds paths beside the running program.
 */
#include "host/Library.h"

#include <windows.h>

namespace host {

// Returns null on failure; error may be null and is written only then.
void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module && error) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void*>(module);
}

void* LibrarySymbol(void* library, const char* name) {
  return library ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)) : nullptr;
}

void CloseLibrary(void* library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::string ProgramDir() {
  char path[4096];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result as large as the buffer means the path was cut short, so it counts as failure.
  if (n == 0 || n >= sizeof path) return ".";
  std::string p(path, n);
  size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The build names the suffix of its shared libraries.
std::string ProgramDirFile(const std::string& deliverable) {
  return ProgramDir() + "/" + deliverable + TEMBRIX_LIBRARY_SUFFIX;
}

}  // namespace host
