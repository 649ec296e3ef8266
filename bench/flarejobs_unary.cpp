// FlareJobs unary element-wise jobs: elements per second of ExpJob, TanhJob, ReluJob and a plain
// conversion (IntToFloatJob) in each variant, against memcpy bandwidth of the same array and, for
// the transcendental jobs, against a loop over Debian's SLEEF with that variant's vector width, all
// measured in the same run and reported as ratios.
#include <benchmark/benchmark.h>
#include <sleef.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "job_kernels/frame/State.h"

// SLEEF's AVX2 forms; its header declares them only for translation units built for AVX.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include <immintrin.h>
extern "C" __m256 Sleef_expf8_u10avx2(__m256);
extern "C" __m256 Sleef_tanhf8_u35avx2(__m256);
namespace {
template <auto F>
void SleefLoop8(const float* in, float* out, int n) {
  for (int i = 0; i < n; i += 8) _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(in + i)));
}
}  // namespace
#pragma GCC pop_options

namespace {

using flare::JobId;
constexpr int kElements = 1 << 16;

// The player's range function for a direct call: the whole array as one range, then no more.
struct OneShot {
  uint8_t playerOwned[16];
  int32_t* pairs;
  bool handed;
};
bool OneRange(flare::WorkStealingRanges* ranges, int32_t, int32_t* begin, int32_t* end) {
  OneShot* r = reinterpret_cast<OneShot*>(ranges);
  if (r->handed) return false;
  r->handed = true;
  *begin = 0;
  *end = kElements;
  return true;
}

template <auto F>
void SleefLoop4(const float* in, float* out, int n) {
  for (int i = 0; i < n; i += 4) _mm_storeu_ps(out + i, F(_mm_loadu_ps(in + i)));
}

template <typename F>
double NanosecondsPerRun(F&& f) {
  f();
  const int runs = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / runs;
}

bool HasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

using SleefLoop = void (*)(const float*, float*, int);

void RunJob(benchmark::State& state, JobId id, bool wide, SleefLoop sleef) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const flare::VariantTable& variant = wide ? flare::avx2::kVariant : flare::x64_sse2::kVariant;
  void* bodies[flare::kJobCount];
  variant.fillBodies(bodies);
  auto* body = reinterpret_cast<flare::form::Entry*>(bodies[static_cast<int>(id)]);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&OneRange);

  // Input and output in one allocation, 1 KiB apart modulo the page size: arrays that start at the
  // same page offset send glibc's memcpy down a path that runs at a tenth of its bandwidth here.
  std::vector<float> storage(2 * kElements + 256);
  float* in = storage.data();
  float* out = storage.data() + kElements + 256;
  for (int i = 0; i < kElements; ++i) in[i] = -20.0f + 40.0f * float(i) / kElements;
  if (id == JobId::IntToFloatJob)
    for (int i = 0; i < kElements; ++i) std::memcpy(&in[i], &i, 4);
  struct {
    const void* input;
    void* output;
    float p0, p1;
  } record{in, out, 0, 0};
  auto runJob = [&] {
    OneShot ranges{};
    body(&record, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), 0);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) runJob();

  const double job = NanosecondsPerRun(runJob);
  const double copy = NanosecondsPerRun([&] {
    std::memcpy(out, in, kElements * sizeof(float));
    benchmark::DoNotOptimize(out);
  });
  state.counters["Melem_per_s"] = kElements / job * 1e3;
  state.counters["ratio_to_memcpy"] = copy / job;  // elements per second, job over memcpy
  state.counters["memcpy_GB_per_s"] = kElements * sizeof(float) / copy;
  if (sleef) {
    const double ref = NanosecondsPerRun([&] {
      sleef(in, out, kElements);
      benchmark::DoNotOptimize(out);
    });
    state.counters["ratio_to_sleef"] = ref / job;  // above 1: the job is faster than the SLEEF loop
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_ExpJob_x64_sse2(benchmark::State& s) { RunJob(s, JobId::ExpJob, false, SleefLoop4<Sleef_expf4_u10sse2>); }
void BM_ExpJob_avx2(benchmark::State& s) { RunJob(s, JobId::ExpJob, true, SleefLoop8<Sleef_expf8_u10avx2>); }
void BM_TanhJob_x64_sse2(benchmark::State& s) { RunJob(s, JobId::TanhJob, false, SleefLoop4<Sleef_tanhf4_u35sse2>); }
void BM_TanhJob_avx2(benchmark::State& s) { RunJob(s, JobId::TanhJob, true, SleefLoop8<Sleef_tanhf8_u35avx2>); }
void BM_ReluJob_x64_sse2(benchmark::State& s) { RunJob(s, JobId::ReluJob, false, nullptr); }
void BM_ReluJob_avx2(benchmark::State& s) { RunJob(s, JobId::ReluJob, true, nullptr); }
void BM_IntToFloatJob_x64_sse2(benchmark::State& s) { RunJob(s, JobId::IntToFloatJob, false, nullptr); }
void BM_IntToFloatJob_avx2(benchmark::State& s) { RunJob(s, JobId::IntToFloatJob, true, nullptr); }
BENCHMARK(BM_ExpJob_x64_sse2);
BENCHMARK(BM_ExpJob_avx2);
BENCHMARK(BM_TanhJob_x64_sse2);
BENCHMARK(BM_TanhJob_avx2);
BENCHMARK(BM_ReluJob_x64_sse2);
BENCHMARK(BM_ReluJob_avx2);
BENCHMARK(BM_IntToFloatJob_x64_sse2);
BENCHMARK(BM_IntToFloatJob_avx2);

}  // namespace
