// Runs the fake player program (which starts the crash handler) from a test and collects what
// both printed and how both ended.
#pragma once
#include <string>
#include <vector>

#include "host/FakePlayerProtocol.h"

namespace host {

struct FakePlayerRun {
  std::string output;     // everything the player and the handler printed
  int playerExit = -1;    // exit code (Linux: its low 8 bits, or 1000 + signal number)
  int handlerExit = -1;   // same; -1 when the handler's end was not seen
  bool timedOut = false;  // both were killed after the time limit
  int uploadCopies = 0;    // processes the handler left behind that were waited for
};

std::string FakePlayerPath();
std::string CrashHandlerPath();

// Steps of the player's command line.
std::string FrameStep(const std::string& payload);  // one frame with its length
std::string RawStep(const std::string& bytes);      // bytes as they are
std::string MessageStep(const std::vector<std::string>& strings, bool closingNul = true);

// Starts the player with the options and steps (see host/player/FakePlayerMain.cpp), waits until
// it and the handler have ended (the handler is adopted when the player ends first, and the
// player is reaped only after the handler ended, so that its exit code stays readable), and
// returns what they did. The environment is inherited. With `waitForUploadCopy` it also waits for
// the processes the handler left behind (its upload-mode copy, adopted by this process) and takes
// their output too (Linux build; the Windows build does not wait for them).
FakePlayerRun RunFakePlayer(const std::vector<std::string>& options, const std::vector<std::string>& steps,
                            int timeoutMs = 30000, bool waitForUploadCopy = false);

// Windows build: runs one program with the arguments and collects its output and exit code.
FakePlayerRun RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 30000);

}  // namespace host
