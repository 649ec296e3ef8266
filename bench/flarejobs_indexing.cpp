// FlareJobs pooling and gather, per variant, against memcpy of the bytes they move in the same run:
// MaxPool2DJob with 2 x 2 windows at stride 2 over 64 MiB of planes (reads the input, writes a
// quarter of it), and GatherJob of 1M rows of 16 float32 from a 4096-row table (random indices;
// writes 64 MiB). The ratio is the job's bandwidth over memcpy's (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/flarejobs_direct_call.h"

namespace {
using flare::JobId;
using namespace flarebench;

struct Pool2DRecord {
  const float* input;
  float* output;
  int32_t inHeight, inWidth, outHeight, outWidth, kernelHeight, kernelWidth, strideHeight, strideWidth, padTop,
      padLeft;
};
struct GatherRecord {
  const void* data;
  const int32_t* indices;
  void* out;
  int32_t axisLength, inner, indexCount;
};

void Report(benchmark::State& state, double jobBytes, double jobNs, double copyBytes, double copyNs) {
  state.counters["GB_per_s"] = jobBytes / jobNs;
  state.counters["memcpy_GB_per_s"] = copyBytes / copyNs;
  state.counters["ratio_to_memcpy"] = (jobBytes / jobNs) / (copyBytes / copyNs);
}

void MaxPool(benchmark::State& state, bool wide) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  flare::form::Entry* body = Body(JobId::MaxPool2DJob, wide);
  const int32_t planes = 64, side = 512;  // 64 MiB of input
  const size_t inElements = size_t(planes) * side * side, outElements = inElements / 4;
  std::vector<float> in(inElements + 256), out(inElements + 256);
  for (size_t i = 0; i < inElements; ++i) in[i] = float(int(i * 2654435761u) >> 8) * 1e-6f;
  Pool2DRecord r{in.data(), out.data() + 256, side, side, side / 2, side / 2, 2, 2, 2, 2, 0, 0};
  auto job = [&] {
    Call(body, &r, int32_t(outElements));
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) job();
  // memcpy reads and writes the input's bytes; the job reads them and writes a quarter.
  const auto [t, copy] = FastestInTurn(10, job, [&] {
    std::memcpy(out.data() + 256, in.data(), inElements * 4);
    benchmark::DoNotOptimize(out.data());
  });
  Report(state, double(inElements + outElements) * 4, t, double(inElements) * 8, copy);
}

void Gather(benchmark::State& state, bool wide) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  flare::form::Entry* body = Body(JobId::GatherJob, wide);
  const int32_t rows = 1 << 20, inner = 16, tableRows = 4096;
  std::vector<float> table(size_t(tableRows) * inner), out(size_t(rows) * inner), source(out.size());
  for (size_t i = 0; i < table.size(); ++i) table[i] = float(i);
  std::vector<int32_t> indices(rows);
  std::mt19937 rng(1);
  for (int32_t& i : indices) i = int32_t(rng() % tableRows) - (rng() & 1 ? tableRows : 0);  // some negative
  GatherRecord r{table.data(), indices.data(), out.data(), tableRows, inner, rows};
  auto job = [&] {
    Call(body, &r, rows * inner);
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) job();
  // Bytes moved: every row read from the table and written, as a copy of the output would move them.
  const auto [t, copy] = FastestInTurn(10, job, [&] {
    std::memcpy(out.data(), source.data(), out.size() * 4);
    benchmark::DoNotOptimize(out.data());
  });
  Report(state, double(out.size()) * 4 * 2, t, double(out.size()) * 4 * 2, copy);
}

void BM_MaxPool2DJob2x2_x64_sse2(benchmark::State& s) { MaxPool(s, false); }
void BM_MaxPool2DJob2x2_avx2(benchmark::State& s) { MaxPool(s, true); }
void BM_GatherJob1MRows_x64_sse2(benchmark::State& s) { Gather(s, false); }
void BM_GatherJob1MRows_avx2(benchmark::State& s) { Gather(s, true); }
BENCHMARK(BM_MaxPool2DJob2x2_x64_sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxPool2DJob2x2_avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherJob1MRows_x64_sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherJob1MRows_avx2)->Unit(benchmark::kMillisecond);

}  // namespace
