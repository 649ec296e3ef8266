// Walking and symbolising every thread of a player with 64 threads (modules loaded once, then
// each thread suspended, unwound and named with file and line) against
// `gdb -batch -p PID -ex "thread apply all bt"` on the same process, reported as a ratio in the
// same run.
#include <benchmark/benchmark.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "CrashStackWalker.h"
#include "bench/BenchPlayer.h"

namespace {

// Counts the frames, so that the walk's results are used.
class FrameCounter : public CallstackListener {
 public:
  void OnError(const char*, const char*, uint64_t) override {}
  void OnOutput(const char*) override {}
  // The last entry counts as a frame but never as one with a line, so withLines stays below frames
  // even when every real frame has its line.
  void OnCallstackEntry(int kind, const CallstackFrame& frame) override {
    if (kind != kCallstackLastEntry && frame.lineNumber) ++withLines;
    ++frames;
  }
  void OnThreadBegin(uint32_t, const EngineString&, bool) override {}
  void OnThreadEnd() override {}
  size_t frames = 0;
  size_t withLines = 0;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_WalkAllThreadsVersusGdb(benchmark::State& state) {
  bench::Player player;
  if (!player.process || player.Threads() < 64) {
    state.SkipWithError("the fake player did not start with 64 threads");
    return;
  }
  const std::string gdb = "gdb -batch -p " + std::to_string(player.pid) +
                          " -ex 'thread apply all bt' >/dev/null 2>&1";
  double ours = 0, theirs = 0;
  size_t frames = 0, withLines = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // Walker and listener live in this inner block, so building them, loading the modules and
      // destroying them again all fall inside the measured time of each iteration.
      CrashStackWalker walker(player.process, (DWORD)player.pid);
      FrameCounter counter;
      walker.SetListener(&counter);
      walker.LoadModules(false);
      // A thread snapshot covers the whole system whatever process id is passed, which is why the
      // loop filters by owner.
      HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
      THREADENTRY32 e;
      // Thread32First fails unless dwSize is set beforehand.
      e.dwSize = sizeof e;
      for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID != (DWORD)player.pid) continue;
        HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                              e.th32ThreadID);
        walker.WalkThread(t);
        CloseHandle(t);
      }
      CloseHandle(snap);
      // Copied out before the counter goes out of scope. Each iteration overwrites the last, so
      // the reported counts are those of one walk, not a sum.
      frames = counter.frames;
      withLines = counter.withLines;
    }
    auto t1 = std::chrono::steady_clock::now();
    // This time includes starting the shell and gdb, and gdb's own symbol loading.
    if (std::system(gdb.c_str()) != 0) {
      state.SkipWithError("gdb failed");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    ours += Seconds(t1 - t0);
    theirs += Seconds(t2 - t1);
    // Only the walk is given to the benchmark as its time; gdb's share goes into theirs and shows
    // up in the counters alone.
    state.SetIterationTime(Seconds(t1 - t0));
  }
  // If the first gdb run fails, theirs is still 0 and the ratio would divide by it.
  if (state.iterations() == 0 || theirs == 0) return;
  state.counters["walk_ms"] = benchmark::Counter(1000.0 * ours / state.iterations());
  state.counters["gdb_ms"] = benchmark::Counter(1000.0 * theirs / state.iterations());
  state.counters["ratio_vs_gdb"] = benchmark::Counter(ours / theirs);
  state.counters["frames"] = benchmark::Counter((double)frames);
  state.counters["frames_with_lines"] = benchmark::Counter((double)withLines);
}
BENCHMARK(BM_WalkAllThreadsVersusGdb)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
