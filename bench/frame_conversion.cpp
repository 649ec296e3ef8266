// 1080p frame conversion on the simulated decoder device: the video processor (NV12 to BGRA) and
// the HDR-to-SDR shader (P010 PQ to BGRA), each against the ffmpeg command converting the same
// number of raw NV12 frames to BGRA with swscale
// (`ffmpeg -f rawvideo -pix_fmt nv12 -s 1920x1080 -i IN -vf scale,format=bgra -f null -`),
// reported as a ratio of their times. The processor's goal is at most 2x swscale.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FrameConverter.h"
#include "FrameTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 30;
constexpr uint32_t kWidth = 1920, kHeight = 1080;

struct Raw {
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_frames_" + std::to_string(getpid()));
  std::string file = (dir / "frames.nv12").string();
  Raw() {
    fs::create_directories(dir);
    const std::vector<BYTE> frame = frame_test::Planar(kWidth, kHeight, kHeight, 120, 100, 160, 120, false);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) out.write(reinterpret_cast<const char*>(frame.data()), (std::streamsize)frame.size());
  }
  ~Raw() { fs::remove_all(dir); }
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double SwscaleSeconds(const Raw& raw, int frames) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -f rawvideo -pix_fmt nv12 -s " +
                          std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i '" + raw.file +
                          "' -frames:v " + std::to_string(frames) + " -vf scale,format=bgra -f null -";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return Seconds(std::chrono::steady_clock::now() - t0);
}

// The shader path runs in the layer's SPIR-V interpreter, so it gets fewer frames.
void Run(benchmark::State& state, bool hdr) {
  const int frames = hdr ? 3 : kFrames;
  static Raw raw;
  frame_test::Gpu gpu = frame_test::MakeGpu();
  FrameConverter c;
  CreateVideoProcessingContext(c, gpu.device.Get(), kWidth, kHeight);
  auto* buffer = new frame_test::FakeBuffer(
      frame_test::Planar(kWidth, kHeight, kHeight, hdr ? 600 : 120, hdr ? 450 : 100, hdr ? 620 : 160, 0, hdr), false);
  DecodedFrame frame = frame_test::FrameOf(buffer, kWidth, kHeight, kWidth, kHeight);
  buffer->Release();
  if (hdr) frame.transferFunction = 15, frame.tenBit = 1, frame.matrix = 4, frame.primaries = 9;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      ConvertDecodedFrame(c, frame, i / 30.0);
      RetireGpuJobs(c);
    }
    const double t = Seconds(std::chrono::steady_clock::now() - t0);
    const double s = SwscaleSeconds(raw, frames);
    if (s < 0) {
      state.SkipWithError("the ffmpeg command failed");
      return;
    }
    ours += t;
    theirs += s;
    state.SetIterationTime(t);
  }
  state.counters["ms_per_frame"] = benchmark::Counter(1000 * ours / state.iterations() / frames);
  state.counters["swscale_ms_per_frame"] = benchmark::Counter(1000 * theirs / state.iterations() / frames);
  state.counters["ratio_vs_swscale"] = benchmark::Counter(ours / theirs);
}

void BM_VideoProcessorVersusSwscale(benchmark::State& state) { Run(state, false); }
void BM_HdrShaderVersusSwscale(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_VideoProcessorVersusSwscale)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HdrShaderVersusSwscale)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
