// A frame-exact seek of the legacy player to a frame in the middle of a 60 s 1080p file (the seek
// worker's scan from a second before the target), against the ffmpeg command's accurate seek to the
// same time (`ffmpeg -ss T -i f.mp4 -frames:v 1 -f null -`), both timed from request to result, as
// a ratio of their times.
#include <benchmark/benchmark.h>
#include <d3d11.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "host/PluginHost.h"
#include "wrl/client.h"

extern "C" {
void* TXPlaybackOpen(const char* path);
void TXPlaybackClose(void* handle);
int TXPlaybackStatus(void* handle);
void TXPlaybackSeek(void* handle, double seconds);
int TXPlaybackSeeking(void* handle);
}

namespace fs = std::filesystem;

namespace {

// With 30 frames a second, frame 900 covers 30.0 to 30.0333 s and the target is about 30.0167 s.
// Half a frame of margin on each side means that rounding cannot move the request to a
// neighbouring frame.
constexpr double kTarget = 30.0 + 0.5 / 30.0;  // inside the frame at 30 s

// The directory is declared first because the path below it is built from it, and members are
// initialised in declaration order.
struct Files {
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_seek_" + std::to_string(getpid()));
  std::string source = (dir / "source.mp4").string();
  bool ready = false;
  Files() {
    fs::create_directories(dir);
    std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                       "-t 60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + source + "'";
    ready = std::system(make.c_str()) == 0;
  }
  ~Files() { fs::remove_all(dir); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_FrameExactSeekVersusFfmpeg(benchmark::State& state) {
  // Being static, the 60 s source is encoded once and shared by later calls of this function. Its
  // directory is removed at program exit.
  static Files files;
  if (!files.ready) {
    state.SkipWithError("could not make the source file with ffmpeg");
    return;
  }
  Microsoft::WRL::ComPtr<ID3D11Device> device;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                               0, D3D11_SDK_VERSION, &device, nullptr, nullptr))) {
    state.SkipWithError("no device");
    return;
  }
  host::PluginHost host("");
  host.SetDevice(device.Get());
  host.Load();
  void* player = TXPlaybackOpen(files.source.c_str());
  while (player && TXPlaybackStatus(player) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Status 0 keeps the wait above going, and of the values that end it only 1 counts as opened. A
  // null handle is tested first, so it never reaches the status call.
  if (!player || TXPlaybackStatus(player) != 1) {
    state.SkipWithError("the player did not open the file");
    host.Unload();
    return;
  }
  // std::to_string keeps six decimals, so the command gets 30.016667, still inside the same frame.
  const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -ss " + std::to_string(kTarget) + " -i '" +
                             files.source + "' -frames:v 1 -f null -";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    TXPlaybackSeek(player, kTarget);
    while (TXPlaybackSeeking(player) == 1) std::this_thread::yield();
    // The time is taken before the result is checked, so the extra status call is not counted. The
    // wait yields rather than sleeps, which keeps a sleep's granularity out of the figure.
    const double a = Seconds(t0);
    if (TXPlaybackSeeking(player) != 0) {
      state.SkipWithError("the seek failed");
      // Leaving the loop instead of returning lets the player be closed and the host unloaded
      // below.
      break;
    }
    t0 = std::chrono::steady_clock::now();
    if (std::system(ffmpeg.c_str()) != 0) {
      state.SkipWithError("the ffmpeg command failed");
      break;
    }
    const double b = Seconds(t0);
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  TXPlaybackClose(player);
  host.Unload();
  const double n = (double)state.iterations();
  state.counters["seek_ms"] = benchmark::Counter(ours / n * 1000);
  state.counters["ffmpeg_ms"] = benchmark::Counter(theirs / n * 1000);
  // A failure in the first round leaves theirs at 0, and the ratio is then reported as 0 instead
  // of dividing by it.
  state.counters["ratio_vs_ffmpeg"] = benchmark::Counter(theirs > 0 ? ours / theirs : 0);
}
BENCHMARK(BM_FrameExactSeekVersusFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
