// Entry of the crash handler program OvrixCrashHandler64: prepares the process and runs attach
// mode (watch the player and capture its crash) or upload mode (send what earlier crashes stored).
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "AttachDriver.h"
#include "CrashHandler.h"
#include "CrashPipeline.h"
#include "FileLogSink.h"
#include "WideText.h"

// Replaced by upload mode's "kvtUrl=".
EngineString EventsEndpointUrl("https://events.ovrix.invalid/v1/events");

namespace {

WCHAR FoldCase(WCHAR c) { return (c >= u'A' && c <= u'Z') ? (WCHAR)(c - u'A' + u'a') : c; }

bool EqualsIgnoringCase(LPCWSTR a, LPCWSTR b) {
  for (; *a && *b; ++a, ++b)
    if (FoldCase(*a) != FoldCase(*b)) return false;
  return *a == *b;
}

// The report-fault flag of abort lives in the Universal C Runtime; older runtimes never hand an
// abort to error reporting, so there is nothing to clear when the call is missing.
void ClearAbortReportFault() {
  typedef unsigned int(__cdecl * SetAbortBehaviorFn)(unsigned int, unsigned int);
  HMODULE crt = GetModuleHandleA("ucrtbase.dll");
  auto setAbortBehavior =
      crt ? reinterpret_cast<SetAbortBehaviorFn>(reinterpret_cast<void*>(GetProcAddress(crt, "_set_abort_behavior")))
          : nullptr;
  if (setAbortBehavior) setAbortBehavior(0, _CALL_REPORTFAULT);
}

bool ContainsText(LPCWSTR haystack, LPCWSTR needle) {
  std::basic_string<WCHAR> h(haystack ? haystack : TEXT(""));
  return h.find(needle) != std::basic_string<WCHAR>::npos;
}

}  // namespace

int RemoveOption(int count, LPWSTR* arguments, LPCWSTR option) {
  int kept = count > 0 ? 1 : 0;
  for (int i = 1; i < count; ++i) {
    if (EqualsIgnoringCase(arguments[i], option)) continue;
    arguments[kept++] = arguments[i];
  }
  return kept;
}

int PrintUsage(LPCWSTR programPath) {
  LogPrintf("Usage: %s <process ID> <shared region address>\n", WideToUtf8(programPath ? programPath : TEXT("")).c_str());
  return kAttachUsage;
}

void OnInvalidParameter(const WCHAR*, const WCHAR*, const WCHAR*, unsigned int, uintptr_t) {
  LogPrintf("Crash handler abnormally terminating due to invalid parameter handler\n");
  TerminateProcess(GetCurrentProcess(), 0x80070057u);
}

void OnAbortSignal(int) {
  LogPrintf("Crash handler abnormally terminating due to abort()\n");
  TerminateProcess(GetCurrentProcess(), 0x80004005u);
}

int CrashHandlerMain() {
  RunInitRecords();
  int count = 0;
  // The argument vector lives until the process ends.
  static LPWSTR* arguments = nullptr;
  arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments) count = 0;

  std::unique_ptr<FileLogSink> logSink;
  int before = count;
  count = RemoveOption(count, arguments, TEXT("--enable-file-log"));
  if (count < before) {
    const char* modeWord = ContainsText(GetCommandLineW(), TEXT("--attach")) ? "attach" : "upload";
    logSink = std::make_unique<FileLogSink>(modeWord);
  }

  int exitCode = 0;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr < 0) {
    LogPrintf("CoInitializeEx failed with code 0x%0x\n", (unsigned)hr);
    exitCode = 1;
  } else {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    _set_invalid_parameter_handler(&OnInvalidParameter);
    ClearAbortReportFault();
    signal(SIGABRT, &OnAbortSignal);

    before = count;
    count = RemoveOption(count, arguments, TEXT("--console"));
    if (count < before && AllocConsole()) {
      HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
      if (output && output != INVALID_HANDLE_VALUE) {
        int fd = _open_osfhandle((intptr_t)output, _O_TEXT);
        FILE* stream = fd >= 0 ? _fdopen(fd, "w") : nullptr;
        if (stream) {
          setvbuf(stream, nullptr, _IONBF, 0);
          // A program without a console may have no descriptor behind its standard output stream;
          // the stream is then reopened on the console.
          if (_fileno(stdout) >= 0) _dup2(_fileno(stream), _fileno(stdout));
          else freopen("CONOUT$", "w", stdout);
          setvbuf(stdout, nullptr, _IONBF, 0);
        }
      }
    }

    before = count;
    count = RemoveOption(count, arguments, TEXT("--wait-for-debugger"));
    if (count < before && !IsDebuggerPresent()) {
      LogPrintf("[CRASH HANDLER] Waiting for debugger...\n");
      while (!IsDebuggerPresent()) Sleep(500);
    }

    before = count;
    count = RemoveOption(count, arguments, TEXT("--attach"));
    if (count == before) {
      exitCode = RunUploadMode(count, arguments);
    } else {
      auto state = std::make_unique<CrashHandlerState>();
      int code = RunAttachMode(count, arguments, *state);
      if (code < 0) {
        LogPrintf("OvrixCrashHandler: Crash handling completed with error code %d\n", code);
      } else {
        LogPrintf("OvrixCrashHandler: Crash handling completed successfully\n");
        RespawnForUpload(count, arguments, *state);
      }
      exitCode = code;
    }
  }

  logSink.reset();
  RunCleanupRecords();
  return exitCode;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return CrashHandlerMain(); }
