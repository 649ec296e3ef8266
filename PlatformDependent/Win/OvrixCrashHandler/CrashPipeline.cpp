// The work done at each crash signal: the crash block is read and checked, and then everything a
// crash leaves behind is made: crash folder, stored report, crash hash, minidump, copies of the
// registered files, analytics details after every stage, and the bug reporter's launch.
#include "CrashPipeline.h"

#include <dbghelp.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AttachDriver.h"
#include "BugReporterCommand.h"
#include "CrashPieces.h"
#include "HandlerFolders.h"
#include "LibraryHolders.h"
#include "ReportSetup.h"
#include "StoredReports.h"
#include "Runtime/Utilities/Word.h"

namespace {

// File times count 100 ns ticks from 1601. Divided by 10000 they are milliseconds, and taking this
// off gives Unix time: 116444736000000000 ticks become 11644473600000 ms and then 0, the start of
// 1970.
constexpr uint64_t kMillisecondsFrom1601To1970 = 11644473600000ull;
// The code SEH reports for a C++ exception; the guard catches those as everything else.
constexpr DWORD kCppExceptionCode = 0xE06D7363u;

typedef BOOL(WINAPI* MiniDumpWriteDumpFn)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
typedef int(WINAPI* MonoInitFn)(void*, void*, HANDLE);

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. There is no
// bounds check: offset plus the size of T must stay inside the block.
template <typename T>
T ReadField(const uint8_t* block, size_t offset) {
  T value;
  memcpy(&value, block + offset, sizeof value);
  return value;
}

// Win32 calls differ in how they report failure: some return null, others such as
// CreateToolhelp32Snapshot return INVALID_HANDLE_VALUE. Both are refused here.
bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The 64-character placeholder for the crash hash, which stays in the details when a run has no
// report to compute one from.
EngineString Zeros() { return EngineString(std::string(64, '0'), kMemDefault); }

// Rewrites the file at once, so the error is already on record if the handler does not get through
// a later step.
void AddErrorAndRewrite(KVTCrashFile& file, KVTCrashDetails& details, const EngineString& word) {
  details.AddError(word);
  file.UpdateCrashFileDetails(details);
}

// The player's threads, opened in the order the snapshot lists them; none are suspended.
void OpenPlayerThreads(DWORD pid, PlayerThreadSet& set) {
  // A pid of 0 stands for the handler's own process. The thread snapshot lists the threads of the
  // whole system whatever pid is passed, which is why the loop compares owners.
  const bool own = pid == 0 || pid == GetCurrentProcessId();
  set.processId = pid;
  set.snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, own ? 0 : pid);
  if (!IsValid(set.snapshot)) return;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentThreadId();
  for (BOOL ok = Thread32First(set.snapshot, &entry); ok; ok = Thread32Next(set.snapshot, &entry)) {
    // The first four 4-byte fields end with th32OwnerProcessID, so a dwSize of at least 16 means
    // the owner was filled in. In the handler's own process the calling thread is left out.
    const bool take = entry.dwSize >= 16 && entry.th32OwnerProcessID == (own ? GetCurrentProcessId() : pid) &&
                      !(own && entry.th32ThreadID == self);
    // The call may have changed dwSize, and Thread32Next needs it set again. This comes before the
    // skip below so that it also happens for entries not taken.
    entry.dwSize = sizeof entry;
    if (!take) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                               entry.th32ThreadID);
    // A thread may have ended since the snapshot or refuse access; it is then in neither the list
    // nor the map.
    if (!thread) continue;
    set.handles.push_back(thread);
    set.byId[(int32_t)entry.th32ThreadID] = (uint64_t)(uintptr_t)thread;
  }
}

// Carried through all walks of one report. The count gives each thread its index, and ok starts
// true and is only ever cleared, so a single failed walk marks the whole report.
struct WalkContext {
  CallstackListener* listener;
  uint32_t walked;
  CrashWalker* walker;
  bool ok;
};

// The walker must already have its listener set. Begin and end stay paired even when the walk
// throws, because the guard turns the exception into false. The index passed to the listener is
// the position in the walk, from 0, and not the thread id.
void WalkThreadStack(WalkContext& context, HANDLE thread, bool crashed) {
  DWORD id = GetThreadId(thread);
  EngineString name = PrintfToString("Thread %d", (int)id);
  context.listener->OnThreadBegin(context.walked++, name, crashed);
  if (!WalkThreadGuarded(*context.walker, thread)) {
    LogPrintf("Exception encountered during stack walk of thread %d\n", (int)id);
    context.ok = false;
  }
  context.listener->OnThreadEnd();
}

// MiniDumpWriteDump of the kept "dbghelp.dll"; a load that failed is tried again next time.
MiniDumpWriteDumpFn MinidumpWriter() {
  LibraryHolder* holder = MinidumpLibraryHolder();
  // The holder keeps both the module and the function address, so each is looked up only while its
  // slot is still null and later dumps reuse them.
  if (!holder->module) holder->module = LoadSystemLibrary("dbghelp.dll");
  if (!holder->module) {
    LogPrintf("ERROR: DumpMiniDump: dbghelp.dll not found\n");
    return nullptr;
  }
  if (!holder->functions[0]) holder->functions[0] = GetProcAddress(holder->module, "MiniDumpWriteDump");
  if (!holder->functions[0]) {
    LogPrintf("ERROR: DumpMiniDump: MiniDumpWriteDump function in dbghelp.dll not found\n");
    return nullptr;
  }
  return reinterpret_cast<MiniDumpWriteDumpFn>(reinterpret_cast<void*>(holder->functions[0]));
}

// The minidump at `path`; false with the last error set when none was written (nothing is left).
bool WriteMinidump(const WideText& path, HANDLE process, uint32_t threadId, uint8_t* block) {
  // An existing file at this path is overwritten, and the share mode of 0 keeps others from
  // opening the dump until it is closed.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  MiniDumpWriteDumpFn write = MinidumpWriter();
  if (write) {
    LogPrintf("writing minidump\n");
    // Both pointers lead into the handler's copy of the block, which is why ClientPointers is
    // FALSE below. On x64 the exception record takes 152 bytes from 48 to 200, and the context
    // 1232 bytes from 208 to 1440, where the flags begin.
    EXCEPTION_POINTERS pointers = {reinterpret_cast<PEXCEPTION_RECORD>(block + kCrashRegionExceptionCodeOffset),
                                   reinterpret_cast<PCONTEXT>(block + kCrashRegionContextOffset)};
    MINIDUMP_EXCEPTION_INFORMATION info = {threadId, &pointers, FALSE};
    ok = write(process, GetProcessId(process), file, MiniDumpNormal, &info, nullptr, nullptr) != FALSE;
  }
  // Read before CloseHandle and DeleteFileW, which can replace the last error, and put back on
  // failure because the caller turns it into the recorded code.
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.c_str());
    SetLastError(error);
  }
  return ok;
}

// A path with a drive ("C:\\...") or a share ("\\\\server\\..."), as opposed to one that depends on
// the current drive or folder.
bool IsAbsoluteWindowsPath(const WideText& path) {
  auto separator = [](WCHAR c) { return c == '\\' || c == '/'; };
  // "C:\a" passes; "C:a" does not, since it depends on the current folder of that drive.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && separator(path[2]))
    return true;
  // Exactly two leading separators followed by something else: "\\server\a" passes, while "\a" and
  // a bare "\\" do not.
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

// The Mono status: 1 without a runtime library, 2 or 3 when it or its init export cannot be had
// (3 also for a path that is not absolute).
int LoadManagedRuntime(const std::string& monoPath, HANDLE process, const uint8_t* block,
                       std::unique_ptr<ManagedFrames>& frames) {
  if (monoPath.empty()) return 1;
  WideText path = Utf8ToWide(monoPath);
  // A relative path would be searched for in folders others can write to.
  if (!IsAbsoluteWindowsPath(path)) return 3;
  HMODULE library = LoadLibraryW(path.c_str());
  FARPROC init = library ? GetProcAddress(library, "mono_ovrix_oop_init") : nullptr;
  if (library && init) {
    // The frames are handed to the caller before Attach runs, so they exist even when Attach
    // reports status 4 or 5. The library stays loaded on this path, as the frames were given its
    // handle and init export.
    frames = CrashPieces().managedFrames();
    if (frames)
      return frames->Attach(library, init, process, ReadField<uint64_t>(block, kCrashRegionMonoDataOffset),
                            ReadField<uint64_t>(block, kCrashRegionJitTableOffset));
    // The managed frames are not built: the library is of no use, as if its export were missing.
  }
  if (library) FreeLibrary(library);
  // Reached only when nothing was attached. A file that exists but could not be used gives 2, a
  // file that is not there gives 3.
  return FileExists(path) ? 2 : 3;
}

}  // namespace

// The text serves both the details' debug hint and the timing line. A run that reaches the
// minidump step records either 500 or 600, not both.
const char* GetStageName(int stage) {
  switch (stage) {
    case 0: return "OCH started to process crash data";
    case 100: return "Exception data populated";
    case 200: return "Mono status acquired";
    case 300: return "Load modules complete";
    case 400: return "Stack walk and crash report generation complete";
    case 500: return "Minidump collected";
    case 600: return "Minidump skipped";
    case 700: return "Parent process terminated";
    case 1000: return "Completed stack walk and crash report generation";
    default: return "Unknown stage";
  }
}

// The timer fields must be set before the first call. With a frequency of 10000000, a difference
// of 1234567 counts is 123.4567 ms and is stored as 123. A frequency of 0 is replaced by 1 to
// avoid dividing by zero.
void RecordStageTiming(KVTCrashFile& file, KVTCrashDetails& details, int stage) {
  LARGE_INTEGER now = {};
  QueryPerformanceCounter(&now);
  const double frequency = file.timerFrequency.QuadPart > 0 ? (double)file.timerFrequency.QuadPart : 1.0;
  const uint32_t stageMs = (uint32_t)(int64_t)std::round((double)(now.QuadPart - file.timerLast.QuadPart) / frequency * 1000.0);
  const uint32_t totalMs = (uint32_t)(int64_t)std::round((double)(now.QuadPart - file.timerStart.QuadPart) / frequency * 1000.0);
  const char* text = GetStageName(stage);
  // Holds the latest stage closed, so a file left behind by an interrupted run shows how far it
  // came.
  details.debug_hint = text;
  StageTimingData timing;
  timing.stage = stage;
  timing.stage_duration_ms = stageMs;
  details.stage_timings.push_back(timing);
  details.total_processing_time_ms = totalMs;
  file.UpdateCrashFileDetails(details);
  LogPrintf("[Timing] %s: %u ms (total: %u ms)\n", text, stageMs, totalMs);
  // Uses the time taken before the file was rewritten, so the cost of that rewrite counts towards
  // the next stage.
  file.timerLast = now;
}

// The walker's own return value is dropped: only an exception makes this false, and a walk that
// merely returns false counts as done.
bool WalkThreadGuarded(CrashWalker& walker, HANDLE thread) {
  try {
    walker.WalkThread(thread);
    return true;
  } catch (...) {
    LogPrintf("Exception 0x%08X during stack walk\n", (unsigned)kCppExceptionCode);
    return false;
  }
}

// Works on one copy of the crash block and reads the shared state in short stretches under
// stateMutex. An unreadable or corrupt block ends the run early through finish; other failures,
// such as a missing folder, a failed walk or a failed minidump, are logged and added to the
// details while the run goes on.
int KVTReportWriter(DWORD pid, HANDLE process, uint64_t regionAddress, CrashHandlerState& state, Mutex& stateMutex,
                    bool terminateOnFinal, bool waitForUser, bool skipMinidump, HANDLE responseEvent) {
  // 1. The details, with the run's time and CI job.
  KVTCrashDetails details;
  details.OpenAlgorithmProvider();
  {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
    char job[1024] = {};
    DWORD n = GetEnvironmentVariableA("MARLOW_JOB_ID", job, sizeof job);
    // When the value does not fit, GetEnvironmentVariableA returns the size it needs, which is at
    // least 1024, and the job is left empty. An unset variable returns 0 and leaves the zeroed
    // buffer, which is empty as well.
    details.SetRunInfo(ticks / 10000 - kMillisecondsFrom1601To1970, EngineString(n < sizeof job ? job : ""));
    details.crash_hash = Zeros();
  }

  // 2. The analytics crash file and the stage clock.
  std::unique_ptr<KVTCrashFile> file = CrashPieces().crashFile(state);
  QueryPerformanceFrequency(&file->timerFrequency);
  QueryPerformanceCounter(&file->timerStart);
  // With both times equal, stage 0 reports the same value for its own duration and for the total.
  file->timerLast = file->timerStart;
  // A failure here is only logged; the later stages still call the file object.
  if (!file->CreateAndPrepareCrashFile()) {
    MutexLock lock(stateMutex);
    LogPrintf("KVTReportWriter: Failed to create crash file \"%s\"\n", state.analyticsCrashFilePath.c_str());
  }
  {
    MutexLock lock(stateMutex);
    file->SetBackupPath(state.analyticsCrashBackupFilePath);
  }

  // 3.
  RecordStageTiming(*file, details, 0);
  details.scripting_backend = "Mono";

  // 4. The player's committed memory.
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  // PrivateUsage exists only in the EX structure, hence the cast and the explicit size. The shift
  // by 20 turns bytes into whole mebibytes: 1610612736 becomes 1536.
  if (GetProcessMemoryInfo(process, reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters), sizeof counters))
    details.process_committed_memory_mb = (uint64_t)counters.PrivateUsage >> 20;
  else
    LogPrintf("Failed to get process memory info for PID %d (error %lu)\n", (int)pid, (unsigned long)GetLastError());

  // 5. The player's threads.
  PlayerThreadSet threads;
  // The list is fixed here, so threads the player starts later are neither walked nor counted.
  OpenPlayerThreads(pid, threads);

  std::unique_ptr<CrashWalker> walker;
  std::unique_ptr<ManagedFrames> managed;
  std::unique_ptr<CrashReportEvent> report;
  // The context inside is later passed on as a CONTEXT, which needs 16-byte alignment on x64. Its
  // offset, 208, is 13 times 16, so aligning the block aligns the context too.
  alignas(16) uint8_t block[kCrashRegionSize] = {};
  int result = 0;

  // 32. Every way out lets go of what the run holds.
  auto finish = [&](int code) {
    // The walker goes before the managed frames, because those registered their code with it.
    walker.reset();
    managed.reset();
    ResumeSuspendedThreads(threads);
    DWORD error = 0;
    if (!file->CloseCrashFile(&error)) {
      MutexLock lock(stateMutex);
      LogPrintf("Failed to close file handle for \"%s\" (error %lu)\n", state.analyticsCrashFilePath.c_str(),
                (unsigned long)error);
    }
    return code;
  };

  // 6. The block, into a copy of our own.
  SIZE_T got = 0;
  // All checks and later uses read this one copy, so what the player does to its memory afterwards
  // cannot change values already checked.
  if (!ReadProcessMemory(process, (LPCVOID)(uintptr_t)regionAddress, block, kCrashRegionSize, &got)) {
    LogPrintf("Failed to read PID %d's memory at %p (%d bytes)\n", (int)pid, (void*)(uintptr_t)regionAddress,
              (int)kCrashRegionSize);
    AddErrorAndRewrite(*file, details, "read_memory");
    return finish(kAttachUnreadableBlock);
  }

  // 7. Magic, size, process id.
  const uint64_t magic = ReadField<uint64_t>(block, 0);
  if (magic != kCrashRegionMagic) {
    LogPrintf("Crash data sent by PID %d is corrupt: expected magic '0x%llx' but got '0x%llx'\n", (int)pid,
              (unsigned long long)kCrashRegionMagic, (unsigned long long)magic);
    AddErrorAndRewrite(*file, details, PrintfToString("corrupt_magic:%llu", (unsigned long long)magic));
    return finish(kAttachCorruptBlock);
  }
  const uint32_t size = ReadField<uint32_t>(block, kCrashRegionSizeOffset);
  if (size != kCrashRegionSize) {
    LogPrintf("Crash data sent by PID %d is corrupt: expected size %d but got %d\n", (int)pid, (int)kCrashRegionSize,
              (int)size);
    AddErrorAndRewrite(*file, details, PrintfToString("corrupt_size:%d", (int)size));
    return finish(kAttachCorruptBlock);
  }
  const uint32_t blockPid = ReadField<uint32_t>(block, kCrashRegionPidOffset);
  if (blockPid != pid) {
    LogPrintf("Crash data sent by PID %d is corrupt: expected to agree on PID but got %d\n", (int)pid, (int)blockPid);
    AddErrorAndRewrite(*file, details, "corrupt_pid");
    return finish(kAttachCorruptBlock);
  }

  // 8.
  const uint32_t crashedThread = ReadField<uint32_t>(block, kCrashRegionThreadOffset);
  const uint32_t exceptionCode = ReadField<uint32_t>(block, kCrashRegionExceptionCodeOffset);
  // Only bit 0 is looked at. It helps decide whether the player is terminated and also selects the
  // return value.
  const bool final = (block[kCrashRegionFlagsOffset] & 1) != 0;
  details.SetCrashedThread(crashedThread, exceptionCode, ReadField<uint64_t>(block, kCrashRegionExceptionAddressOffset));
  RecordStageTiming(*file, details, 100);

  // 9. The crash folder.
  WideText folder;
  {
    std::string base;
    {
      MutexLock lock(stateMutex);
      // Copied out so that the lock is not held while the folder is made.
      base = state.crashReportPath;
    }
    if (!CreateCrashFolder(Utf8ToWide(base), folder)) {
      LogPrintf("Couldn't create crash dump directory: %s\n", WideToUtf8(folder).c_str());
      // The run continues with whatever folder was filled in; the dump and the file copies below
      // report their own failures.
      AddErrorAndRewrite(*file, details, "create_dump_dir");
    }
  }

  // 10. The player's executable.
  WideText executable;
  {
    std::vector<WCHAR> buffer(2048);
    DWORD n = GetModuleFileNameExW(process, nullptr, buffer.data(), (DWORD)buffer.size());
    if (n == 0) {
      DWORD error = GetLastError();
      LogPrintf("Failed to get process file name for PID %d (error %lu)\n", (int)pid, (unsigned long)error);
      AddErrorAndRewrite(*file, details, PrintfToString("get_proc_filename:%lu", (unsigned long)error));
    } else {
      // A truncated name fills the buffer and returns n equal to 2048, the last character being
      // the terminator, so 2047 characters are kept.
      executable.assign(buffer.data(), n < buffer.size() ? n : buffer.size() - 1);
    }
  }

  // 11. The progress dialog.
  CrashProgressDialog& dialog = CrashPieces().dialog();
  {
    MutexLock lock(stateMutex);
    // Progress and closing calls below go to the dialog whether or not it was shown, so an
    // implementation has to accept them without a Show.
    if (state.showDialog) dialog.Show(executable, Utf8ToWide(state.appName), Utf8ToWide(state.info));
  }

  // 12. The minidump's path and the report.
  const WideText dumpPath = folder + TEXT("\\crash.dmp");
  std::string monoPath;
  bool isEditor;
  {
    MutexLock lock(stateMutex);
    // Built under the same lock as the two copies below, so all three come from one state. The
    // result can be null, which the later steps test for.
    report = BuildCrashReport(state);
    monoPath = state.monoPath;
    isEditor = state.isEditor;
  }

  // 13, 14. The managed runtime.
  details.mono_load_status = LoadManagedRuntime(monoPath, process, block, managed);
  RecordStageTiming(*file, details, 200);

  // 15, 16. The walker and its modules.
  walker = CrashPieces().walker(process, GetProcessId(process));
  // The modules have to be loaded before the managed frames register their code with the walker.
  walker->LoadModules(false);
  if (managed) managed->RegisterWithWalker(*walker, process);
  dialog.SetProgress(20);
  RecordStageTiming(*file, details, 300);

  // 17-20. The walk into the report, and its storing.
  if (report || isEditor) {
    // An editor run needs a report to record into even when none was built; a player run without
    // one skips the walk altogether.
    if (!report) report = std::make_unique<CrashReportEvent>();
    CrashReportFrameRecorder recorder(report.get());
    ListenerFanOut listeners;
    listeners.Add(&recorder);
    // The details receive frames only in an editor run; otherwise the report alone does.
    if (isEditor) listeners.Add(&details);
    walker->SetListener(&listeners);
    WalkContext context = {&listeners, 0, walker.get(), true};
    if (isEditor) {
      // An editor run walks just the crashed thread. If that thread could not be opened, nothing
      // is walked and no error is added.
      for (size_t i = 0; i < threads.handles.size(); ++i) {
        if (GetThreadId(threads.handles[i]) != crashedThread) continue;
        WalkThreadStack(context, threads.handles[i], true);
        break;
      }
    } else {
      for (size_t i = 0; i < threads.handles.size(); ++i)
        WalkThreadStack(context, threads.handles[i], GetThreadId(threads.handles[i]) == crashedThread);
    }
    // Counts the threads opened, not those walked: an editor run with 80 open threads stores 80
    // although at most one was walked.
    details.total_thread_count = (int32_t)threads.handles.size();
    if (!context.ok) AddErrorAndRewrite(*file, details, "stack_walk");
    {
      MutexLock lock(stateMutex);
      report->orrery_session_id = state.orrerySessionId.c_str();
    }
    // Stored after the walk and after the session id is set, so the cached copy contains both.
    if (!CacheCrashReport(*report)) {
      LogPrintf("Failed to cache crash report.\n");
      AddErrorAndRewrite(*file, details, "cache_report");
    }
    // The listeners are locals of this block while the walker lives until finish, so its pointer
    // must be cleared before they go.
    walker->SetListener(nullptr);
  }
  dialog.SetProgress(40);

  // 22. The crash hash, the device info and the bug reporter's JSON report.
  std::vector<WideText> attachments;
  EngineString crashHash = Zeros();
  WideText jsonReportPath;
  if (report) {
    // A report without a native crash replaces the zeros with an empty hash; the zeros remain only
    // when there is no report.
    crashHash = report->has_native_crash ? ComputeCrashHash(report->native_crash) : EngineString();
    details.crash_hash = crashHash;
    details.crash_guid = report->client_report_id;
    {
      MutexLock lock(stateMutex);
      ParseDeviceInfo(state.deviceInfo.c_str(), details.device_info);
    }
    RecordStageTiming(*file, details, 400);
    WideText path = GetTempFolder() + TEXT("\\BugReporterCrashReportJson\\CrashReport_") +
                    Utf8ToWide(std::string(report->client_report_id.c_str(), report->client_report_id.size())) +
                    TEXT(".json");
    // Needs the crash file to be open. The path is kept only on success, and that decides whether
    // the JSON is written again after the last stage.
    if (file->WriteJSONFile(path, details)) {
      jsonReportPath = path;
      attachments.push_back(path);
    }
  }

  // 23, 24. The minidump.
  if (skipMinidump) {
    LogPrintf("Skipping minidump collection as requested.\n");
    RecordStageTiming(*file, details, 600);
  } else {
    // Has to come before the player is terminated or released, while its process still stands as
    // it was at the crash.
    if (WriteMinidump(dumpPath, process, crashedThread, block)) {
      attachments.push_back(dumpPath);
    } else {
      DWORD code = GetLastError();
      // A positive Win32 code is wrapped: 5 becomes 0x80070005, recorded as -2147024891.
      // MiniDumpWriteDump already sets an HRESULT, which is negative as a signed number and passes
      // unchanged.
      int32_t hr = (int32_t)code > 0 ? (int32_t)HRESULT_FROM_WIN32(code) : (int32_t)code;
      LogPrintf("Failed to generate minidump at '%s' (%x)\n", WideToUtf8(dumpPath).c_str(), (unsigned)hr);
      AddErrorAndRewrite(*file, details, PrintfToString("gen_minidump:%d", (int)hr));
    }
    RecordStageTiming(*file, details, 500);
  }
  dialog.SetProgress(80);

  // 25. The player dies or goes on.
  if (terminateOnFinal && final) {
    // The steps below no longer use the process handle, so the player can go now. It exits with
    // its exception code, for example 0xC0000005 for an access violation.
    if (TerminateProcess(process, exceptionCode)) {
      LogPrintf("TerminateProcess called with exit code 0x%x, result: success\n", (unsigned)exceptionCode);
    } else {
      DWORD error = GetLastError();
      LogPrintf("TerminateProcess failed with exit code 0x%x, error: %lu\n", (unsigned)exceptionCode,
                (unsigned long)error);
      AddErrorAndRewrite(*file, details, PrintfToString("terminate_process:%lu", (unsigned long)error));
    }
    RecordStageTiming(*file, details, 700);
  } else {
    // Also reached for a final crash when the caller did not ask for termination.
    SetEvent(responseEvent);
  }

  // 26. Copies of the registered files.
  std::vector<std::string> files;
  {
    MutexLock lock(stateMutex);
    // Only the paths are copied under the lock, so slow file copies do not hold it.
    for (const FileAttachment& f : state.filesToAttach) files.push_back(f.file);
  }
  for (const std::string& source : files) {
    WideText wide = Utf8ToWide(source);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      LogPrintf("Failed to find file \"%s\"\n", source.c_str());
      continue;
    }
    WideText target = BuildAttachmentCopyPath(wide, folder);
    // A file already in the folder under that name is not overwritten. The copy then counts as
    // failed, and the original path is attached instead.
    if (CopyFileExW(wide.c_str(), target.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
      attachments.push_back(target);
    } else {
      LogPrintf("Failed to copy \"%s\" to crash report folder at \"%s\"\n", source.c_str(), WideToUtf8(folder).c_str());
      attachments.push_back(wide);
    }
  }

  // 27. The last stage.
  dialog.SetProgress(100);
  RecordStageTiming(*file, details, 1000);
  file->UpdateCrashFileDetails(details);
  // Replaces the early JSON, which lacked the stages and errors recorded since. It must happen
  // before finish closes the crash file.
  if (!jsonReportPath.empty()) file->WriteJSONFile(jsonReportPath, details);

  // 28, 29. The Orrery file and the custom bug reporter.
  std::string orreryPath, bugReporterPath;
  {
    MutexLock lock(stateMutex);
    orreryPath = state.orreryCrashFilePath;
    bugReporterPath = state.bugReporterAppPath;
  }
  // The report pointer is null when no report was built, so the writer has to accept that.
  if (!orreryPath.empty()) CrashPieces().bugReporter().WriteOrreryCrashReport(orreryPath, report.get());
  bool bugReporterStarted = false;
  if (!bugReporterPath.empty()) {
    WideText commandLine;
    EngineString reportId = report ? report->client_report_id : EngineString();
    bool built;
    {
      // Held for the whole call because the state itself is passed, not a copy.
      MutexLock lock(stateMutex);
      built = CrashPieces().bugReporter().ExpandBugReporterCommandLine(bugReporterPath, state, attachments, crashHash,
                                                                      reportId, commandLine);
    }
    if (!built) {
      LogPrintf("No command line for the custom bug reporter \"%s\"; it is not started.\n", bugReporterPath.c_str());
    } else {
      LogPrintf("Launching custom bug reporter with command line:\n  %s\n", WideToUtf8(commandLine).c_str());
      if (DWORD error = LaunchBugReporter(commandLine); error == 0) {
        bugReporterStarted = true;
      } else {
        LogPrintf("Failed to launch bug reporter: \"%s\" (error %lu)\n", bugReporterPath.c_str(), (unsigned long)error);
        AddErrorAndRewrite(*file, details, PrintfToString("bug_reporter_launch:%lu", (unsigned long)error));
      }
    }
  }

  // 30, 31.
  if (waitForUser) dialog.Finish();
  else dialog.Close();
  // A block not marked final gives kAttachNotFinal even if a bug reporter was started.
  result = final ? (bugReporterStarted ? 1 : 0) : kAttachNotFinal;
  return finish(result);
}
