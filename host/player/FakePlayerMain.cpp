// The fake player: plays the engine player for the crash handler's tests. It creates the three
// named events, starts the handler with a pipe on its standard input, keeps a crash block in its
// own memory, and then runs the steps given on its command line:
//
//   ovrix_fake_player [options] -- step...
//   options:
//     --handler PATH        the handler program (default: OvrixCrashHandler64 beside this program)
//     --arg TEXT            one handler argument; "{pid}" and "{addr}" are replaced by this
//                           process's id and the crash block's decimal address. Without any
//                           --arg the arguments are: --attach {pid} {addr}
//     --no-stdin            start the handler with standard input closed
//   steps:
//     frame:HEX             one frame: the 64-bit length, then the payload given in hex
//     raw:HEX               bytes written to the pipe as they are
//     close-pipe            closes the pipe's write end
//     block:FIELD=VALUE     changes the crash block (magic, pid, size, flags; decimal or 0x hex)
//     crash                 signals the crash event (the block holds its start-up values with the
//                           block: changes so far) and waits up to 10 s for the response event;
//                           prints "player: released" or "player: not released"
//     crash-nowait          signals the crash event without waiting
//     terminate             signals the terminate event
//     sleep:MS              waits
//     hold-pipe:MS          a child process keeps the pipe's write end open for MS ms more, so
//                           that the handler sees this process end before its pipe closes
//     wait-handler          waits for the handler to end; prints "player: handler exit N"
//     exit:CODE             ends the player at once with that exit code
//     die                   ends the player with an access violation (SIGSEGV on Linux)
//     threads:N             starts N more threads that wait for ever
//     fault:KIND            crashes for real: null-write, abort, stack-overflow or heap-corruption.
//                           The player's own crash handler fills the block as the engine's does
//                           (crashing thread, exception record, context, final bit), prints
//                           "player: fault tid T code 0xC at 0xA", signals the crash event and
//                           waits for the response; then the fault takes its course.
//
// The first lines printed are "player: handler pid N" and "player: block ADDRESS" (decimal). On
// Windows, with TEMBRIX_FAKE_PLAYER_PARENT naming the starting process, "player: handler handle N"
// comes before them: a handle to the handler duplicated into that process. The same source builds
// in both builds; what differs is behind PlayerPlatform.h.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PlayerPlatform.h"
#include "host/FakePlayerProtocol.h"

namespace {

alignas(16) uint8_t g_crashBlock[host::kCrashBlockSize];

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size()))
    text.replace(i, from.size(), to);
  return text;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

HANDLE MakeEvent(const char* format) {
  char name[256];
  snprintf(name, sizeof name, format, (unsigned)player::ProcessId());
  return CreateEventA(nullptr, FALSE, FALSE, name);
}

HANDLE g_crashEvent = nullptr;
HANDLE g_responseEvent = nullptr;

// The engine's crash handler: it describes the fault in the block, tells the handler and waits
// for it before the fault takes its course. Called on the faulting thread.
void ReportFault(const EXCEPTION_RECORD& record, const CONTEXT& context) {
  host::CrashBlockFields f = host::ReadCrashBlock(g_crashBlock);
  f.tid = player::ThreadId();
  f.exceptionCode = record.ExceptionCode;
  f.flags |= 1;  // the player will not go on
  host::WriteCrashBlock(g_crashBlock, f);
  memcpy(g_crashBlock + host::kCrashBlockExceptionOffset, &record, sizeof record);
  memcpy(g_crashBlock + host::kCrashBlockContextOffset, &context, sizeof context);
  char line[160];
  int n = snprintf(line, sizeof line, "player: fault tid %u code 0x%X at 0x%llx\n", f.tid,
                   (unsigned)record.ExceptionCode, (unsigned long long)context.Rip);
  if (n > 0) player::WriteOutput(line, (size_t)n);
  SetEvent(g_crashEvent);
  WaitForSingleObject(g_responseEvent, 60000);
}

void FillBlockDefaults() {
  host::CrashBlockFields f;
  f.magic = host::kCrashBlockMagic;
  f.pid = player::ProcessId();
  f.tid = player::ThreadId();
  f.size = host::kCrashBlockSize;
  f.exceptionCode = 0xC0000005u;
  f.flags = 0;
  host::WriteCrashBlock(g_crashBlock, f);
}

}  // namespace

int main(int argc, char** argv) {
  if (player::RunAsPipeHolder(argc, argv)) return 0;
  player::AllowMemoryReads();
  std::string handler = player::SelfDir() + "/OvrixCrashHandler64";
  std::vector<std::string> handlerArgs;
  bool noStdin = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--handler" && i + 1 < argc) handler = argv[++i];
    else if (a == "--arg" && i + 1 < argc) handlerArgs.push_back(argv[++i]);
    else if (a == "--no-stdin") noStdin = true;
  }
  if (handlerArgs.empty()) handlerArgs = {"--attach", "{pid}", "{addr}"};

  FillBlockDefaults();
  HANDLE crashEvent = MakeEvent("OvrixCrashHandler_%u");
  HANDLE responseEvent = MakeEvent("OvrixCrashHandlerResp_%u");
  HANDLE terminateEvent = MakeEvent("OvrixCrashHandlerTerm_%u");
  if (!crashEvent || !responseEvent || !terminateEvent) {
    printf("player: events failed\n");
    return 100;
  }

  std::vector<std::string> args;
  for (auto& a : handlerArgs)
    args.push_back(Replace(Replace(a, "{pid}", std::to_string(player::ProcessId())), "{addr}",
                           std::to_string((unsigned long long)(uintptr_t)g_crashBlock)));
  std::string error;
  uint32_t child = player::StartHandler(handler, args, noStdin, &error);
  if (child == 0) {
    printf("player: %s\n", error.c_str());
    return 102;
  }
  printf("player: handler pid %u\n", (unsigned)child);
  printf("player: block %llu\n", (unsigned long long)(uintptr_t)g_crashBlock);
  fflush(stdout);
  g_crashEvent = crashEvent;
  g_responseEvent = responseEvent;
  player::InstallFaultHandler(&ReportFault);

  for (; i < argc; ++i) {
    std::string step = argv[i];
    std::string value = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
    if (step.rfind("frame:", 0) == 0) {
      std::vector<uint8_t> payload = FromHex(value);
      uint64_t length = payload.size();
      player::WritePipe(&length, sizeof length);
      player::WritePipe(payload.data(), payload.size());
    } else if (step.rfind("raw:", 0) == 0) {
      std::vector<uint8_t> bytes = FromHex(value);
      player::WritePipe(bytes.data(), bytes.size());
    } else if (step == "close-pipe") {
      player::ClosePipe();
    } else if (step.rfind("block:", 0) == 0) {
      std::string field = value.substr(0, value.find('='));
      unsigned long long v = strtoull(value.substr(value.find('=') + 1).c_str(), nullptr, 0);
      host::CrashBlockFields f = host::ReadCrashBlock(g_crashBlock);
      if (field == "magic") f.magic = v;
      else if (field == "pid") f.pid = (uint32_t)v;
      else if (field == "size") f.size = (uint32_t)v;
      else if (field == "flags") f.flags = (uint8_t)v;
      host::WriteCrashBlock(g_crashBlock, f);
    } else if (step == "crash" || step == "crash-nowait") {
      SetEvent(crashEvent);
      if (step == "crash") {
        DWORD w = WaitForSingleObject(responseEvent, 10000);
        printf("player: %s\n", w == WAIT_OBJECT_0 ? "released" : "not released");
        fflush(stdout);
      }
    } else if (step == "terminate") {
      SetEvent(terminateEvent);
    } else if (step.rfind("hold-pipe:", 0) == 0) {
      player::HoldPipe(atoi(value.c_str()));
    } else if (step.rfind("sleep:", 0) == 0) {
      player::SleepMs(atoi(value.c_str()));
    } else if (step == "wait-handler") {
      printf("player: handler exit %d\n", player::WaitHandler());
      fflush(stdout);
    } else if (step.rfind("exit:", 0) == 0) {
      player::ExitNow(atoi(value.c_str()));
    } else if (step.rfind("threads:", 0) == 0) {
      player::StartIdleThreads(atoi(value.c_str()));
    } else if (step.rfind("fault:", 0) == 0) {
      fflush(stdout);
      player::Fault(value);
    } else if (step == "die") {
      player::Die();
    }
  }
  return 0;
}
