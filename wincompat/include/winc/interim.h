// Declarations that the process and file areas will own, needed by the export plug-in before
// those areas land. Each is the SDK's own signature, so the areas' declarations agree with it; the
// interim definitions in src/ui/interim.cpp are weak and give way to the areas' own.
#pragma once
#include "winc/base.h"

#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE 0x00000002
#endif
#ifndef OPEN_EXISTING
#define OPEN_EXISTING 3
#endif
#ifndef FILE_ATTRIBUTE_NORMAL
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#endif

extern "C" {
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
}
