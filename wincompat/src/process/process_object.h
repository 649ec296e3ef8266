// The process object shared by the process area's sources.
#pragma once
#include <sys/types.h>

#include "wincompat/objects.h"

namespace wincompat {

class ProcessObject : public KernelObject {
 public:
  // A process of the system (pidfd); `child` when this process started it.
  ProcessObject(pid_t pid, int pidfd, bool child);
  // A process that CreateProcessW only recorded: ended, with the given exit code.
  ProcessObject(DWORD recordedId, DWORD recordedExitCode);
  ~ProcessObject() override;

  bool Waitable() const override { return true; }
  bool IsSignaled() override;
  // The process's end is seen by polling its pidfd.
  bool NeedsPolling() const override { return true; }

  DWORD Id() const;
  bool Exited() const;
  // STILL_ACTIVE while it runs; false when the exit code is lost.
  bool ExitCode(DWORD* code);
  BOOL Terminate(UINT code) override;

 private:
  pid_t pid_;
  int pidfd_;
  bool child_ = false;
  bool recorded_ = false;
  DWORD recordedId_ = 0;
  DWORD recordedExitCode_ = 0;
  DWORD terminateCode_ = 0;
  bool terminated_ = false;
};

}  // namespace wincompat
