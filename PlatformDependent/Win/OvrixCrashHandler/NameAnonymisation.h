// Names in the analytics details are kept twice: as they are, and replaced by a salted one-way
// hash that every handler computes alike. This builds both versions of a walked frame's records.
#pragma once
#include <windows.h>

#include <bcrypt.h>

#include "AnalyticsRecords.h"
#include "Callstack.h"

// The HMAC-SHA256 provider, held on the heap by the details; null handle when opening failed.
struct AlgorithmProviderHolder {
  BCRYPT_ALG_HANDLE handle = nullptr;
};

// Opens the provider; on failure prints the status and returns a holder without a handle.
AlgorithmProviderHolder* OpenAlgorithmProvider();
// Closes the handle when there is one and frees the holder.
void ReleaseAlgorithmProvider(AlgorithmProviderHolder* holder);

// The salt, used as its 32 ASCII bytes; the same in every copy of the handler.
extern const char kNameHashSalt[];
constexpr unsigned kNameHashIterations = 10000;

// 64 lower-case hex digits of PBKDF2-HMAC-SHA256 over the text; empty for an empty text or
// when there is no provider or the derivation fails.
EngineString DeriveNameHash(const AlgorithmProviderHolder* holder, const EngineString& text);

// No holder selects the plain version.
ModuleData BuildModuleData(const CallstackFrame& frame, const AlgorithmProviderHolder* holder, uint64_t index);
BaseStackFrameData BuildFrameData(const CallstackFrame& frame, uint32_t index, const AlgorithmProviderHolder* holder);

// A ".dll" file somewhere below a folder of that name (letter case ignored).
bool InCacheFolder(const EngineString& path, const char* cacheFolderName);
// 32 hexadecimal digits in a row anywhere in the file name.
bool HasGuidInName(const EngineString& path);
EngineString LowercaseCopy(const EngineString& text);
