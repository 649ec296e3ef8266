// The Windows crash handler under Wine: its command line, and runs started by the Windows fake
// player with the pipe on the handler's input (attach, pipe commands, the player's exit, the
// terminate event, the crash block checks, real crashes captured with Wine's own debugging help
// library). Exit codes are the full 32-bit values Windows reports.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/FakePlayer.h"

namespace {

using host::MessageStep;
using host::RunFakePlayer;

constexpr int kAnyExit = 0x7fffffff;

// The upload-mode copies that attach runs start send their reports to a loopback port where
// nothing listens, never to the built-in service.
[[maybe_unused]] const bool g_reportService =
    SetEnvironmentVariableA("OVRIX_CRASH_HANDLER_REPORT_URL", "http://127.0.0.1:9") != FALSE;
constexpr int kAccessViolation = (int)0xC0000005u;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

void ExpectRun(const std::string& name, const host::FakePlayerRun& run, int handlerExit, int playerExit,
               const std::vector<std::string>& texts) {
  SCOPED_TRACE(name + "\n---\n" + run.output);
  EXPECT_FALSE(run.timedOut);
  if (handlerExit != kAnyExit) {
    EXPECT_EQ(run.handlerExit, handlerExit);
  }
  if (playerExit != kAnyExit) {
    EXPECT_EQ(run.playerExit, playerExit);
  }
  for (const auto& t : texts) EXPECT_NE(run.output.find(t), std::string::npos) << t;
}

TEST(CrashHandlerCommandLine, ExitCodesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{"--attach", "123"}, -900, {"<process ID> <shared region address>\n", "completed with error code -900\n"}},
      {{"--attach", "1", "2", "3"}, -900, {"<process ID> <shared region address>\n"}},
      {{"--attach", "12", "0x10"}, -900, {"<process ID> <shared region address>\n"}},
      {{"--attach", "", "18446744073709551615"}, -899, {"Couldn't attach to process PID 0\n"}},
      {{"--console", "kvtUrl=x"}, 0, {"potential reports:\n", "Done.\n"}},
  };
  for (const Case& c : cases) {
    // The handler alone: its exit code is the program's.
    host::FakePlayerRun run = host::RunProgram(host::CrashHandlerPath(), c.args);
    ExpectRun(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""), run, kAnyExit, c.code, c.texts);
  }
}

// Frames on the pipe, then the pipe's end while the player still runs.
TEST(CrashHandlerPipe, Commands) {
  const uint64_t huge = 0x80000000ull;
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    int code;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"message", {MessageStep({"SetVendor", "V"}), "close-pipe", "wait-handler"}, 0,
       {"Message payload [2]: 'SetVendor' 'V' \n", "Crash handling completed successfully"}},
      {"empty frame", {host::FrameStep(""), "close-pipe", "wait-handler"}, 0,
       {"Message payload [1]: '' \n", "Corrupt message sent to crash handler: Unknown message\n"}},
      {"truncated frame",
       {host::RawStep(host::Frame(host::MessagePayload({"SetInfo", "1.0"})).substr(0, 12)), "close-pipe",
        "wait-handler"},
       0, {"Crash handling completed successfully"}},
      {"huge length", {host::RawStep(std::string((const char*)&huge, 8)), "wait-handler"}, -891,
       {"Inter-process communication between Ovrix and the crash handler prematurely exited with code 13\n",
        "Crash handling completed with error code -891\n"}},
  };
  for (const Case& c : cases) {
    host::FakePlayerRun run = RunFakePlayer({}, c.steps);
    ExpectRun(c.name, run, c.code, 0, c.texts);
    if (std::string(c.name) == "truncated frame") {
      EXPECT_EQ(run.output.find("Message payload"), std::string::npos) << run.output;
    }
  }
}

TEST(CrashHandlerAttach, MissingStandardInput) {
  ExpectRun("no stdin", RunFakePlayer({"--no-stdin"}, {"wait-handler"}), -892, 0,
            {"Invalid pipe specified for STDIN.\n"});
}

// The pipe outlives the player for a moment, so that the player's end is what the wait sees.
TEST(CrashHandlerAttach, PlayerExit) {
  ExpectRun("exit", RunFakePlayer({}, {"hold-pipe:3000", "exit:3"}), 0, 3,
            {"exited with code 3\n", "OvrixCrashHandler: Crash handling completed successfully\n"});
  ExpectRun("access violation", RunFakePlayer({}, {"hold-pipe:3000", "die"}), 0, kAccessViolation,
            {"exited with code -1073741819\n"});
}

TEST(CrashHandlerAttach, TerminateEventWithOptionsAnywhere) {
  ExpectRun("terminate",
            RunFakePlayer({"--arg", "--Terminate", "--arg", "{pid}", "--arg", "--SKIP-MINIDUMP-COLLECTION", "--arg",
                           "--attach", "--arg", "{addr}", "--arg", "--wait-for-user"},
                          {"terminate", "wait-handler"}),
            0, 0, {"Crash handling completed successfully"});
}

TEST(CrashHandlerCrashBlock, NonFinalCrashesKeepWaiting) {
  host::FakePlayerRun run = RunFakePlayer({}, {"crash", "crash", "block:flags=1", "crash", "wait-handler"});
  ExpectRun("non-final", run, 0, 0, {"Crash handling completed successfully"});
  EXPECT_EQ(Count(run.output, "player: released"), 3u) << run.output;
}

TEST(CrashHandlerCrashBlock, FinalCrashWithTerminateEndsThePlayer) {
  ExpectRun("final",
            RunFakePlayer({"--arg", "--attach", "--arg", "--terminate", "--arg", "{pid}", "--arg", "{addr}"},
                          {"block:flags=1", "crash-nowait", "sleep:10000"}),
            0, kAccessViolation, {"TerminateProcess called with exit code 0xc0000005, result: success\n"});
}

// Giving up on a crash releases the player instead of leaving it waiting for ever.
TEST(CrashHandlerCrashBlock, GivingUpReleasesThePlayer) {
  struct Case {
    std::vector<std::string> options;
    std::string blockStep;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {{}, "block:size=2479", -894, "is corrupt: expected size 2480 but got 2479\n"},
      {{}, "block:magic=0x1234", -894, "expected magic '0x4f76726978434883' but got '0x1234'\n"},
      {{}, "block:pid=1", -894, "is corrupt: expected to agree on PID but got 1\n"},
      {{"--arg", "--attach", "--arg", "{pid}", "--arg", "16"}, "block:flags=1", -895, "'s memory at "},
  };
  for (const Case& c : cases)
    ExpectRun(c.blockStep, RunFakePlayer(c.options, {c.blockStep, "crash", "wait-handler"}), c.code, 0,
              {c.text, "player: released"});
}

// What a minidump says about the exception: read from its stream directory.
struct DumpException {
  bool found = false;
  uint32_t threadId = 0, code = 0;
  uint64_t address = 0;
};
DumpException ReadDumpException(const std::string& path) {
  DumpException e;
  std::string bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    fclose(f);
  }
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) memcpy(&v, &bytes[at], 4);
    return v;
  };
  if (bytes.size() < 32 || bytes.compare(0, 4, "MDMP") != 0) return e;
  const uint32_t streams = u32(8), directory = u32(12);
  for (uint32_t i = 0; i < streams; ++i) {
    const size_t entry = directory + 12 * size_t(i);
    if (u32(entry) != 6) continue;  // ExceptionStream
    const size_t at = u32(entry + 8);
    if (at + 40 > bytes.size()) return e;
    e.found = true;
    e.threadId = u32(at);
    e.code = u32(at + 8);
    memcpy(&e.address, &bytes[at + 24], 8);
  }
  return e;
}

// Real faults of the player, captured by the handler: the minidump comes from Wine's debugging
// help library, which the Linux build never meets.
TEST(CrashHandlerRealCrash, EachKindLeavesADumpOfTheFault) {
  char base[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, base), 0u);
  const std::string temp = std::string(base) + "tembrix_real_crash_" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  SetEnvironmentVariableA("TMP", (temp + "\\").c_str());
  struct Case {
    const char* kind;
    uint32_t code;
  };
  const Case cases[] = {
      {"null-write", 0xC0000005u}, {"abort", 0x40000015u}, {"stack-overflow", 0xC00000FDu}, {"heap-corruption", 0xC0000374u}};
  for (const Case& c : cases) {
    host::FakePlayerRun run = RunFakePlayer(
        {}, {MessageStep({"SetShowDialog", "false"}), "threads:2", std::string("fault:") + c.kind});
    ExpectRun(c.kind, run, 0, (int)c.code, {"Crash handling completed successfully"});
    unsigned tid = 0, code = 0;
    unsigned long long address = 0;
    const size_t at = run.output.find("player: fault tid ");
    ASSERT_NE(at, std::string::npos) << run.output;
    ASSERT_EQ(sscanf(run.output.c_str() + at, "player: fault tid %u code 0x%X at 0x%llx", &tid, &code, &address), 3);
    EXPECT_EQ(code, c.code);

    // The one crash folder of this run, with the dump of the crashed thread at the fault.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((temp + "\\Crash_*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << run.output;
    const std::string folder = temp + "\\" + found.cFileName;
    EXPECT_FALSE(FindNextFileA(search, &found)) << "more than one crash folder";
    FindClose(search);
    const DumpException e = ReadDumpException(folder + "\\crash.dmp");
    EXPECT_TRUE(e.found) << c.kind << ": no exception stream in " << folder << "\\crash.dmp\n" << run.output;
    EXPECT_EQ(e.threadId, tid) << c.kind;
    EXPECT_EQ(e.code, c.code) << c.kind;
    EXPECT_EQ(e.address, address) << c.kind;
    // The next case finds only its own folder.
    WIN32_FIND_DATAA inside;
    HANDLE files = FindFirstFileA((folder + "\\*").c_str(), &inside);
    if (files != INVALID_HANDLE_VALUE) {
      do {
        if (!(inside.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA((folder + "\\" + inside.cFileName).c_str());
      } while (FindNextFileA(files, &inside));
      FindClose(files);
    }
    RemoveDirectoryA(folder.c_str());
  }
}

}  // namespace
