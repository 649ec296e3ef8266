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
