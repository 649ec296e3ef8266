#include "CrashPieces.h"

#include "AnalyticsCrashFile.h"
#include "BugReporterCommand.h"
#include "CrashStackWalker.h"

namespace {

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
  p.walker = [](HANDLE process, DWORD pid) { return std::unique_ptr<CrashWalker>(new CrashStackWalker(process, pid)); };
  p.managedFrames = []() { return std::unique_ptr<ManagedFrames>(new MonoManagedFrames); };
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
