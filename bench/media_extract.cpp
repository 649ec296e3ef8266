// Audio extraction throughput against the ffmpeg command decoding the same file to 16-bit
// stereo PCM (`ffmpeg -i IN -f s16le -ac 2 OUT`), reported as a ratio of their times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ExtractVersusFfmpeg(benchmark::State& state) {
  Files& f = TheFiles();
  if (!f.ready) {
    state.SkipWithError("could not make the source file with ffmpeg");
    return;
  }
  const std::string ffmpeg =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -threads 1 -i '" + f.source + "' -f s16le -ac 2 '" + f.raw + "'";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (TXExtractAudioToWav(f.source.c_str(), f.wav.c_str(), 0, 0) != 0) {
      state.SkipWithError(TXGetLastError());
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (std::system(ffmpeg.c_str()) != 0) {
      state.SkipWithError("the ffmpeg command failed");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    ours += Seconds(t1 - t0);
    theirs += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  state.counters["ffmpeg_s"] = benchmark::Counter(theirs / state.iterations());
  state.counters["ratio_vs_ffmpeg"] = benchmark::Counter(ours / theirs);
  state.counters["audio_s_per_s"] = benchmark::Counter(60.0 * state.iterations() / ours);
}
BENCHMARK(BM_ExtractVersusFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
