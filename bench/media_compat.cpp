// Compatibility copies against the ffmpeg command doing the same work on the same file: mode 0 in
// MB/s against `ffmpeg -i IN -map 0:v:0 -map 0:a:0? -c copy OUT.mp4`, mode 1 as a realtime factor
// against `ffmpeg -i IN -c:v libx264 -b:v <same> -c:a aac -ac 2 -ar 48000 -b:a 192k OUT.mp4`. The
// command's time is its own -benchmark figure (rtime), so its start-up is not counted; ratios
// above 1 mean the job is faster.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "playback_v2/src/CompatibilityJobs.h"

namespace fs = std::filesystem;

namespace {

const int kWidth = 1280, kHeight = 720, kRate = 30;
// The copy moves a minute of pictures at a high bit rate (about 90 MB); the re-encode takes ten
// seconds of them.
const int kCopySeconds = 60, kEncodeSeconds = 10;

struct Files {
  fs::path dir;
  std::string source, ours, theirs;
  bool ready = false;
  explicit Files(int seconds)
      : dir(fs::temp_directory_path() / ("tembrix_bench_compat_" + std::to_string(getpid()) + "_" + std::to_string(seconds))),
        source((dir / "source.mp4").string()),
        ours((dir / "ours.mp4").string()),
        theirs((dir / "theirs.mp4").string()) {
    fs::create_directories(dir);
    std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
                       std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=" + std::to_string(kRate) +
                       ":duration=" + std::to_string(seconds) +
                       " -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) +
                       "\" -c:v libx264 -preset ultrafast -b:v 12M -c:a aac -b:a 128k -shortest '" + source + "'";
    ready = std::system(make.c_str()) == 0;
  }
  ~Files() { fs::remove_all(dir); }
};

Files& CopyFiles() {
  static Files f(kCopySeconds);
  return f;
}
Files& EncodeFiles() {
  static Files f(kEncodeSeconds);
  return f;
}

// The job's time from start to its finished status, or a negative value with the error text.
double RunJob(const Files& f, uint32_t mode, std::string* error) {
  auto t0 = std::chrono::steady_clock::now();
  uint64_t id = TXCompatibilityStart(f.source.c_str(), f.ours.c_str(), mode);
  if (id == 0) return *error = "the job did not start", -1;
  int32_t status;
  while ((status = TXCompatibilityStatus(id)) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (status != 1) *error = TXCompatibilityError(id);
  TXCompatibilityRelease(id);
  return status == 1 ? seconds : -1;
}

// The rtime the command reports for its own work (printed at the info level).
double RunFfmpeg(const std::string& arguments) {
  FILE* p = popen(("ffmpeg -hide_banner -nostats -loglevel info -nostdin -y -benchmark " + arguments + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rtime = -1;
  while (fgets(line, sizeof line, p)) {
    const char* at = strstr(line, "rtime=");
    if (at) rtime = atof(at + 6);
  }
  return pclose(p) == 0 ? rtime : -1;
}

void Compare(benchmark::State& state, Files& f, uint32_t mode, const std::string& ffmpegArguments) {
  if (!f.ready) {
    state.SkipWithError("could not make the source file with ffmpeg");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::string error;
    double a = RunJob(f, mode, &error);
    if (a < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    double b = RunFfmpeg(ffmpegArguments);
    if (b <= 0) {
      state.SkipWithError("the ffmpeg command failed");
      return;
    }
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  const double n = (double)state.iterations();
  if (mode == 0) {
    const double mb = (double)fs::file_size(f.source) / 1e6;
    state.counters["MB_per_s"] = benchmark::Counter(mb * n / ours);
    state.counters["ffmpeg_MB_per_s"] = benchmark::Counter(mb * n / theirs);
  } else {
    state.counters["realtime"] = benchmark::Counter(kEncodeSeconds * n / ours);
    state.counters["ffmpeg_realtime"] = benchmark::Counter(kEncodeSeconds * n / theirs);
  }
  state.counters["ratio_vs_ffmpeg"] = benchmark::Counter(theirs / ours);
}

void BM_StreamCopyVersusFfmpeg(benchmark::State& state) {
  Files& f = CopyFiles();
  Compare(state, f, 0, "-i '" + f.source + "' -map 0:v:0 -map '0:a:0?' -c copy '" + f.theirs + "'");
}
BENCHMARK(BM_StreamCopyVersusFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReEncodeVersusFfmpeg(benchmark::State& state) {
  Files& f = EncodeFiles();
  const std::string bitRate = std::to_string(CompatibilityVideoBitRate(kWidth, kHeight, kRate, 1));
  Compare(state, f, 1,
          "-i '" + f.source + "' -c:v libx264 -b:v " + bitRate +
              " -c:a aac -ac 2 -ar 48000 -b:a 192k '" + f.theirs + "'");
}
BENCHMARK(BM_ReEncodeVersusFfmpeg)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
