// Attach mode: watches the player, runs the crash pipeline at each crash signal, and the small
// process-level routines around it.
#pragma once
#include <windows.h>

#include <cstdint>

#include "CrashHandlerState.h"
#include "FoundationUse.h"

// The three named events shared with one player process; each INVALID_HANDLE_VALUE when absent.
struct CrashEvents {
  HANDLE crash = INVALID_HANDLE_VALUE;
  HANDLE response = INVALID_HANDLE_VALUE;
  HANDLE terminate = INVALID_HANDLE_VALUE;
};

// The player's threads opened from a thread snapshot (filled by the crash pipeline).
struct PlayerThreadSet {
  PlayerThreadSet();
  EngineArray<HANDLE> handles;
  open_hash_map<int32_t, uint64_t> byId;  // thread id to handle
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  DWORD processId = 0;
};

// Results of RunAttachMode (and the crash pipeline) besides 0 and 1.
enum AttachResult : int {
  kAttachNotFinal = -890,
  kAttachPipeFailed = -891,
  kAttachBadStdin = -892,
  kAttachCorruptBlock = -894,
  kAttachUnreadableBlock = -895,
  kAttachNoExitCode = -896,
  kAttachWaitFailed = -897,
  kAttachNoEvents = -898,
  kAttachCannotOpen = -899,
  kAttachUsage = -900,
};

int RunAttachMode(int& count, LPWSTR* arguments, CrashHandlerState& state);
bool CreateCrashEvents(DWORD pid, CrashEvents& events);
void CloseCrashEvents(CrashEvents& events);
void ResumeSuspendedThreads(PlayerThreadSet& threads);
bool IsWindowsAtLeast(DWORD major, DWORD minor);
