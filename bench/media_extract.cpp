// Audio extraction throughput against the ffmpeg command decoding the same file to 16-bit
// stereo PCM (`ffmpeg -i IN -f s16le -ac 2 OUT`), timed by ffmpeg's own -benchmark figure so that
// process start-up is left out; runs alternate, reported as the median ratio and its spread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/in_turn.h"

extern "C" int TXExtractAudioToWav(const char* source, const char* destination, double startSeconds,
                                   double durationSeconds);
extern "C" const char* TXGetLastError();

namespace fs = std::filesystem;

namespace {

struct Files {
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_media_" + std::to_string(getpid()));
  std::string source = (dir / "source.m4a").string();
  std::string wav = (dir / "out.wav").string();
  std::string raw = (dir / "out.raw").string();
  bool ready = false;
  Files() {
    fs::create_directories(dir);
    // One minute of stereo AAC at 48 kHz.
    std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                       "\"aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=60\" -c:a aac -b:a 160k '" +
                       source + "'";
    ready = std::system(make.c_str()) == 0;
  }
  ~Files() { fs::remove_all(dir); }
};

Files& TheFiles() {
  static Files f;
  return f;
}

// ffmpeg's own figure for its decoding and writing (`-benchmark`'s rtime: the transcoding loop,
// after start-up and option parsing), so that starting a shell and the program does not count.
// Below zero when the command fails or prints no figure.
double FfmpegSeconds(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rtime = -1;
  while (fgets(line, sizeof line, p))
    if (const char* at = strstr(line, "rtime=")) rtime = atof(at + 6);
  return pclose(p) == 0 ? rtime : -1;
}

void BM_ExtractVersusFfmpeg(benchmark::State& state) {
  Files& f = TheFiles();
  if (!f.ready) {
    state.SkipWithError("could not make the source file with ffmpeg");
    return;
  }
  const std::string ffmpeg = "ffmpeg -hide_banner -nostats -nostdin -y -benchmark -threads 1 -i '" + f.source +
                             "' -f s16le -ac 2 '" + f.raw + "' 2>&1";
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    const double t = bench::Nanoseconds([&] {
      if (TXExtractAudioToWav(f.source.c_str(), f.wav.c_str(), 0, 0) != 0) state.SkipWithError(TXGetLastError());
    }) * 1e-9;
    const double r = FfmpegSeconds(ffmpeg);
    if (r <= 0) state.SkipWithError("the ffmpeg command failed or printed no -benchmark figure");
    if (state.error_occurred()) return;
    ours.push_back(t);
    theirs.push_back(r);
    ratios.push_back(r / t);
    state.SetIterationTime(t);
  }
  state.counters["ours_s"] = bench::Median(ours);
  state.counters["ffmpeg_s"] = bench::Median(theirs);
  bench::ReportRatio(state, "ratio_to_ffmpeg", ratios);  // above 1: we are faster
  state.counters["audio_s_per_s"] = 60.0 / bench::Median(ours);
}
BENCHMARK(BM_ExtractVersusFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
