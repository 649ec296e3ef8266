#include "../PlayerPlatform.h"

#include "host/windows/StartProcess.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace player {
namespace {

HANDLE g_pipeOut = nullptr;
HANDLE g_handler = nullptr;
FaultReporter g_report = nullptr;

// A vectored handler sees the fault first, before any frame's handler or the system's last-chance
// handling (which under Wine starts its debugger); after the report the process ends with the
// exception's code, as it does on Windows without error reporting.
LONG WINAPI OnException(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  const bool fatal = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
                     code == 0x40000015u || code == 0xC0000374u || code == EXCEPTION_ILLEGAL_INSTRUCTION ||
                     code == EXCEPTION_INT_DIVIDE_BY_ZERO;
  if (!fatal) return EXCEPTION_CONTINUE_SEARCH;
  if (g_report) g_report(*pointers->ExceptionRecord, *pointers->ContextRecord);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI WaitForEver(LPVOID) {
  for (;;) Sleep(INFINITE);
}

// Recurses until the stack is gone.
volatile int g_recurse = 1;
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = (char)depth;
  return (g_recurse ? Recurse(depth + 1) : 0) + frame[0];
}
const char kHolderOption[] = "--hold-pipe-process";

std::string ModulePath() {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

HANDLE NulHandle() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

std::string SelfDir() {
  std::string p = ModulePath();
  size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}
uint32_t ProcessId() { return GetCurrentProcessId(); }
uint32_t ThreadId() { return GetCurrentThreadId(); }
void AllowMemoryReads() {}

uint32_t StartHandler(const std::string& program, const std::vector<std::string>& args, bool noStdin,
                      std::string* error) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE pipeIn = nullptr;
  if (!CreatePipe(&pipeIn, &g_pipeOut, &sa, 0)) {
    *error = "CreatePipe failed";
    return 0;
  }
  // Only the read end goes to the handler, so that the pipe ends when this process closes it.
  SetHandleInformation(g_pipeOut, HANDLE_FLAG_INHERIT, 0);
  DWORD pid = 0;
  const std::string file = program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0 ? program
                                                                                                  : program + ".exe";
  g_handler = host::StartProcess(file, args, noStdin ? nullptr : pipeIn, GetStdHandle(STD_OUTPUT_HANDLE),
                    GetStdHandle(STD_ERROR_HANDLE), &pid);
  DWORD lastError = GetLastError();
  CloseHandle(pipeIn);
  if (!g_handler) {
    *error = "cannot start " + file + " (error " + std::to_string(lastError) + ")";
    return 0;
  }
  // The test that started this player gets its own handle to the handler, so that it can read the
  // handler's exit code after this process has ended.
  if (const char* parent = getenv("TEMBRIX_FAKE_PLAYER_PARENT")) {
    HANDLE parentProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, (DWORD)strtoul(parent, nullptr, 10));
    HANDLE remote = nullptr;
    if (parentProcess &&
        DuplicateHandle(GetCurrentProcess(), g_handler, parentProcess, &remote, 0, FALSE, DUPLICATE_SAME_ACCESS))
      printf("player: handler handle %llu\n", (unsigned long long)(uintptr_t)remote);
    if (parentProcess) CloseHandle(parentProcess);
  }
  return pid;
}

void WritePipe(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n && g_pipeOut) {
    DWORD written = 0;
    if (!WriteFile(g_pipeOut, p, (DWORD)n, &written, nullptr) || written == 0) return;
    p += written;
    n -= written;
  }
}

void ClosePipe() {
  if (g_pipeOut) CloseHandle(g_pipeOut);
  g_pipeOut = nullptr;
}

void HoldPipe(int ms) {
  if (!g_pipeOut) return;
  SetHandleInformation(g_pipeOut, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  HANDLE nul = NulHandle();
  HANDLE holder = host::StartProcess(ModulePath(), {kHolderOption, std::to_string(ms)}, nul, nul, nul, nullptr);
  SetHandleInformation(g_pipeOut, HANDLE_FLAG_INHERIT, 0);
  if (holder) CloseHandle(holder);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
}

int WaitHandler() {
  WaitForSingleObject(g_handler, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(g_handler, &code);
  return (int)code;
}

void SleepMs(int ms) { Sleep((DWORD)ms); }

void ExitNow(int code) {
  fflush(stdout);
  ExitProcess((UINT)code);
}

void Die() {
  fflush(stdout);
  // What an unhandled access violation does to a process without error reporting, without the
  // system's last-chance handling (under Wine that starts its debugger).
  TerminateProcess(GetCurrentProcess(), EXCEPTION_ACCESS_VIOLATION);
  ExitProcess(EXCEPTION_ACCESS_VIOLATION);
}

void WriteOutput(const char* text, size_t n) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)n, &written, nullptr);
}

void StartIdleThreads(int count) {
  for (; count > 0; --count) {
    HANDLE t = CreateThread(nullptr, 0, &WaitForEver, nullptr, 0, nullptr);
    if (t) CloseHandle(t);
  }
}

void InstallFaultHandler(FaultReporter report) {
  g_report = report;
  // Room for the report after a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  AddVectoredExceptionHandler(1, &OnException);
}

void Fault(const std::string& kind) {
  if (kind == "null-write") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (kind == "abort") {
    // What the engine's runtime raises for an abort.
    RaiseException(0x40000015u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  } else if (kind == "stack-overflow") {
    Recurse(0);
  } else if (kind == "heap-corruption") {
    // The system heap raises this when it finds a corrupted block; the C runtime's own checks
    // differ between Windows and Wine, so the player raises it itself.
    RaiseException(0xC0000374u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
}

bool RunAsPipeHolder(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != kHolderOption) return false;
  Sleep((DWORD)atoi(argv[2]));
  return true;
}

}  // namespace player
