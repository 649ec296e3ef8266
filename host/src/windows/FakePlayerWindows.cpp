// The fake player's runner in the Windows build. The player duplicates a handle to the handler
// into this process (TEMBRIX_FAKE_PLAYER_PARENT), so the handler's exit code stays readable
// whichever of the two ends first.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "host/FakePlayer.h"
#include "host/Library.h"
#include "host/windows/StartProcess.h"

namespace host {
namespace {

// The output with the C runtime's text-mode line ends (CR LF) read back as LF.
std::string ReadAll(const std::string& path) {
  std::string text;
  // A file that cannot be opened reads as empty text.
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    fclose(f);
  }
  std::string lines;
  // A CR goes only when an LF follows directly, so a lone CR, or one at the very end, is kept.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
  return lines;
}

// Gives 0 when the marker is absent as well as when no digits follow it, so 0 has to mean no
// number to the caller. With the marker "handle " the text "handle 412" gives 412.
unsigned long long NumberAfter(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + marker.size(), nullptr, 10);
}

// outputPath is set even when process is null, so the caller must delete the file in both cases.
struct Started {
  HANDLE process = nullptr;
  std::string outputPath;
};

// Starts the program with its output and error going to a fresh temporary file.
Started Start(const std::string& program, const std::vector<std::string>& args) {
  Started s;
  char folder[MAX_PATH], file[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  // The 0 asks Windows for a unique name and creates the file, which is then reopened below with
  // an inheritable handle.
  GetTempFileNameA(folder, "tfp", 0, file);
  s.outputPath = file;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Full sharing lets the file be read, and marked for deletion, while a child still has it open.
  HANDLE out = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  s.process = StartProcess(program, args, nullptr, out, out);
  // The child holds its own inherited handle, so closing this one does not cut off its output.
  CloseHandle(out);
  return s;
}

int ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  // STILL_ACTIVE is 259, so a program that ends with that code also reads as -1. Crash codes turn
  // negative in the cast: 0xC0000005 becomes -1073741819.
  return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE ? (int)code : -1;
}

DWORD Remaining(ULONGLONG deadline) {
  ULONGLONG now = GetTickCount64();
  // Past the deadline this is 0, which makes a wait a mere test; without the check the unsigned
  // subtraction would wrap to a huge timeout.
  return now >= deadline ? 0 : (DWORD)(deadline - now);
}

}  // namespace

std::string FakePlayerPath() { return ProgramDir() + "\\ovrix_fake_player.exe"; }
std::string CrashHandlerPath() { return ProgramDir() + "\\OvrixCrashHandler64.exe"; }

FakePlayerRun RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  FakePlayerRun run;
  Started s = Start(program, args);
  if (!s.process) {
    DeleteFileA(s.outputPath.c_str());
    return run;
  }
  if (WaitForSingleObject(s.process, (DWORD)timeoutMs) != WAIT_OBJECT_0) {
    run.timedOut = true;
    TerminateProcess(s.process, 1);
    // Termination is asynchronous, so wait for the real end before reading the exit code, which is
    // then normally the 1 given above.
    WaitForSingleObject(s.process, INFINITE);
  }
  run.playerExit = ExitCodeOf(s.process);
  CloseHandle(s.process);
  run.output = ReadAll(s.outputPath);
  DeleteFileA(s.outputPath.c_str());
  return run;
}

FakePlayerRun RunFakePlayer(const std::vector<std::string>& options, const std::vector<std::string>& steps,
                            int timeoutMs, bool) {
  FakePlayerRun run;
  // One deadline covers both waits: if the player uses 3 of 10 seconds, the handler has 7 left.
  const ULONGLONG deadline = GetTickCount64() + (ULONGLONG)timeoutMs;
  // The child inherits this environment, so the variable must be set before the start.
  SetEnvironmentVariableA("TEMBRIX_FAKE_PLAYER_PARENT", std::to_string(GetCurrentProcessId()).c_str());
  std::vector<std::string> args = options;
  args.push_back("--");
  args.insert(args.end(), steps.begin(), steps.end());
  Started player = Start(FakePlayerPath(), args);
  if (!player.process) {
    DeleteFileA(player.outputPath.c_str());
    return run;
  }
  const bool playerEnded = WaitForSingleObject(player.process, Remaining(deadline)) == WAIT_OBJECT_0;
  // The player prints the handle's value, which is already valid in this process. Without that
  // line handler is null and the player's end alone decides.
  HANDLE handler = (HANDLE)(uintptr_t)NumberAfter(ReadAll(player.outputPath), "player: handler handle ");
  bool handlerEnded = handler && WaitForSingleObject(handler, Remaining(deadline)) == WAIT_OBJECT_0;
  if (!playerEnded || (handler && !handlerEnded)) {
    run.timedOut = true;
    TerminateProcess(player.process, 1);
    if (handler) TerminateProcess(handler, 1);
    WaitForSingleObject(player.process, 10000);
  }
  run.playerExit = ExitCodeOf(player.process);
  if (handler) {
    // A handler that had to be terminated reports no exit code of its own.
    if (handlerEnded) run.handlerExit = ExitCodeOf(handler);
    CloseHandle(handler);
  }
  CloseHandle(player.process);
  // The first read served to find the handle; this one also holds what was written since.
  run.output = ReadAll(player.outputPath);
  DeleteFileA(player.outputPath.c_str());
  return run;
}

}  // namespace host
