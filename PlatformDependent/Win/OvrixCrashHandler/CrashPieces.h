// The pieces the crash pipeline calls that live outside it: the analytics crash file,
// the stack walker, the managed runtime's frames, the progress dialog and the custom bug
// reporter. Each comes from CrashPieces(); where a piece is not built, its stand-in does what the
// pipeline's description says for the piece being unavailable.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AnalyticsDetails.h"
#include "Callstack.h"
#include "CrashHandlerState.h"
#include "CrashReportEvent.h"
#include "DeviceInfo.h"
#include "WideText.h"

// The analytics crash file of an editor run: created at the start, rewritten after every stage.
class KVTCrashFile {
 public:
  virtual ~KVTCrashFile() = default;
  // The pipeline's performance-counter frequency, start and the end of its last stage.
  LARGE_INTEGER timerFrequency = {};
  LARGE_INTEGER timerStart = {};
  LARGE_INTEGER timerLast = {};

  virtual bool CreateAndPrepareCrashFile() = 0;
  virtual void SetBackupPath(const std::string& path) = 0;
  virtual void UpdateCrashFileDetails(KVTCrashDetails& details) = 0;
  // The bug reporter's copy of the details; writes nothing and reports failure unless the crash
  // file is open.
  virtual bool WriteJSONFile(const WideText& path, KVTCrashDetails& details) = 0;
  // Closes the file; false with the system error when the close failed.
  virtual bool CloseCrashFile(DWORD* error) = 0;
};

// The stack walker on the player's process.
class CrashWalker {
 public:
  virtual ~CrashWalker() = default;
  virtual void SetListener(CallstackListener* listener) = 0;
  virtual bool LoadModules(bool force) = 0;
  // Walks one thread; may throw, which the pipeline's guard catches.
  virtual bool WalkThread(HANDLE thread) = 0;
  // Text for the listener's output.
  virtual void WriteOutput(const char* text) = 0;
};

// The managed runtime's out-of-process frames: attached when the runtime library and its init
// export were found.
class ManagedFrames {
 public:
  virtual ~ManagedFrames() = default;
  // Calls the init export and collects the JIT tables; returns the Mono status (0, 4 or 5).
  virtual int Attach(HMODULE library, FARPROC init, HANDLE process, uint64_t monoData, uint64_t firstTable) = 0;
  // Registers the JIT code with the walker once its modules are loaded.
  virtual void RegisterWithWalker(CrashWalker& walker, HANDLE process) = 0;
};

class CrashProgressDialog {
 public:
  virtual ~CrashProgressDialog() = default;
  virtual void Show(const WideText& executable, const WideText& appName, const WideText& info) = 0;
  virtual void SetProgress(int percent) = 0;
  virtual void Finish() = 0;
  virtual void Close() = 0;
};

class BugReporterLauncher {
 public:
  virtual ~BugReporterLauncher() = default;
  // The command line from the player's template; false when it cannot be built.
  virtual bool ExpandBugReporterCommandLine(const std::string& templateText, CrashHandlerState& state,
                                            const std::vector<WideText>& attachments, const EngineString& crashHash,
                                            const EngineString& reportId, WideText& commandLine) = 0;
  virtual void WriteOrreryCrashReport(const std::string& path, CrashReportEvent* report) = 0;
};

struct CrashPipelinePieces {
  std::function<std::unique_ptr<KVTCrashFile>(CrashHandlerState&)> crashFile;
  std::function<std::unique_ptr<CrashWalker>(HANDLE process, DWORD pid)> walker;
  // Null when the managed frames are not built.
  std::function<std::unique_ptr<ManagedFrames>()> managedFrames;
  std::function<CrashProgressDialog&()> dialog;
  std::function<BugReporterLauncher&()> bugReporter;
};

// The process-wide pieces; starts with the stand-ins. Later pieces (and tests) replace entries.
CrashPipelinePieces& CrashPieces();
// Puts every entry back to its stand-in.
void ResetCrashPieces();
