// A playback session end to end on the simulated device, through the built plug-in and the player
// stand-in with render events at about 1 kHz: CPU time per frame from decode to engine texture
// against `ffmpeg -benchmark -i f.mp4 -f null -` (its user+system time per frame), and the time from
// TXV2Submit with a new token to that token's frame on screen against
// `ffmpeg -ss T -i f.mp4 -frames:v 1 -f null -` (its wall time). Both on the same 1080p H.264 file.
// Third, the render callback's cost per call with 8 paused sessions on screen, against the locks it
// takes done alone (one try-lock and unlock of a std::mutex per lock). Figures are for the
// simulated device, not a GPU.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "host/PlaybackPlayer.h"
#include "host/PluginHost.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 150;  // 5 s at 30 fps
constexpr uint32_t kWidth = 1920, kHeight = 1080;

// Holds two clips: the 1080p one of 150 frames for the CPU and seek figures, and a 320x240 one of
// 60 frames (2 s) for the eight sessions. The log is overwritten by each timed ffmpeg run.
struct Files {
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_session_" + std::to_string(getpid()));
  std::string source = (dir / "source.mp4").string();
  std::string smallSource = (dir / "small.mp4").string();
  std::string log = (dir / "ffmpeg.log").string();
  bool ready = false;
  Files() {
    fs::create_directories(dir);
    const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                             "-frames:v " + std::to_string(kFrames) +
                             " -c:v libx264 -preset veryfast -pix_fmt yuv420p -an '" + source + "'";
    const std::string small = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=30 "
                              "-frames:v 60 -c:v libx264 -preset veryfast -pix_fmt yuv420p -an '" + smallSource + "'";
    ready = std::system(make.c_str()) == 0 && std::system(small.c_str()) == 0;
  }
  ~Files() { fs::remove_all(dir); }
};

// The clips are made on the first call and shared by the three benchmarks, so a failed encode
// shows up in each of them through ready.
Files& TheFiles() {
  static Files f;
  return f;
}

// User plus system time of all threads of this process. The ffmpeg child processes are not part of
// RUSAGE_SELF, but the bench's own render and polling threads are.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// ffmpeg's own figures from -benchmark: "utime=..s stime=..s rtime=..s".
bool FfmpegTimes(const std::string& args, const Files& f, double* cpu, double* real) {
  // No log level is lowered here, because the benchmark line would be lost with it. The
  // redirection to the file comes before 2>&1, so that stderr, where ffmpeg prints its figures,
  // lands in the log too.
  const std::string command = "ffmpeg -hide_banner -nostdin -benchmark " + args + " -f null - > '" + f.log + "' 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream in(f.log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::smatch m;
  // The match refers to positions inside s, so the text must be a named string that outlives m.
  // The outputs are written only after a match and stay untouched on failure.
  if (!std::regex_search(s, m, std::regex("utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s"))) return false;
  *cpu = std::stod(m[1]) + std::stod(m[2]);
  *real = std::stod(m[3]);
  return true;
}

// One open session with its engine texture bound; render events keep coming from a thread of
// the bench at about 1 kHz while it lives.
struct Session {
  // Any early return leaves ok false, with id, target and renderer in their initial state where
  // they were not reached. Callers must test ok before using the session, and the destructor copes
  // with each of these partial states.
  explicit Session(const std::string& file, uint32_t width = kWidth, uint32_t height = kHeight)
      : player(host::DeliverablePath("TembrixD3D11PlaybackV2")) {
    if (!player.Host().Loaded() || FAILED(player.Start())) return;
    const std::u16string path(file.begin(), file.end());
    if (player.OpenSession(path.c_str(), false, &id) != 1) return;
    target = player.CreateTarget(width, height);
    ok = target && player.Exports().BindTarget(id, target) == 1;
    // The thread is started in the constructor's body, when all members are initialised, including
    // stop, which it reads on every round.
    renderer = std::thread([this] {
      while (!stop) {
        player.RenderEvent(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Session() {
    // Order matters here: the render thread is joined first, so no event is sent for a session
    // being closed. The run is then waited for, and only after that is the texture bound to it
    // released.
    stop = true;
    if (renderer.joinable()) renderer.join();
    if (id) {
      player.Exports().Close(id);
      player.WaitForRunEnd(id);
    }
    if (target) target->Release();
  }
  // Waits until the token's frame is on screen; false after a generous limit.
  bool WaitOnScreen(uint64_t token) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const host::PlaybackPoll p = player.Poll(id);
      // Both tokens have to match, so a frame left over from an earlier request does not end the
      // wait. State 2 gives up at once instead of using up the 60 s.
      if (p.code == 1 && p.presentedToken == token && p.confirmedToken == token) return true;
      if (p.code == 1 && p.state == 2) return false;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  host::PlaybackPlayer player;
  uint64_t id = 0;
  ID3D11Texture2D* target = nullptr;
  bool ok = false;
  std::atomic<bool> stop{false};
  std::thread renderer;
};

void BM_CpuPerFrameVersusFfmpegDecode(benchmark::State& state) {
  Files& f = TheFiles();
  if (!f.ready) return state.SkipWithError("could not make the source file with ffmpeg");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Session s(f.source);
    if (!s.ok) return state.SkipWithError("the session did not open");
    uint64_t request = 0;
    // Read after the session is open, so the cost of opening it is left out of the per-frame
    // figure.
    const double cpu0 = ProcessCpuSeconds();
    s.player.Exports().Submit(s.id, 1, 0.0, 1, 0.0f, &request);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    uint64_t frames = 0, lastSerial = 0;
    while (std::chrono::steady_clock::now() < limit) {
      const host::PlaybackPoll p = s.player.Poll(s.id);
      // A frame is counted when the serial differs from the last one seen. Polls are about 2 ms
      // apart and frames about 33 ms, so one change normally stands for one frame. Serial 0 is not
      // counted, as lastSerial starts there.
      if (p.code == 1 && p.presentedSerial != lastSerial) {
        lastSerial = p.presentedSerial;
        ++frames;
      }
      // The limit is 148 / 30, about 4.933 s, which is the start of the last frame but one. The
      // loop therefore does not depend on catching the final frame, which starts at about 4.967 s.
      if (p.code == 1 && (p.state == 2 || p.presentedStartSeconds >= (kFrames - 2) / 30.0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    double ffCpu = 0, ffReal = 0;
    if (!FfmpegTimes("-i '" + f.source + "'", f, &ffCpu, &ffReal)) return state.SkipWithError("the ffmpeg command failed");
    // Guards the divisions by frames below.
    if (frames == 0) return state.SkipWithError("no frame reached the engine texture");
    // Our CPU time is divided by the frames seen on screen, ffmpeg's by all 150 it decodes. With
    // 1.5 s of CPU, 150 frames give 10 ms each, while 100 seen frames would give 15 ms, so skipped
    // frames raise our figure.
    ours += cpu / (double)frames;
    theirs += ffCpu / kFrames;
    state.SetIterationTime(cpu / (double)frames);
  }
  const double n = (double)state.iterations();
  state.counters["ms_per_frame"] = benchmark::Counter(ours / n * 1e3);
  state.counters["ffmpeg_ms_per_frame"] = benchmark::Counter(theirs / n * 1e3);
  state.counters["ratio_vs_ffmpeg"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_CpuPerFrameVersusFfmpegDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SeekToPresentedVersusFfmpegSeek(benchmark::State& state) {
  Files& f = TheFiles();
  if (!f.ready) return state.SkipWithError("could not make the source file with ffmpeg");
  // Opened once outside the loop, so the measured times hold seeks only and not the opening of the
  // file.
  Session s(f.source);
  if (!s.ok) return state.SkipWithError("the session did not open");
  // The order mixes directions: back from 3.5 to 1.2, forward to 4.1, back to 0.4. All lie within
  // the 5 s clip, and the four iterations use each once.
  const double times[] = {3.5, 1.2, 4.1, 0.4};
  double ours = 0, theirs = 0;
  uint64_t token = 0;
  size_t i = 0;
  for (auto _ : state) {
    const double at = times[i++ % 4];
    uint64_t request = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Each seek gets a new token, otherwise the frame already on screen would satisfy the wait
    // immediately.
    s.player.Exports().Submit(s.id, ++token, at, 0, 0.0f, &request);
    if (!s.WaitOnScreen(token)) return state.SkipWithError("the frame never reached the engine texture");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto f0 = std::chrono::steady_clock::now();
    double cpu = 0, real = 0;
    if (!FfmpegTimes("-ss " + std::to_string(at) + " -i '" + f.source + "' -frames:v 1", f, &cpu, &real))
      return state.SkipWithError("the ffmpeg command failed");
    // Wall time around the whole helper, so it includes starting the shell and ffmpeg and reading
    // the log. The figures parsed into cpu and real are not used here.
    const double ffmpeg = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
    ours += seconds;
    theirs += ffmpeg;
    state.SetIterationTime(seconds);
  }
  const double n = (double)state.iterations();
  state.counters["ms_to_screen"] = benchmark::Counter(ours / n * 1e3);
  state.counters["ffmpeg_ms"] = benchmark::Counter(theirs / n * 1e3);
  state.counters["ratio_vs_ffmpeg"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_SeekToPresentedVersusFfmpegSeek)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_RenderCallbackWithEightSessions(benchmark::State& state) {
  Files& f = TheFiles();
  if (!f.ready) return state.SkipWithError("could not make the source file with ffmpeg");
  // One player, eight sessions on it, each paused on a frame that is on screen.
  host::PlaybackPlayer player(host::DeliverablePath("TembrixD3D11PlaybackV2"));
  if (!player.Host().Loaded() || FAILED(player.Start())) return state.SkipWithError("no player");
  const std::u16string path(f.smallSource.begin(), f.smallSource.end());
  std::vector<uint64_t> ids(8);
  std::vector<ID3D11Texture2D*> targets;
  // All eight requests are submitted before the first wait. Time 1.0 is inside the 2 s clip, and
  // the fourth argument is 0 here for a paused frame, where the playing benchmark passes 1.
  for (auto& id : ids) {
    uint64_t request = 0;
    if (player.OpenSession(path.c_str(), false, &id) != 1) return state.SkipWithError("a session did not open");
    targets.push_back(player.CreateTarget(320, 240));
    player.Exports().BindTarget(id, targets.back());
    player.Exports().Submit(id, 1, 1.0, 0, 0.0f, &request);
  }
  for (uint64_t id : ids) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // There is no render thread in this benchmark, so the loop has to send the events itself for
      // a frame to appear. It also means that no other thread of the bench makes render calls
      // during the timing.
      player.RenderEvent(id);
      const host::PlaybackPoll p = player.Poll(id);
      if (p.code == 1 && p.presentedToken == 1 && p.confirmedToken == 1) break;
      if (std::chrono::steady_clock::now() > limit) return state.SkipWithError("a frame never reached the screen");
    }
  }
  const OvrixRenderEventCallback callback = player.Exports().RenderCallback();
  // 1 + 8 * 2 = 17.
  std::mutex locks[17];  // the adapter lock, then a bridge and a status lock per session
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    constexpr int kCalls = 2000;
    const auto t0 = std::chrono::steady_clock::now();
    // The data pointer carries the session id itself as an integer, not an address. Going round
    // the eight ids gives each session 250 of the 2000 calls.
    for (int i = 0; i < kCalls; ++i) callback(0, reinterpret_cast<void*>(static_cast<uintptr_t>(ids[i % 8])));
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
      for (auto& m : locks)
        if (m.try_lock()) m.unlock();
    const auto t2 = std::chrono::steady_clock::now();
    // The clock is read once per batch, so its cost is spread over 2000 calls. The reference
    // divides by the same count, and each of its passes goes through all 17 locks.
    const double a = std::chrono::duration<double>(t1 - t0).count() / kCalls;
    const double b = std::chrono::duration<double>(t2 - t1).count() / kCalls;
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  // All sessions are told to close before any is waited for, so their shutdowns can overlap. The
  // textures are released last, once no run that had them bound is left.
  for (uint64_t id : ids) player.Exports().Close(id);
  for (uint64_t id : ids) player.WaitForRunEnd(id);
  for (auto* t : targets) t->Release();
  const double n = (double)state.iterations();
  state.counters["us_per_call"] = benchmark::Counter(ours / n * 1e6);
  state.counters["locks_alone_us"] = benchmark::Counter(theirs / n * 1e6);
  state.counters["ratio_vs_locks"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_RenderCallbackWithEightSessions)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
