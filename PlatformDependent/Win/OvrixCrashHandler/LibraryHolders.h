// Libraries the handler loads by name on first use and keeps until its cleanup records run.
#pragma once
#include <windows.h>

// A module handle followed by the functions resolved from it, all zero when created.
struct LibraryHolder {
  HMODULE module;
  FARPROC functions[1];
};

// The holder of "dbghelp.dll" and its "MiniDumpWriteDump", filled by the crash pipeline.
LibraryHolder* MinidumpLibraryHolder();

// Loads a library given by bare name from the system folder, else from the handler's own folder;
// never from the current directory or the PATH, where anyone could have placed a file.
HMODULE LoadSystemLibrary(const char* name);

// An export as the function type it has.
template <typename T>
T ProcAs(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
