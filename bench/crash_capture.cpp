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
#include "bench/BenchPlayer.h"
#include "host/FakePlayer.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using bench::Player;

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
