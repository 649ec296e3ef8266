/*
 * Supplies the factories through which the crash pipeline gets its collaborators. One process-wide
 * set starts with the default entries; callers may overwrite entries through the returned
 * reference, and a reset assigns the defaults over the same object, so references stay good.
 */
#include "CrashPieces.h"

#include "AnalyticsCrashFile.h"
#include "BugReporterCommand.h"
#include "CrashStackWalker.h"
#include "ProgressDialog.h"

namespace {

CrashPipelinePieces StandIns() {
  CrashPipelinePieces p;
  p.crashFile = [](CrashHandlerState& state) {
    return std::unique_ptr<KVTCrashFile>(new AnalyticsCrashFile(state));
  };
  p.walker = [](HANDLE process, DWORD pid) { return std::unique_ptr<CrashWalker>(new CrashStackWalker(process, pid)); };
  p.managedFrames = []() { return std::unique_ptr<ManagedFrames>(new MonoManagedFrames); };
  p.dialog = []() -> CrashProgressDialog& { return ProgressDialog::Get(); };
  p.bugReporter = []() -> BugReporterLauncher& { return BuiltBugReporter(); };
  return p;
}

}  // namespace

CrashPipelinePieces& CrashPieces() {
  // Allocated once and not deleted, so the set outlives static destructors.
  static CrashPipelinePieces* pieces = new CrashPipelinePieces(StandIns());
  return *pieces;
}

void ResetCrashPieces() { CrashPieces() = StandIns(); }
