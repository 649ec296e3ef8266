// FlareJobs element-wise jobs: elements per second of the transcendental jobs (exp, tanh, the
// logarithms, the circular and inverse circular functions, and the two binary ones, pow and atan2,
// with both operands full arrays), ReluJob and a plain conversion (IntToFloatJob) in each variant,
// against memcpy of the same array and, for the transcendental jobs, against a loop over Debian's
// SLEEF with that variant's vector width; at a cache-resident size and at 64 MiB, repetitions of
// the three interleaved, reported as the median ratio and its spread.
#include <benchmark/benchmark.h>
#include <sleef.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/in_turn.h"

#include "job_kernels/frame/State.h"

// SLEEF's AVX2 forms; its header declares them only for translation units built for AVX.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include <immintrin.h>
extern "C" __m256 Sleef_expf8_u10avx2(__m256);
extern "C" __m256 Sleef_tanhf8_u35avx2(__m256);
extern "C" __m256 Sleef_logf8_u35avx2(__m256);
extern "C" __m256 Sleef_log2f8_u35avx2(__m256);
extern "C" __m256 Sleef_log10f8_u10avx2(__m256);
extern "C" __m256 Sleef_sinf8_u35avx2(__m256);
extern "C" __m256 Sleef_cosf8_u35avx2(__m256);
extern "C" __m256 Sleef_tanf8_u35avx2(__m256);
extern "C" __m256 Sleef_asinf8_u35avx2(__m256);
extern "C" __m256 Sleef_acosf8_u35avx2(__m256);
extern "C" __m256 Sleef_atanf8_u35avx2(__m256);
extern "C" __m256 Sleef_powf8_u10avx2(__m256, __m256);
extern "C" __m256 Sleef_atan2f8_u35avx2(__m256, __m256);
namespace {
template <auto F>
void SleefLoop8(const float* in, const float*, float* out, int n) {
  for (int i = 0; i < n; i += 8) _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(in + i)));
}
template <auto F>
void SleefLoop8Binary(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; i += 8) _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
}
}  // namespace
#pragma GCC pop_options

namespace {

using flare::JobId;

// The player's range function for a direct call: [0, length) as one range, then no more.
struct OneShot {
  uint8_t playerOwned[16];
  int32_t* pairs;
  bool handed;
  int32_t length;
};
bool OneRange(flare::WorkStealingRanges* ranges, int32_t, int32_t* begin, int32_t* end) {
  OneShot* r = reinterpret_cast<OneShot*>(ranges);
  if (r->handed) return false;
  r->handed = true;
  *begin = 0;
  *end = r->length;
  return true;
}

template <auto F>
void SleefLoop4(const float* in, const float*, float* out, int n) {
  for (int i = 0; i < n; i += 4) _mm_storeu_ps(out + i, F(_mm_loadu_ps(in + i)));
}
template <auto F>
void SleefLoop4Binary(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; i += 4) _mm_storeu_ps(out + i, F(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
}

bool HasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

using SleefLoop = void (*)(const float*, const float*, float*, int);

// Arrays of 256 KiB (in the L2 cache: compute-bound figures) and of 64 MiB (streamed from memory:
// the bandwidth comparison with memcpy).
constexpr int kCached = 1 << 16;
constexpr int kStreamed = 1 << 24;

void RunJob(benchmark::State& state, JobId id, bool wide, SleefLoop sleef) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const flare::VariantTable& variant = wide ? flare::avx2::kVariant : flare::x64_sse2::kVariant;
  void* bodies[flare::kJobCount];
  variant.fillBodies(bodies);
  auto* body = reinterpret_cast<flare::form::Entry*>(bodies[static_cast<int>(id)]);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&OneRange);

  // Inputs and output in one allocation, 1 KiB apart modulo the page size: arrays that start at the
  // same page offset send glibc's memcpy down a path that runs at a tenth of its bandwidth here.
  const bool binary = id == JobId::PowFloatJob || id == JobId::Atan2Job;
  std::vector<float> storage(3 * size_t(n) + 512);
  float* in = storage.data();
  float* in2 = storage.data() + n + 256;
  float* out = storage.data() + 2 * size_t(n) + 512;
  // Each job over its own domain: positive arguments for the logarithms, [-1, 1] for asin and acos;
  // pow with bases in (0, 100] and exponents in [-8, 8] (every result a normal float), atan2 with
  // both operands across [-20, 20] in different orders.
  float lo = -20.0f, span = 40.0f;
  if (id == JobId::LogJob || id == JobId::Log2Job || id == JobId::Log10Job) lo = 0.01f, span = 100.0f;
  if (id == JobId::AsinJob || id == JobId::AcosJob) lo = -1.0f, span = 2.0f;
  if (id == JobId::PowFloatJob) lo = 0.01f, span = 99.99f;
  for (int i = 0; i < n; ++i) in[i] = lo + span * float(i) / float(n);
  if (id == JobId::IntToFloatJob)
    for (int i = 0; i < n; ++i) std::memcpy(&in[i], &i, 4);
  const float lo2 = id == JobId::PowFloatJob ? -8.0f : -20.0f;
  for (int i = 0; i < n; ++i) in2[i] = lo2 - 2.0f * lo2 * float((uint32_t(i) * 7919u) & uint32_t(n - 1)) / float(n);
  struct {
    const void* input;
    void* output;
    float p0, p1;
  } unaryRecord{in, out, 0, 0};
  // A broadcast record with both operands the full arrays (rank 1).
  struct Operand {
    int32_t shape[8], strides[8], rank, reserved;
  };
  struct {
    const void* a;
    const void* b;
    void* output;
    Operand A, B;
  } binaryRecord{in, in2, out, {}, {}};
  binaryRecord.A.rank = 1, binaryRecord.A.shape[0] = n, binaryRecord.A.strides[0] = 1;
  binaryRecord.B = binaryRecord.A;
  void* record = binary ? static_cast<void*>(&binaryRecord) : static_cast<void*>(&unaryRecord);
  std::array<std::function<void()>, 3> sides = {
      [&] {
        OneShot ranges{};
        ranges.length = n;
        body(record, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), 0);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        std::memcpy(out, in, size_t(n) * sizeof(float));
        benchmark::DoNotOptimize(out);
      },
      [&] {
        if (sleef) sleef(in, in2, out, n);
        benchmark::DoNotOptimize(out);
      }};
  const bench::Turns<3> t = bench::InTurn(state, sides);
  bench::ReportRatio(state, "ratio_to_memcpy", t.Speed(0, 1));  // elements per second, job over memcpy
  state.counters["memcpy_GB_per_s"] = double(n) * sizeof(float) / t.Median(1);
  if (sleef) bench::ReportRatio(state, "ratio_to_sleef", t.Speed(0, 2));  // above 1: the job is faster
  // With manual time set to the job's time, items_per_second is the job's element rate.
  state.SetItemsProcessed(state.iterations() * n);
}

using Bench = void (*)(benchmark::State&);
#define FLARE_BENCH_JOB(job, sleef4, sleef8)                                                            \
  void BM_##job##_x64_sse2(benchmark::State& s) { RunJob(s, JobId::job, false, SleefLoop4<sleef4>); } \
  void BM_##job##_avx2(benchmark::State& s) { RunJob(s, JobId::job, true, SleefLoop8<sleef8>); }
FLARE_BENCH_JOB(ExpJob, Sleef_expf4_u10sse2, Sleef_expf8_u10avx2)
FLARE_BENCH_JOB(TanhJob, Sleef_tanhf4_u35sse2, Sleef_tanhf8_u35avx2)
FLARE_BENCH_JOB(LogJob, Sleef_logf4_u35sse2, Sleef_logf8_u35avx2)
FLARE_BENCH_JOB(Log2Job, Sleef_log2f4_u35sse2, Sleef_log2f8_u35avx2)
FLARE_BENCH_JOB(Log10Job, Sleef_log10f4_u10sse2, Sleef_log10f8_u10avx2)
FLARE_BENCH_JOB(SinJob, Sleef_sinf4_u35sse2, Sleef_sinf8_u35avx2)
FLARE_BENCH_JOB(CosJob, Sleef_cosf4_u35sse2, Sleef_cosf8_u35avx2)
FLARE_BENCH_JOB(TanJob, Sleef_tanf4_u35sse2, Sleef_tanf8_u35avx2)
FLARE_BENCH_JOB(AsinJob, Sleef_asinf4_u35sse2, Sleef_asinf8_u35avx2)
FLARE_BENCH_JOB(AcosJob, Sleef_acosf4_u35sse2, Sleef_acosf8_u35avx2)
FLARE_BENCH_JOB(AtanJob, Sleef_atanf4_u35sse2, Sleef_atanf8_u35avx2)
#define FLARE_BENCH_BINARY_JOB(job, sleef4, sleef8)                                                            \
  void BM_##job##_x64_sse2(benchmark::State& s) { RunJob(s, JobId::job, false, SleefLoop4Binary<sleef4>); } \
  void BM_##job##_avx2(benchmark::State& s) { RunJob(s, JobId::job, true, SleefLoop8Binary<sleef8>); }
FLARE_BENCH_BINARY_JOB(PowFloatJob, Sleef_powf4_u10sse2, Sleef_powf8_u10avx2)
FLARE_BENCH_BINARY_JOB(Atan2Job, Sleef_atan2f4_u35sse2, Sleef_atan2f8_u35avx2)
#undef FLARE_BENCH_JOB
#undef FLARE_BENCH_BINARY_JOB
void BM_ReluJob_x64_sse2(benchmark::State& s) { RunJob(s, JobId::ReluJob, false, nullptr); }
void BM_ReluJob_avx2(benchmark::State& s) { RunJob(s, JobId::ReluJob, true, nullptr); }
void BM_IntToFloatJob_x64_sse2(benchmark::State& s) { RunJob(s, JobId::IntToFloatJob, false, nullptr); }
void BM_IntToFloatJob_avx2(benchmark::State& s) { RunJob(s, JobId::IntToFloatJob, true, nullptr); }

// Each job at both sizes, named by size; the streamed size takes fewer repetitions (each is ~1000
// times longer).
const bool registered = [] {
  const std::pair<const char*, Bench> all[] = {
#define FLARE_BENCH_PAIR(job) {"BM_" #job "_x64_sse2", BM_##job##_x64_sse2}, {"BM_" #job "_avx2", BM_##job##_avx2},
      FLARE_BENCH_PAIR(ExpJob) FLARE_BENCH_PAIR(TanhJob) FLARE_BENCH_PAIR(LogJob) FLARE_BENCH_PAIR(Log2Job)
      FLARE_BENCH_PAIR(Log10Job) FLARE_BENCH_PAIR(SinJob) FLARE_BENCH_PAIR(CosJob) FLARE_BENCH_PAIR(TanJob)
      FLARE_BENCH_PAIR(AsinJob) FLARE_BENCH_PAIR(AcosJob) FLARE_BENCH_PAIR(AtanJob)
      FLARE_BENCH_PAIR(PowFloatJob) FLARE_BENCH_PAIR(Atan2Job)
#undef FLARE_BENCH_PAIR
      {"BM_ReluJob_x64_sse2", BM_ReluJob_x64_sse2}, {"BM_ReluJob_avx2", BM_ReluJob_avx2},
      {"BM_IntToFloatJob_x64_sse2", BM_IntToFloatJob_x64_sse2},
      {"BM_IntToFloatJob_avx2", BM_IntToFloatJob_avx2}};
  for (const auto& [name, fn] : all) {
    benchmark::RegisterBenchmark((std::string(name) + "/cached_256KiB").c_str(), fn)
        ->Arg(kCached)->Iterations(400)->UseManualTime();
    benchmark::RegisterBenchmark((std::string(name) + "/streamed_64MiB").c_str(), fn)
        ->Arg(kStreamed)->Iterations(31)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
