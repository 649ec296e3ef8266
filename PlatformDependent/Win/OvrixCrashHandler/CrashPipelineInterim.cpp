// The crash pipeline as far as it is built: the block is read and checked, and the player is
// released or terminated. Capture (threads, report, crash folder, minidump, copies, analytics,
// bug reporter) is not built yet, and each run says so. The later modes report the same.
#include <cstring>

#include "AttachDriver.h"
#include "CrashPipeline.h"

namespace {
// Copies the bytes, so the offset may be unaligned; the caller keeps it within the block.
template <typename T>
T ReadField(const uint8_t* block, size_t offset) {
  T value;
  memcpy(&value, block + offset, sizeof value);
  return value;
}
}  // namespace

// Has the same signature as the capturing pipeline, so only one of the two definitions can be
// linked into a program. It makes the same checks in the same order and returns the same codes for
// a bad block.
int KVTReportWriter(DWORD pid, HANDLE process, uint64_t regionAddress, CrashHandlerState& state, Mutex& stateMutex,
                    bool terminateOnFinal, bool waitForUser, bool skipMinidump, HANDLE responseEvent) {
  (void)state;
  (void)stateMutex;
  (void)waitForUser;
  (void)skipMinidump;
  uint8_t block[kCrashRegionSize] = {};
  SIZE_T got = 0;
  // Read once into a local copy; every check and the exit code below come from it.
  if (!ReadProcessMemory(process, (LPCVOID)(uintptr_t)regionAddress, block, kCrashRegionSize, &got)) {
    LogPrintf("Failed to read PID %d's memory at %p (%d bytes)\n", (int)pid, (void*)(uintptr_t)regionAddress,
              (int)kCrashRegionSize);
    return kAttachUnreadableBlock;
  }
  // The magic comes first because size and process id mean something only in a real crash block.
  uint64_t magic = ReadField<uint64_t>(block, 0);
  if (magic != kCrashRegionMagic) {
    LogPrintf("Crash data sent by PID %d is corrupt: expected magic '0x%llx' but got '0x%llx'\n", (int)pid,
              (unsigned long long)kCrashRegionMagic, (unsigned long long)magic);
    return kAttachCorruptBlock;
  }
  uint32_t size = ReadField<uint32_t>(block, kCrashRegionSizeOffset);
  if (size != kCrashRegionSize) {
    LogPrintf("Crash data sent by PID %d is corrupt: expected size %d but got %d\n", (int)pid, (int)kCrashRegionSize,
              (int)size);
    return kAttachCorruptBlock;
  }
  uint32_t blockPid = ReadField<uint32_t>(block, kCrashRegionPidOffset);
  if (blockPid != pid) {
    LogPrintf("Crash data sent by PID %d is corrupt: expected to agree on PID but got %d\n", (int)pid, (int)blockPid);
    return kAttachCorruptBlock;
  }
  LogPrintf("Crash capture is not built yet: no crash folder, report or minidump is made.\n");
  // Bit 0 of the flags marks a final crash; the other bits are not looked at.
  bool final = (block[kCrashRegionFlagsOffset] & 1) != 0;
  if (terminateOnFinal && final) {
    // The player exits with its own exception code, for example 0xC0000005 for an access
    // violation.
    uint32_t code = ReadField<uint32_t>(block, kCrashRegionExceptionCodeOffset);
    if (TerminateProcess(process, code))
      LogPrintf("TerminateProcess called with exit code 0x%x, result: success\n", (unsigned)code);
    else
      LogPrintf("TerminateProcess failed with exit code 0x%x, error: %lu\n", (unsigned)code,
                (unsigned long)GetLastError());
  } else {
    // Covers both a block not marked final and a final one whose caller did not ask for
    // termination.
    SetEvent(responseEvent);
  }
  // A final crash gives 0 and not 1, since no bug reporter is started here.
  return final ? 0 : kAttachNotFinal;
}

bool RespawnForUpload(int, LPWSTR*, CrashHandlerState&) {
  LogPrintf("OvrixCrashHandler: the upload-mode restart is not built yet.\n");
  return true;
}

int RunUploadMode(int, LPWSTR*) {
  LogPrintf("OvrixCrashHandler: upload mode is not built yet.\n");
  return 0;
}
