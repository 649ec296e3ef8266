// CreateProcessW over posix_spawn, with a record mode for tests.
// Record mode: when the environment variable WINCOMPAT_CREATE_PROCESS_LOG names a file, each call
// appends its command line (UTF-8, one line) to that file and succeeds without starting anything;
// the process handle it returns is already ended with exit code 0.
// Leaves out: the application name search rules (the program is the first argument, looked up
// on PATH when it has no '/'), creation flags, security attributes, the environment block, the
// window settings of STARTUPINFOW, and handle inheritance: the new process gets no standard input
// (it reads /dev/null) and shares this process's standard output and error. Its main thread handle
// waits for the process's end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "windows.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"
#include "process_object.h"

extern char** environ;

namespace wincompat::detail {
std::vector<std::u16string> SplitCommandLine(const char16_t* s);
}

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  using namespace wincompat;
  WINC_FAULT_WIN32("CreateProcessW", FALSE);
  if (!lpStartupInfo || !lpProcessInformation || (!lpApplicationName && !lpCommandLine)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::u16string> args;
  if (lpCommandLine) args = detail::SplitCommandLine((const char16_t*)lpCommandLine);
  std::u16string app = lpApplicationName ? std::u16string((const char16_t*)lpApplicationName)
                                         : (args.empty() ? std::u16string() : args[0]);
  if (app.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }

  if (const char* log = getenv("WINCOMPAT_CREATE_PROCESS_LOG"); log && *log) {
    static std::atomic<DWORD> nextId{0x7F000000};
    std::string line = detail::Utf16ToUtf8(lpCommandLine ? (const char16_t*)lpCommandLine : app.c_str());
    FILE* f = fopen(log, "a");
    if (!f) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
    DWORD id = nextId++;
    auto obj = std::make_shared<ProcessObject>(id, (DWORD)0);
    lpProcessInformation->hProcess = InsertHandle(obj);
    lpProcessInformation->hThread = InsertHandle(obj);
    lpProcessInformation->dwProcessId = id;
    lpProcessInformation->dwThreadId = id;
    return TRUE;
  }

  std::string program = detail::Utf16ToUtf8(app.c_str());
  std::vector<std::string> argv8;
  for (const auto& a : args) argv8.push_back(detail::Utf16ToUtf8(a.c_str()));
  if (argv8.empty()) argv8.push_back(program);
  std::vector<char*> argv;
  for (auto& a : argv8) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (lpCurrentDirectory) {
    std::string dir = detail::Utf16ToUtf8((const char16_t*)lpCurrentDirectory);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : rc == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
    return FALSE;
  }
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  auto obj = std::make_shared<ProcessObject>(pid, pidfd, true);
  lpProcessInformation->hProcess = InsertHandle(obj);
  lpProcessInformation->hThread = InsertHandle(obj);
  lpProcessInformation->dwProcessId = (DWORD)pid;
  lpProcessInformation->dwThreadId = (DWORD)pid;
  return TRUE;
}

}  // extern "C"
