// Drift between the session clock and the frame on screen over 60 s of playback, through the built
// plug-in and the player stand-in on the simulated device, in real time (the simulated endpoint
// consumes on the running performance counter as a device does). After every render event (about
// 1 kHz) the bench polls the session and takes the playback time at that instant from the clock
// sample (position + now - stamp while running). A poll's drift is how far that time lies outside
// the presented frame's [start, end) interval: 0 while the frame covering the playback time is on
// screen. Printed: mean, 99th percentile and largest drift, the goal being under 20 ms. The file is
// played with its sound (the audio device's clock) and, as the reference, without it (the software
// clock on the performance counter).
#include <benchmark/benchmark.h>
#include <windows.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/PlaybackPlayer.h"
#include "host/PluginHost.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPlaySeconds = 60.0;
constexpr uint32_t kWidth = 320, kHeight = 240;

struct File {
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_drift_" + std::to_string(getpid()));
  std::string path = (dir / "av.mp4").string();
  bool ready = false;
  File() {
    fs::create_directories(dir);
    const std::string make =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=62 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=62 -c:v libx264 -preset veryfast "
        "-pix_fmt yuv420p -bf 0 -c:a aac -ac 2 -b:a 96k -shortest '" + path + "'";
    ready = std::system(make.c_str()) == 0;
  }
  ~File() { fs::remove_all(dir); }
};

double NowSeconds() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  return (double)c.QuadPart / (double)f.QuadPart;
}

void BM_ClockToPresentedFrameDrift(benchmark::State& state) {
  static File file;
  if (!file.ready) return state.SkipWithError("could not make the source file with ffmpeg");
  const bool withAudio = state.range(0) != 0;
  std::vector<double> drifts;
  drifts.reserve(200000);
  bool audioPlayed = false;
  for (auto _ : state) {
    host::PlaybackPlayer player(host::DeliverablePath("TembrixD3D11PlaybackV2"));
    if (!player.Host().Loaded() || FAILED(player.Start())) return state.SkipWithError("no player");
    const std::u16string path(file.path.begin(), file.path.end());
    uint64_t id = 0, request = 0;
    if (player.OpenSession(path.c_str(), withAudio, &id) != 1) return state.SkipWithError("the session did not open");
    ID3D11Texture2D* target = player.CreateTarget(kWidth, kHeight);
    if (!target || player.Exports().BindTarget(id, target) != 1) return state.SkipWithError("no engine texture");
    player.Exports().Submit(id, 1, 0.0, 1, 0.5f, &request);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
      player.RenderEvent(id);
      const host::PlaybackPoll p = player.Poll(id);
      if ((p.code != 1 && p.code != 0) || (p.code == 1 && p.state == 2) || std::chrono::steady_clock::now() > limit) break;
      if (p.code == 1 && p.clockRunning && p.presentedToken == 1) {  // 0: the status was busy
        const double at = p.clockSeconds + (NowSeconds() - p.clockQpcSeconds);
        if (at >= kPlaySeconds) break;
        drifts.push_back(std::max({0.0, p.presentedStartSeconds - at, at - p.presentedEndSeconds}));
        audioPlayed = audioPlayed || p.message.empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    player.Exports().Close(id);
    player.WaitForRunEnd(id);
    target->Release();
  }
  if (drifts.empty()) return state.SkipWithError("the clock never ran with a frame on screen");
  if (withAudio && !audioPlayed) return state.SkipWithError("the session lost its sound");
  double sum = 0;
  for (double d : drifts) sum += d;
  std::sort(drifts.begin(), drifts.end());
  state.counters["polls"] = benchmark::Counter((double)drifts.size());
  state.counters["mean_ms"] = benchmark::Counter(sum / (double)drifts.size() * 1e3);
  state.counters["p99_ms"] = benchmark::Counter(drifts[drifts.size() * 99 / 100] * 1e3);
  state.counters["max_ms"] = benchmark::Counter(drifts.back() * 1e3);
  state.counters["goal_ms"] = benchmark::Counter(20);
}
BENCHMARK(BM_ClockToPresentedFrameDrift)->ArgName("audio")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
