// The work done at each crash signal, and the later modes that attach mode hands over to.
#pragma once
#include <windows.h>

#include <cstdint>

#include "CrashHandlerState.h"
#include "FoundationUse.h"

// Offsets in the player's crash block.
constexpr uint64_t kCrashRegionMagic = 0x4F76726978434883ull;
constexpr uint32_t kCrashRegionSize = 2480;
constexpr size_t kCrashRegionPidOffset = 8;
constexpr size_t kCrashRegionThreadOffset = 12;
constexpr size_t kCrashRegionSizeOffset = 16;
constexpr size_t kCrashRegionExceptionCodeOffset = 48;
constexpr size_t kCrashRegionFlagsOffset = 1440;

// Returns 1 or 0 for a final crash (bug reporter started or not), -890 for a block not marked
// final (the player was released), -894 for a corrupt block and -895 for an unreadable one.
int KVTReportWriter(DWORD pid, HANDLE process, uint64_t regionAddress, CrashHandlerState& state, Mutex& stateMutex,
                    bool terminateOnFinal, bool waitForUser, bool skipMinidump, HANDLE responseEvent);
// Starts the upload-mode copy of the handler; its result is not used.
bool RespawnForUpload(int count, LPWSTR* arguments, CrashHandlerState& state);
// Upload mode; always 0.
int RunUploadMode(int count, LPWSTR* arguments);
