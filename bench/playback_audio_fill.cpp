// CPU per audio period in the playback plug-in's FillAudioBuffer (pull from the PCM queue, gain,
// device buffer) against a plain copy of the same frames, on the simulated endpoint with its
// clock stepped one period at a time. Also counts heap allocations inside the fill.
#include <benchmark/benchmark.h>
#include <mfapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "AudioDecoder.h"
#include "AudioOutput.h"
#include "SampleMailbox.h"
#include "wincompat/audio_testing.h"
#include "wincompat/testing.h"

namespace {
thread_local bool g_counting = false;  // this thread's allocations only
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacement pair is malloc and free on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
namespace wt = wincompat::testing;

constexpr int64_t kPeriod = 100000;  // 10 ms of the counter
constexpr size_t kPacketFrames = 4800;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + (ptrdiff_t)(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_FillAudioBufferVersusCopy(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tembrix_bench_audio_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "tone.wav").string();
  const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                           "\"sine=frequency=1000:sample_rate=48000:duration=1\" -ac 2 -c:a pcm_s16le '" + file + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("could not make the source file with ffmpeg");
    return;
  }
  MFStartup(MF_VERSION, MFSTARTUP_FULL);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  wt::SetAudioCapture(false);
  wt::SetPerformanceCounter(1000000000);
  AudioOutput* o = CreateAudioOutput(std::basic_string<WCHAR>(file.begin(), file.end()));

  // A decoder the bench feeds itself, so that every fill finds its frames.
  AudioDecodeState ds;
  AudioDecoder* d;
  {
    std::lock_guard<std::mutex> g(o->lock);
    StopAudioDecoder(o->decoder);
    d = new AudioDecoder();
    d->mailbox = new SampleMailbox();
    d->sourceRate = o->sourceRate;
    d->channels = o->channels;
    d->negotiated = 1;
    o->decoder = d;
  }
  BeginAudioSeek(*d, ds);
  int64_t fed = 0;
  auto feed = [&](int64_t upTo) {
    while (fed < upTo) {
      PcmPacket p;
      p.first = p.timestampFrame = fed;
      p.samples.assign(kPacketFrames * o->channels, 0.25f);
      AcceptDecodedPacket(*d, ds, std::move(p), 0, 0);
      fed += kPacketFrames;
    }
  };
  feed(4 * kPacketFrames);
  {
    std::lock_guard<std::mutex> g(o->lock);
    FillAudioBuffer(*o, false);
    o->client->Start();
  }

  const size_t periodValues = (size_t)o->sourceRate / 100 * o->channels;
  std::vector<float> from(periodValues, 0.25f), to(periodValues);
  std::vector<double> fill, copy;  // per period; medians, so that a preempted period does not count
  fill.reserve(state.max_iterations);
  copy.reserve(state.max_iterations);
  uint64_t fills = 0, allocations = 0;
  for (auto _ : state) {
    feed((int64_t)o->framesWritten + 4 * (int64_t)kPacketFrames);
    wt::StepAudioDevice(kPeriod);
    std::lock_guard<std::mutex> g(o->lock);
    g_allocations = 0;
    g_counting = true;
    const auto t0 = std::chrono::steady_clock::now();
    FillAudioBuffer(*o, true);
    const auto t1 = std::chrono::steady_clock::now();
    g_counting = false;
    allocations += g_allocations.load();
    memcpy(to.data(), from.data(), periodValues * sizeof(float));
    benchmark::DoNotOptimize(to.data());
    const auto t2 = std::chrono::steady_clock::now();
    fill.push_back(Seconds(t1 - t0));
    copy.push_back(Seconds(t2 - t1));
    ++fills;
    state.SetIterationTime(Seconds(t1 - t0));
  }
  const double fillMedian = Median(fill), copyMedian = Median(copy);
  state.counters["fill_ns"] = benchmark::Counter(1e9 * fillMedian);
  state.counters["copy_ns"] = benchmark::Counter(1e9 * copyMedian);
  state.counters["ratio_vs_copy"] = benchmark::Counter(fillMedian / copyMedian);
  state.counters["allocations_per_fill"] = benchmark::Counter((double)allocations / (double)fills);
  state.counters["underruns"] = benchmark::Counter(o->underruns);
  ShutdownAudioOutput(o);
  CoUninitialize();
  fs::remove_all(dir);
}
BENCHMARK(BM_FillAudioBufferVersusCopy)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace
