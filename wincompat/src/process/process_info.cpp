// Process status of other processes: memory counters from /proc/PID/status and /proc/PID/stat,
// and the executable path from /proc/PID/exe.
// Leaves out: the pool quotas (0), module handles other than the main program's (only a null
// module is answered; any other fails with ERROR_INVALID_HANDLE), and the distinction between
// committed and resident memory: the private usage is the process's data and stack mappings.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "psapi.h"
#include "remote_threads.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace {

// A "Name:   N kB" line of /proc/PID/status, in bytes.
bool StatusBytes(const std::string& text, const char* name, SIZE_T* out) {
  size_t at = text.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return false;
  unsigned long long kb = 0;
  if (sscanf(text.c_str() + at + strlen(name) + 2, " %llu", &kb) != 1) return false;
  *out = (SIZE_T)kb * 1024;
  return true;
}

std::string ReadText(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return {};
  std::string out = "\n";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

DWORD TargetPid(HANDLE process) { return wincompat::remote::ProcessIdOf(process); }

}  // namespace

extern "C" {

BOOL WINAPI GetProcessMemoryInfo(HANDLE Process, PPROCESS_MEMORY_COUNTERS ppsmemCounters, DWORD cb) {
  WINC_FAULT_WIN32("GetProcessMemoryInfo", FALSE);
  DWORD pid = TargetPid(Process);
  if (!pid) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!ppsmemCounters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  PROCESS_MEMORY_COUNTERS_EX c{};
  if (!StatusBytes(status, "VmRSS", &c.WorkingSetSize)) {
    SetLastError(ERROR_INVALID_HANDLE);  // the process is gone
    return FALSE;
  }
  StatusBytes(status, "VmHWM", &c.PeakWorkingSetSize);
  SIZE_T data = 0, stack = 0;
  StatusBytes(status, "VmData", &data);
  StatusBytes(status, "VmStk", &stack);
  c.PagefileUsage = c.PrivateUsage = data + stack;
  c.PeakPagefileUsage = c.PagefileUsage;
  StatusBytes(status, "VmPeak", &c.PeakPagefileUsage);
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    unsigned long minor = 0, major = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt.
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %lu %*u %lu", &minor, &major) == 2)
      c.PageFaultCount = (DWORD)(minor + major);
  }
  c.cb = cb >= sizeof(PROCESS_MEMORY_COUNTERS_EX) ? (DWORD)sizeof(PROCESS_MEMORY_COUNTERS_EX)
                                                  : (DWORD)sizeof(PROCESS_MEMORY_COUNTERS);
  memcpy(ppsmemCounters, &c, c.cb);
  return TRUE;
}

DWORD WINAPI GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  WINC_FAULT_WIN32("GetModuleFileNameExW", 0);
  DWORD pid = TargetPid(hProcess);
  if (!pid || hModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) {
    SetLastError(ERROR_PARTIAL_COPY);
    return 0;
  }
  std::u16string w = wincompat::detail::Utf8ToUtf16(std::string(buf, (size_t)n));
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Windows cuts the name to the buffer, terminates it and returns the buffer's size.
  size_t copy = w.size() < nSize ? w.size() : nSize - 1;
  memcpy(lpFilename, w.data(), copy * sizeof(WCHAR));
  lpFilename[copy] = 0;
  if (copy < w.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  return (DWORD)copy;
}

}  // extern "C"
