// Threads of other processes, shared by the thread calls and the minidump writer: suspension
// over ptrace (seize and interrupt; the last resume detaches) and the registers as an x64 CONTEXT.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "windows.h"

namespace wincompat::remote {

// The thread ids of a process: its first thread, then the others in ascending order; empty when
// the process is gone.
std::vector<DWORD> ThreadsOf(DWORD pid);
// The process a thread belongs to, or 0 when there is no such thread.
DWORD OwnerOf(DWORD tid);

// Suspension counts per thread, process-wide. Suspend returns the previous count, or (DWORD)-1
// with the last error set; Resume returns the previous count (0 when it was not suspended).
DWORD Suspend(DWORD tid);
DWORD Resume(DWORD tid);
bool IsSuspended(DWORD tid);
// Fills the parts of *context its ContextFlags ask for; the thread must be suspended.
bool ReadContext(DWORD tid, CONTEXT* context);

// The mappings of a process as /proc/PID/maps lists them.
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  bool readable = false;
  bool executable = false;
  std::string path;
};
std::vector<Mapping> MappingsOf(DWORD pid);

// The files mapped into a process, each from its first page (file offset 0) to the end of its last
// mapping, in address order.
struct Module {
  std::string path;
  uint64_t base = 0;
  uint64_t end = 0;
};
std::vector<Module> ModulesOf(const std::vector<Mapping>& maps);
// The GNU build id of an ELF file, or empty.
std::vector<uint8_t> BuildId(const std::string& path);
// The modules of a process as the module calls list them (a test's script replaces them); *gone
// is set when the process has no mappings to read.
std::vector<Module> ModuleListOf(DWORD pid, bool* gone);
// The process id behind a process handle (the pseudo handle included), or 0.
DWORD ProcessIdOf(HANDLE process);

}  // namespace wincompat::remote
