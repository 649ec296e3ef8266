#include "CrashPieces.h"

#include "BugReporterCommand.h"
#include "ProgressDialog.h"

namespace {

// The analytics crash file is not built: it is never created, so every later write does nothing.
class UnavailableCrashFile : public KVTCrashFile {
 public:
  bool CreateAndPrepareCrashFile() override { return false; }
  void SetBackupPath(const std::string&) override {}
  void UpdateCrashFileDetails(KVTCrashDetails&) override {}
  bool WriteJSONFile(const WideText&, KVTCrashDetails&) override { return false; }
  bool CloseCrashFile(DWORD*) override { return true; }
};

// The debugging help library is not available: modules do not load and walks report no frames.
class UnavailableWalker : public CrashWalker {
 public:
  void SetListener(CallstackListener* listener) override { listener_ = listener; }
  bool LoadModules(bool) override {
    if (listener_) listener_->OnError("Error while initializing dbghelp.dll", "", 0);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  bool WalkThread(HANDLE) override {
    SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  void WriteOutput(const char* text) override {
    if (listener_) listener_->OnOutput(text);
  }

 private:
  CallstackListener* listener_ = nullptr;
};

CrashPipelinePieces StandIns() {
  CrashPipelinePieces p;
  p.crashFile = [](CrashHandlerState&) { return std::unique_ptr<KVTCrashFile>(new UnavailableCrashFile); };
  p.walker = [](HANDLE, DWORD) { return std::unique_ptr<CrashWalker>(new UnavailableWalker); };
  p.managedFrames = []() { return std::unique_ptr<ManagedFrames>(); };
  p.dialog = []() -> CrashProgressDialog& { return ProgressDialog::Get(); };
  p.bugReporter = []() -> BugReporterLauncher& { return BuiltBugReporter(); };
  return p;
}

}  // namespace

KVTCrashDetails::KVTCrashDetails()
    : threads(kMemReportArray), errors(kMemReportArray), stage_timings(kMemReportArray) {}

void KVTCrashDetails::SetRunInfo(uint64_t timestampMs, const EngineString& ciJobId) {
  timestamp = timestampMs;
  ci_job_id = ciJobId;
}

void KVTCrashDetails::SetCrashedThread(uint32_t threadId, uint32_t exceptionCode, uint64_t exceptionAddress) {
  ThreadInfoData t;
  t.thread_id = threadId;
  t.exception_code = exceptionCode;
  t.exception_address = exceptionAddress;
  threads.push_back(t);
}

void KVTCrashDetails::AddError(const EngineString& text) {
  if (errors.size() < kMaxErrors) {
    errors.push_back(text);
    return;
  }
  for (size_t i = 1; i < errors.size(); ++i) errors[i - 1] = errors[i];
  errors[errors.size() - 1] = text;
}

CrashPipelinePieces& CrashPieces() {
  static CrashPipelinePieces* pieces = new CrashPipelinePieces(StandIns());
  return *pieces;
}

void ResetCrashPieces() { CrashPieces() = StandIns(); }
