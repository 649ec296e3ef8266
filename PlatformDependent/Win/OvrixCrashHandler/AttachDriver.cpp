/*
 * Watches one player process: it opens the player, shares three named events with it, and waits on
 * the player, the crash event, the message reader's thread and the terminate event together.
 * Messages from standard input reach the state through the sink while the wait goes on, and a
 * crash signal hands that state, with the sink's mutex, to KVTReportWriter. A crash reported as
 * not final goes back to the wait; other outcomes end the loop, after which the reader, the events
 * and the player handle are let go.
 */
#include "AttachDriver.h"

#include <cstdio>
#include <new>

#include "CrashHandler.h"
#include "CrashPipeline.h"
#include "FileLogSink.h"
#include "MessagePipe.h"

namespace {

bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Decimal digits only, accumulated with an overflow test; an empty text gives 0.
template <typename T>
bool ParseDecimalArgument(const WCHAR* text, T* out) {
  T value = 0;
  // All bits set is the largest value only for an unsigned T, so T must be unsigned.
  const T limit = (T)~(T)0;
  for (const WCHAR* p = text; *p; ++p) {
    if (*p < u'0' || *p > u'9') return false;
    T digit = (T)(*p - u'0');
    // Tested before multiplying, so the value cannot wrap. For 32 bits, 429496729 followed by 5
    // passes, as (4294967295 - 5) / 10 is 429496729; followed by 6 the bound drops to 429496728
    // and the text is refused.
    if (value > (T)((limit - digit) / 10)) return false;
    value = (T)(value * 10 + digit);
  }
  *out = value;
  return true;
}

}  // namespace

PlayerThreadSet::PlayerThreadSet() : handles(kMemThreadSet), byId(kMemThreadSet) {}

// All three events or none: if one cannot be made, those already created are closed and `events`
// stays untouched.
bool CreateCrashEvents(DWORD pid, CrashEvents& events) {
  WCHAR names[3][256];
  const char* formats[3] = {"OvrixCrashHandler_%u", "OvrixCrashHandlerResp_%u", "OvrixCrashHandlerTerm_%u"};
  HANDLE created[3] = {nullptr, nullptr, nullptr};
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    char narrow[256];
    snprintf(narrow, sizeof narrow, formats[i], (unsigned)pid);
    int n = 0;
    // The formatted names are plain ASCII, so widening them character by character is exact.
    for (; narrow[n]; ++n) names[i][n] = (WCHAR)narrow[n];
    names[i][n] = 0;
    // Auto-reset and initially unsignalled: a wait that returns for an event also clears it, so
    // the next crash needs a new signal.
    created[i] = CreateEventW(nullptr, FALSE, FALSE, names[i]);
    if (!IsValid(created[i])) ok = false;
  }
  if (!ok) {
    for (HANDLE h : created)
      if (IsValid(h)) CloseHandle(h);
    return false;
  }
  events.crash = created[0];
  events.response = created[1];
  events.terminate = created[2];
  return true;
}

// Each handle is marked invalid once closed, so a second call finds nothing to close.
void CloseCrashEvents(CrashEvents& events) {
  for (HANDLE* h : {&events.terminate, &events.response, &events.crash}) {
    if (IsValid(*h)) CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
  }
}

// Closes the thread handles and the snapshot and leaves the set empty, ready to be filled again.
// An invalid snapshot skips the closing but not the emptying.
void ResumeSuspendedThreads(PlayerThreadSet& threads) {
  if (IsValid(threads.snapshot)) {
    for (size_t i = 0; i < threads.handles.size(); ++i) CloseHandle(threads.handles[i]);
    CloseHandle(threads.snapshot);
    threads.snapshot = INVALID_HANDLE_VALUE;
  }
  // The map has no clear: it is released and made again, empty.
  threads.byId.~open_hash_map();
  // The map must be constructed again in place, or the set's own destructor would destroy it a
  // second time.
  new (&threads.byId) open_hash_map<int32_t, uint64_t>(kMemThreadSet);
  threads.handles.clear();
}

bool IsWindowsAtLeast(DWORD major, DWORD minor) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = 0;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

int RunAttachMode(int& count, LPWSTR* arguments, CrashHandlerState& state) {
  int before = count;
  count = RemoveOption(count, arguments, TEXT("--terminate"));
  bool terminateOnFinal = count < before;
  before = count;
  count = RemoveOption(count, arguments, TEXT("--wait-for-user"));
  bool waitForUser = count < before;
  before = count;
  count = RemoveOption(count, arguments, TEXT("--skip-minidump-collection"));
  bool skipMinidump = count < before;

  // With the options removed, the program name, the process id and the block address must remain.
  if (count != 3) return PrintUsage(arguments[0]);
  uint32_t pid = 0;
  uint64_t blockAddress = 0;
  if (!ParseDecimalArgument(arguments[1], &pid) || !ParseDecimalArgument(arguments[2], &blockAddress))
    return PrintUsage(arguments[0]);

  // SYNCHRONIZE allows the wait and the limited query allows reading the exit code; full access is
  // requested only once a crash is signalled.
  HANDLE player = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!player) {
    LogPrintf("Couldn't attach to process PID %d\n", (int)pid);
    return kAttachCannotOpen;
  }
  CrashEvents events;
  if (!CreateCrashEvents(pid, events)) {
    LogPrintf("Couldn't create shared event for PID %d\n", (int)pid);
    CloseHandle(player);
    return kAttachNoEvents;
  }
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!IsValid(input)) {
    LogPrintf("Invalid pipe specified for STDIN.\n");
    CloseCrashEvents(events);
    CloseHandle(player);
    return kAttachBadStdin;
  }

  CommandSink sink(state);
  MessagePipeReader reader(input, sink);
  bool readerRunning = reader.Start();
  int result = 0;
  // When several are signalled at once the lowest index wins, so the player's exit is seen before
  // a crash signal. The switch below depends on this order.
  HANDLE waitSet[4] = {player, events.crash, reader.Thread(), events.terminate};
  for (bool waiting = true; waiting;) {
    DWORD w = WaitForMultipleObjectsEx(4, waitSet, FALSE, INFINITE, FALSE);
    waiting = false;
    switch (w) {
      case WAIT_OBJECT_0: {
        DWORD exitCode = 0;
        if (GetExitCodeProcess(player, &exitCode)) {
          LogPrintf("Process PID %d exited with code %d\n", (int)pid, (int)exitCode);
          result = 0;
        } else {
          LogPrintf("Process PID %d was terminated but exit code is not available.\n", (int)pid);
          result = kAttachNoExitCode;
        }
        break;
      }
      case WAIT_OBJECT_0 + 1: {
        HANDLE full = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
        if (!full) {
          LogPrintf("Couldn't attach to process PID %d\n", (int)pid);
          // Giving up on this crash: release the player, which waits for the response.
          SetEvent(events.response);
          result = kAttachCannotOpen;
          break;
        }
        FileLogSink::KeepInstalledLog();
        // Messages the player wrote before it signalled are applied before the crash is read.
        if (readerRunning && !reader.CatchUp(2000)) LogPrintf("Messages still arriving from the player; going on.\n");
        int rc = KVTReportWriter(pid, full, blockAddress, state, sink.StateMutex(), terminateOnFinal, waitForUser,
                                 skipMinidump, events.response);
        if (rc == kAttachNotFinal) {
          CloseHandle(full);
          // The reader keeps running and the events stay open for the next crash signal.
          waiting = true;
          break;
        }
        if (rc == kAttachCorruptBlock || rc == kAttachUnreadableBlock) {
          // The pipeline gave up before releasing the player: release it so that it does not
          // wait for ever.
          SetEvent(events.response);
        }
        DWORD code = reader.Stop();
        // Cleared after Stop so that the cleanup below does not stop the reader twice.
        readerRunning = false;
        if (code != 0) LogPrintf("Warning: IPC thread exited with code %d.\n", (int)code);
        CloseHandle(full);
        result = rc;
        break;
      }
      case WAIT_OBJECT_0 + 2: {
        DWORD code = reader.Stop();
        readerRunning = false;
        if (code != 0) {
          LogPrintf("Inter-process communication between Ovrix and the crash handler prematurely exited with code %d\n",
                    (int)code);
          result = kAttachPipeFailed;
        } else {
          result = 0;
        }
        break;
      }
      case WAIT_OBJECT_0 + 3: result = 0; break;
      case WAIT_FAILED:
        LogPrintf("Waiting on crash event failed with code %d\n", (int)GetLastError());
        result = kAttachWaitFailed;
        break;
      default:
        LogPrintf("Warning: Wait on crash event threw unexpected error: %d. GetLastError is %d.\n", (int)w,
                  (int)GetLastError());
        result = kAttachWaitFailed;
        break;
    }
  }
  // Still running here when the player exited, the terminate event came or the wait failed.
  if (readerRunning) reader.Stop();
  reader.CloseThreadHandle();
  CloseCrashEvents(events);
  CloseHandle(player);
  return result;
}
