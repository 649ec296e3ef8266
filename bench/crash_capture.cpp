// Crash capture of a player with 64 threads: the crash pipeline as the crash signal starts it, up to
// its end (the stored report, then the minidump and the player's release), against the time
// `gcore` (gdb) takes to dump the same process, reported as a ratio in the same run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "AttachDriver.h"
#include "FoundationUse.h"
#include "CrashPipeline.h"
#include "StoredReports.h"
#include "host/FakePlayer.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// The fake player with 63 more threads, waiting; its crash block is not final, so every capture
// releases it and it can be captured again.
struct Player {
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_crash_" + std::to_string(getpid()));
  pid_t pid = 0;
  uint64_t block = 0;
  HANDLE process = nullptr;
  Player() {
    fs::create_directories(dir / "C" / "temp");
    setenv("WINCOMPAT_SANDBOX", dir.c_str(), 1);
    setenv("TMP", "C:\\temp\\", 1);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = host::FakePlayerPath();
    const char* args[] = {program.c_str(), "--handler", "/bin/true", "--", "threads:63", "sleep:600000", nullptr};
    posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
      unsigned long long address = 0;
      if (sscanf(line, "player: block %llu", &address) == 1) {
        block = address;
        break;
      }
    }
    for (int i = 0; i < 5000 && Threads() < 64; ++i) usleep(1000);
    process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)pid);
  }
  ~Player() {
    if (process) CloseHandle(process);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  int Threads() const {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) (void)e, ++n;
    return n;
  }
};

// The handler's log lines would bury the results.
bool Quiet(uint32_t, const char*, va_list) { return false; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_CaptureVersusGcore(benchmark::State& state) {
  Player player;
  if (!player.process || !player.block || player.Threads() < 64) {
    state.SkipWithError("the fake player did not start with 64 threads");
    return;
  }
  CrashHandlerState handlerState;
  handlerState.metadata["ReportJson"] = "{\"localprojectid\":\"bench\"}";
  handlerState.showDialog = false;
  Mutex mutex;
  SetPrintHook(&Quiet);
  HANDLE response = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const std::string gcore = "gcore -o '" + (player.dir / "core").string() + "' " + std::to_string(player.pid) +
                            " >/dev/null 2>&1";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = KVTReportWriter((DWORD)player.pid, player.process, player.block, handlerState, mutex, false, false, false,
                             response);
    auto t1 = std::chrono::steady_clock::now();
    if (rc != kAttachNotFinal || ListStoredReports().empty()) {
      state.SkipWithError("the capture did not store a report");
      break;
    }
    if (std::system(gcore.c_str()) != 0) {
      state.SkipWithError("gcore failed (is gdb installed?)");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    ours += Seconds(t1 - t0);
    theirs += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
    for (const WideText& path : ListStoredReports()) DeleteReportWithMeta(path);
  }
  CloseHandle(response);
  SetPrintHook(nullptr);
  if (state.iterations() == 0 || theirs == 0) return;
  state.counters["capture_ms"] = benchmark::Counter(1000.0 * ours / state.iterations());
  state.counters["gcore_ms"] = benchmark::Counter(1000.0 * theirs / state.iterations());
  state.counters["ratio_vs_gcore"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_CaptureVersusGcore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
