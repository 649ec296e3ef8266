#include "CrashPieces.h"

#include "AnalyticsCrashFile.h"
#include "BugReporterCommand.h"

namespace {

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

// No progress window is built.
class NoDialog : public CrashProgressDialog {
 public:
  void Show(const WideText&, const WideText&, const WideText&) override {}
  void SetProgress(int) override {}
  void Finish() override {}
  void Close() override {}
};

CrashPipelinePieces StandIns() {
  CrashPipelinePieces p;
  p.crashFile = [](CrashHandlerState& state) {
    return std::unique_ptr<KVTCrashFile>(new AnalyticsCrashFile(state));
  };
  p.walker = [](HANDLE, DWORD) { return std::unique_ptr<CrashWalker>(new UnavailableWalker); };
  p.managedFrames = []() { return std::unique_ptr<ManagedFrames>(); };
  p.dialog = []() -> CrashProgressDialog& {
    static NoDialog* dialog = new NoDialog;
    return *dialog;
  };
  p.bugReporter = []() -> BugReporterLauncher& { return BuiltBugReporter(); };
  return p;
}

}  // namespace

CrashPipelinePieces& CrashPieces() {
  static CrashPipelinePieces* pieces = new CrashPipelinePieces(StandIns());
  return *pieces;
}

void ResetCrashPieces() { CrashPieces() = StandIns(); }
