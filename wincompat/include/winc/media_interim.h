// Declarations that the file area will own, needed by the media plug-ins before it lands. Each is
// the SDK's own signature, so that the area's declarations agree with it; the interim definitions
// in src/mf/interim.cpp are weak and give way to the areas' own.
#pragma once
#include <cstdio>

#include "winc/base.h"

extern "C" {
FILE* _wfopen(const WCHAR* filename, const WCHAR* mode);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
}
