// FlareJobs broadcast and axis jobs, per variant, each against an outside reference in the same run:
// AddFloatJob (both operands full) and MulFloatJob with a row broadcast over 64 MiB of output, as
// bandwidth (bytes of the streamed arrays per second) over memcpy's bandwidth of the same 64 MiB;
// SoftmaxJob and ReduceSumFloatJob rows per second over a plain loop built with -O3 -march=native.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <algorithm>
#include <vector>

#include "bench/flarejobs_broadcast/plain_loops.h"
#include "bench/flarejobs_direct_call.h"
#include "job_kernels/frame/State.h"

namespace {

using flare::JobId;

using namespace flarebench;

struct Operand {
  int32_t shape[8], strides[8], rank, reserved;
};
struct BinaryRecord {
  const void* a;
  const void* b;
  void* output;
  Operand A, B;
};

constexpr int32_t kElements = 16 << 20;  // 64 MiB of float32
constexpr int32_t kRow = 1024;           // the broadcast row of MulFloatJob

void Broadcast(benchmark::State& state, JobId id, bool wide, bool rowB) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  flare::form::Entry* body = Body(id, wide);
  // Arrays apart by an odd number of KiB: equal page offsets slow glibc's memcpy down.
  std::vector<float> storage(3 * size_t(kElements) + 3 * 256);
  float* a = storage.data();
  float* b = a + kElements + 256;
  float* out = b + kElements + 256;
  for (int32_t i = 0; i < kElements; ++i) a[i] = float(i & 1023) * 0.5f, b[i] = 1.0f + float(i & 255);
  BinaryRecord r{};
  r.a = a, r.b = b, r.output = out;
  r.A.rank = 1, r.A.shape[0] = kElements, r.A.strides[0] = 1;
  if (rowB) {
    r.B.rank = 2, r.B.shape[0] = kRow, r.B.shape[1] = kElements / kRow, r.B.strides[0] = 1, r.B.strides[1] = -kRow;
  } else {
    r.B = r.A;
  }
  auto job = [&] {
    Call(body, &r, kElements);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) job();
  const auto [t, copy] = FastestInTurn(12, job, [&] {
    std::memcpy(out, a, size_t(kElements) * 4);
    benchmark::DoNotOptimize(out);
  });
  // Streamed bytes: the output and every full-sized operand (a broadcast row stays in cache).
  const double jobBytes = double(kElements) * 4 * (rowB ? 2 : 3);
  const double copyBytes = double(kElements) * 4 * 2;
  state.counters["GB_per_s"] = jobBytes / t;
  state.counters["memcpy_GB_per_s"] = copyBytes / copy;
  state.counters["ratio_to_memcpy"] = (jobBytes / t) / (copyBytes / copy);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jobBytes));
}

struct AxisRecord {
  const void* input;
  void* output;
  int32_t axisLength, innerSize;
  float reciprocal;
};
constexpr int32_t kRows = 1024, kRowLength = 1000;

void Rows(benchmark::State& state, JobId id, bool wide) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  flare::form::Entry* body = Body(id, wide);
  const bool softmax = id == JobId::SoftmaxJob;
  std::vector<float> x(size_t(kRows) * kRowLength), out(softmax ? x.size() : size_t(kRows));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i)) * 8.0f;
  AxisRecord r{x.data(), out.data(), kRowLength, 1, 0};
  auto job = [&] {
    Call(body, &r, kRows);
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) job();
  const auto [t, ref] = FastestInTurn(30, job, [&] {
    if (softmax) plain::Softmax(x.data(), out.data(), kRows, kRowLength);
    else plain::RowSums(x.data(), out.data(), kRows, kRowLength);
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["Mrows_per_s"] = kRows / t * 1e3;
  state.counters["plain_Mrows_per_s"] = kRows / ref * 1e3;
  state.counters["ratio_to_plain_O3"] = ref / t;  // above 1: the job is faster
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_AddFloatJob_x64_sse2(benchmark::State& s) { Broadcast(s, JobId::AddFloatJob, false, false); }
void BM_AddFloatJob_avx2(benchmark::State& s) { Broadcast(s, JobId::AddFloatJob, true, false); }
void BM_MulFloatJobRowBroadcast_x64_sse2(benchmark::State& s) { Broadcast(s, JobId::MulFloatJob, false, true); }
void BM_MulFloatJobRowBroadcast_avx2(benchmark::State& s) { Broadcast(s, JobId::MulFloatJob, true, true); }
void BM_SoftmaxJob_x64_sse2(benchmark::State& s) { Rows(s, JobId::SoftmaxJob, false); }
void BM_SoftmaxJob_avx2(benchmark::State& s) { Rows(s, JobId::SoftmaxJob, true); }
void BM_ReduceSumFloatJob_x64_sse2(benchmark::State& s) { Rows(s, JobId::ReduceSumFloatJob, false); }
void BM_ReduceSumFloatJob_avx2(benchmark::State& s) { Rows(s, JobId::ReduceSumFloatJob, true); }
BENCHMARK(BM_AddFloatJob_x64_sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFloatJob_avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulFloatJobRowBroadcast_x64_sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulFloatJobRowBroadcast_avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftmaxJob_x64_sse2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftmaxJob_avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReduceSumFloatJob_x64_sse2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReduceSumFloatJob_avx2)->Unit(benchmark::kMicrosecond);

}  // namespace
