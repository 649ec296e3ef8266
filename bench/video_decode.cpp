// Video decoding into textures of the decoder device through the session's decoder (the platform
// layer's asynchronous reader in hardware mode), against the ffmpeg command decoding the same
// 1080p file (`ffmpeg -benchmark -i f.mp4 -f null -`), as a ratio of frames per second. ffmpeg's
// own "rtime" is its decoding time without its start-up; ours runs from the decoder's start (the
// file's opening included) to the last frame taken.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "VideoDecoder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 240;  // 8 s at 30 fps

struct Files {
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_video_" + std::to_string(getpid()));
  std::string source = (dir / "source.mp4").string();
  std::string log = (dir / "ffmpeg.log").string();
  bool ready = false;
  Files() {
    fs::create_directories(dir);
    // 1080p H.264 with B-frames, as a camera or an editor exports it.
    std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                       std::to_string(kFrames) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + source + "'";
    ready = std::system(make.c_str()) == 0;
  }
  ~Files() { fs::remove_all(dir); }
};

Files& TheFiles() {
  static Files f;
  return f;
}

// Frames per second of one decode through the layer, or 0 on failure.
double DecodeThroughLayer(ID3D11Device* device, const std::string& path, std::string* error) {
  VideoDecoder decoder;
  const auto t0 = std::chrono::steady_clock::now();
  StartVideoDecoder(decoder, device, std::basic_string<WCHAR>(path.begin(), path.end()));
  int taken = 0;
  try {
    DecodedFrame frame;
    for (int i = 0; i < kFrames; ++i) {
      const double at = (i + 0.5) / 30.0;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!TakeFrameForTime(decoder, at, false, &frame)) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("no frame in 30 s");
        std::this_thread::yield();
      }
      ++taken;
    }
  } catch (const std::exception& e) {
    *error = e.what();
  }
  const auto t1 = std::chrono::steady_clock::now();
  StopVideoDecoder(decoder);
  if (taken != kFrames) return 0;
  return kFrames / std::chrono::duration<double>(t1 - t0).count();
}

// Frames per second of ffmpeg's decode by its own -benchmark figure, or 0 on failure.
double DecodeThroughFfmpeg(const Files& f) {
  const std::string command =
      "ffmpeg -hide_banner -nostdin -benchmark -i '" + f.source + "' -f null - > '" + f.log + "' 2>&1";
  if (std::system(command.c_str()) != 0) return 0;
  std::ifstream in(f.log);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  if (!std::regex_search(s, m, std::regex("rtime=([0-9.]+)s"))) return 0;
  const double seconds = std::stod(m[1]);
  return seconds > 0 ? kFrames / seconds : 0;
}

void BM_DecodeIntoTexturesVersusFfmpeg(benchmark::State& state) {
  Files& f = TheFiles();
  if (!f.ready) {
    state.SkipWithError("could not make the source file with ffmpeg");
    return;
  }
  MFStartup(MF_VERSION, MFSTARTUP_FULL);
  Microsoft::WRL::ComPtr<ID3D11Device> device;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                               nullptr, nullptr))) {
    state.SkipWithError("no device");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    std::string error;
    const double a = DecodeThroughLayer(device.Get(), f.source, &error);
    if (a == 0) {
      state.SkipWithError(("decoding through the layer failed: " + error).c_str());
      return;
    }
    const double b = DecodeThroughFfmpeg(f);
    if (b == 0) {
      state.SkipWithError("the ffmpeg command failed");
      return;
    }
    ours += a;
    theirs += b;
    state.SetIterationTime(kFrames / a);
  }
  const double n = (double)state.iterations();
  state.counters["layer_fps"] = benchmark::Counter(ours / n);
  state.counters["ffmpeg_fps"] = benchmark::Counter(theirs / n);
  state.counters["ratio_vs_ffmpeg"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_DecodeIntoTexturesVersusFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
