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
constexpr size_t kCrashRegionMonoDataOffset = 32;
constexpr size_t kCrashRegionJitTableOffset = 40;
constexpr size_t kCrashRegionExceptionCodeOffset = 48;
constexpr size_t kCrashRegionExceptionAddressOffset = 64;
constexpr size_t kCrashRegionContextOffset = 208;
constexpr size_t kCrashRegionFlagsOffset = 1440;

class KVTCrashDetails;
class KVTCrashFile;
class CrashWalker;

// The stage texts of the timing records ("Unknown stage" for any other id).
const char* GetStageName(int stage);
// Closes a stage: its time and the total since the start go into the details, the analytics file
// is rewritten and the timing line printed.
void RecordStageTiming(KVTCrashFile& file, KVTCrashDetails& details, int stage);
// One thread's walk under a guard that catches whatever escapes it; false when something did.
bool WalkThreadGuarded(CrashWalker& walker, HANDLE thread);

// Returns 1 or 0 for a final crash (bug reporter started or not), -890 for a block not marked
// final (the player was released), -894 for a corrupt block and -895 for an unreadable one.
int KVTReportWriter(DWORD pid, HANDLE process, uint64_t regionAddress, CrashHandlerState& state, Mutex& stateMutex,
                    bool terminateOnFinal, bool waitForUser, bool skipMinidump, HANDLE responseEvent);
// Starts the upload-mode copy of the handler; its result is not used.
bool RespawnForUpload(int count, LPWSTR* arguments, CrashHandlerState& state);
// Upload mode; always 0.
int RunUploadMode(int count, LPWSTR* arguments);
