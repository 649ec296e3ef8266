// Path and file routines of the crash handler that work directly on Windows (UTF-16 paths): the
// temporary and per-user folders, the UTC time text, crash folders, unique copy names and the
// whole-file write.
#pragma once
#include <windows.h>

#include <string>

#include "WideText.h"


WideText GetTempFolder();
WideText GetUserDataFolder();
WideText GetParentFolder(const WideText& path);
bool FileExists(const WideText& path);
void MakeUniqueFileName(WideText& path);
WideText BuildAttachmentCopyPath(const WideText& source, const WideText& folder);
std::string FormatUtcTimeText();
bool CreateCrashFolder(const WideText& base, WideText& folder);
bool WriteWholeFile(const WideText& path, const void* bytes, size_t size);
