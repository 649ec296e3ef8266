// FlareJobs matrix product and convolution, per variant, on one thread and on every core, each
// against OpenBLAS in the same run: MatMulJob GFLOP/s for 256^3, 1024^3, 64 batched 64^3 products
// and 1x4096x4096 over cblas_sgemm's; a 3x3 64->64 convolution on 56x56 over im2col plus
// cblas_sgemm. OPENBLAS_CORETYPE is left as the machine sets it. The job runs on the job host's
// workers (ranges of one item, taken as the workers come, by a pool of persistent threads); fastest of runs taken in turn with the
// reference, so that both see the same load of the (shared) machine.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "bench/flarejobs_workers.h"
#include "host/JobHost.h"
#include "job_kernels/frame/State.h"

namespace {

using flare::JobId;

// Wall time of one call in nanoseconds, on the monotonic clock so that a system time change can't
// distort it. Work divided by this result comes out directly in units of 1e9 per second.
template <typename F>
double Nanoseconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}
// Calls each side once untimed, so that first-touch page faults and thread start-up stay out of
// the figures, then times them alternately and keeps each side's minimum. Returns {job,
// reference}; with runs at 0 both would stay at 1e300.
template <typename Job, typename Reference>
std::pair<double, double> FastestInTurn(int runs, Job&& job, Reference&& reference) {
  job();
  reference();
  double j = 1e300, r = 1e300;
  for (int i = 0; i < runs; ++i) {
    j = std::min(j, Nanoseconds(job));
    r = std::min(r, Nanoseconds(reference));
  }
  return {j, r};
}

bool HasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the pool size
// and the OpenBLAS thread count valid.
int AllCores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

// Fills the chosen variant's body table and the external slots a body calls through, so it must
// come before RunJob. The Range slot gets NextRange, which casts its argument back to
// SharedRanges; a body prepared here must therefore be given that type, as RunJob does.
host::JobEntryFn Body(JobId id, bool wide) {
  static void* bodies[2][flare::kJobCount];
  void** slots = bodies[wide ? 1 : 0];
  (wide ? flare::avx2::kVariant : flare::x64_sse2::kVariant).fillBodies(slots);
  flare::g_externalSlots[int(flare::External::Range)] = reinterpret_cast<void*>(&flarebench::NextRange);
  for (flare::External e : {flare::External::Malloc, flare::External::Free})
    flare::g_externalSlots[int(e)] = host::JobHost::ExternalFor(flare::kExternalNames[int(e)]);
  return reinterpret_cast<host::JobEntryFn>(slots[int(id)]);
}

// One item per range, taken as the workers come.
void RunJob(host::JobEntryFn body, void* record, int32_t items, int threads) {
  // Both pools are built on the first call and kept until exit, so thread creation isn't paid per
  // run. The threads argument only chooses between them: anything above 1 means all cores, while
  // the pool of 1 runs the body on the calling thread alone.
  static flarebench::WorkerPool pool(AllCores());
  static flarebench::WorkerPool single(1);
  // A fresh cursor at 0 for each run. It can live on the stack because Run returns only once every
  // worker has finished.
  flarebench::SharedRanges ranges{};
  ranges.length = items;
  ranges.chunk = 1;
  (threads > 1 ? pool : single).Run([&](int worker) {
    body(record, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), worker);
  });
}

struct Operand {
  int32_t shape[8], strides[8], rank, reserved;
};
// The layout must match what the job body reads, so fields can't be reordered or resized. The
// numbers in the unused fields are byte offsets: two 72-byte Operands put unused144 at 144.
struct MatMulRecord {
  Operand batchA, batchB;
  uint64_t unused144;
  const float* a;
  const float* b;
  float* c;
  int32_t m, n, k, lda, ldb, ldc;
  uint8_t transposeA, transposeB, accumulate, padding;
  int32_t unused204;
  int32_t tilesPerBatch, tileM, tileN, tileK;
  float* packA;
  float* packB;
  float* tileC;
};

// Deterministic values within [-scale, scale], so every variant and run multiplies the same data.
std::vector<float> Filled(size_t n, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(float(i) * 0.37f) * scale;
  return v;
}

// The player's tiles: row strips of 128 (of 16 on many threads, so that every worker gets items),
// column tiles of 256 (a C tile that stays in the second-level cache over the K panels), K panels
// of 256.
void MatMul(benchmark::State& state, bool wide, int32_t batch, int32_t m, int32_t n, int32_t k, bool allCores) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const int threads = allCores ? AllCores() : 1;
  // A process-wide setting, so each benchmark sets it again to give OpenBLAS the same thread count
  // as the job.
  openblas_set_num_threads(threads);
  const host::JobEntryFn body = Body(JobId::MatMulJob, wide);
  std::vector<float> a = Filled(size_t(batch) * m * k, 1.0f), b = Filled(size_t(batch) * k * n, 0.5f);
  std::vector<float> c(size_t(batch) * m * n), ref(c.size());
  MatMulRecord r{};
  r.a = a.data(), r.b = b.data(), r.c = c.data();
  r.m = m, r.n = n, r.k = k, r.lda = k, r.ldb = n, r.ldc = n;
  // One batch dimension with stride 1 on both sides: neither operand is broadcast, matching the
  // reference's walk over q.
  r.batchA.rank = r.batchB.rank = 1;
  r.batchA.shape[0] = r.batchB.shape[0] = batch;
  r.batchA.strides[0] = r.batchB.strides[0] = 1;
  r.tileK = 256;
  // Wide outputs are split by columns, since a single row offers nothing to share out by rows:
  // 1x4096x4096 gives 4096 / 256 = 16 items.
  if (n > m) {
    r.tileM = m < 64 ? m : 64;
    r.tileN = 256;
    r.tilesPerBatch = (n + r.tileN - 1) / r.tileN;
  } else {
    // For 1024^3 this makes 8 strips of 128 on one thread and 64 strips of 16 on many. The batched
    // 64^3 case gets one strip per product either way, so its 64 products are its 64 items.
    r.tileM = threads == 1 ? (m < 128 ? m : 128) : (batch == 1 ? 16 : 64);
    // Narrow outputs round up to a multiple of 8, so n = 60 would give 64.
    r.tileN = n < 256 ? (n + 7) / 8 * 8 : 256;
    r.tilesPerBatch = (m + r.tileM - 1) / r.tileM;
  }
  const int32_t items = batch * r.tilesPerBatch;
  auto job = [&] {
    RunJob(body, &r, items, threads);
    benchmark::DoNotOptimize(c.data());
  };
  // This loop feeds only the framework's own time column; the counters below come from the
  // separate runs in FastestInTurn.
  for (auto _ : state) job();
  const auto [t, blas] = FastestInTurn(allCores ? 20 : 6, job, [&] {
    // One sgemm per batch entry, so any OpenBLAS threading happens inside a product, whereas the
    // job spreads the batch itself over its workers.
    for (int32_t q = 0; q < batch; ++q)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data() + size_t(q) * m * k, k,
                  b.data() + size_t(q) * k * n, n, 0.0f, ref.data() + size_t(q) * m * n, n);
    benchmark::DoNotOptimize(ref.data());
  });
  // Two operations per multiply-add. Starting from 2.0 keeps the whole product in double, clear of
  // int32 overflow. Flops per nanosecond equal GFLOP/s: 256^3 is about 33.6 million flops, so 1 ms
  // would be 33.6.
  const double flops = 2.0 * batch * m * n * double(k);
  state.counters["GFLOP_per_s"] = flops / t;
  state.counters["openblas_GFLOP_per_s"] = flops / blas;
  // The flop count cancels, leaving a ratio of times; above 1 the job is faster.
  state.counters["ratio_to_openblas"] = blas / t;
}

// Bound to the body's layout like MatMulRecord: unused40 and unused160 sit at those byte offsets.
struct ConvRecord {
  const float* x;
  const float* w;
  const float* bias;
  float* y;
  uint8_t hasBias, padding[3];
  int32_t tilesPerGroup, unused40;
  int32_t groups, cg, kg, spatialRank, inSpatialSize, kernelSpatialSize, outSpatialSize;
  int32_t inShape[3], kernelShape[3], outShape[3], strides[3], padsBegin[3], padsEnd[3], dilations[3];
  float minValue;
  uint64_t unused160;
  float* panelColumns;
  float* panelAccum;
};

void Conv(benchmark::State& state, bool wide, bool allCores) {
  if (wide && !HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  constexpr int32_t C = 64, K = 64, H = 56, W = 56, S = H * W, Kdim = C * 9;
  const int threads = allCores ? AllCores() : 1;
  openblas_set_num_threads(threads);
  const host::JobEntryFn body = Body(JobId::ConvJob, wide);
  std::vector<float> x = Filled(size_t(C) * S, 1.0f), w = Filled(size_t(K) * Kdim, 0.1f), bias = Filled(K, 1.0f);
  std::vector<float> y(size_t(K) * S), ref(y.size()), columns(size_t(Kdim) * S);
  ConvRecord r{};
  r.x = x.data(), r.w = w.data(), r.bias = bias.data(), r.y = y.data(), r.hasBias = 1;
  r.groups = 1, r.cg = C, r.kg = K, r.spatialRank = 2;
  r.inSpatialSize = S, r.kernelSpatialSize = 9, r.outSpatialSize = S;
  r.inShape[0] = H, r.inShape[1] = W, r.kernelShape[0] = r.kernelShape[1] = 3, r.outShape[0] = H, r.outShape[1] = W;
  r.strides[0] = r.strides[1] = 1, r.padsBegin[0] = r.padsBegin[1] = 1, r.dilations[0] = r.dilations[1] = 1;
  // The lowest finite float: as a lower bound it alters no finite result, in keeping with a
  // reference that doesn't clamp.
  r.minValue = -3.4028235e38f;
  // Rounded up so the remainder gets an item: 3136 positions make 26 full tiles of 120 and one of
  // 16, 27 in all.
  r.tilesPerGroup = (S + 119) / 120;
  auto job = [&] {
    RunJob(body, &r, r.tilesPerGroup, threads);
    benchmark::DoNotOptimize(y.data());
  };
  // The reference: the whole im2col matrix, one sgemm, then the bias.
  auto reference = [&] {
    // The columns are rebuilt on every call, so their cost counts in the reference's time.
    for (int32_t t = 0; t < Kdim; ++t) {
      // Row t unpacks to channel, kernel row and kernel column: t = 14 gives c = 1, ky = 1, kx =
      // 2. This order must match the weight layout, K rows of C * 9.
      const int32_t c = t / 9, ky = t % 9 / 3, kx = t % 3;
      float* row = columns.data() + size_t(t) * S;
      for (int32_t oy = 0; oy < H; ++oy) {
        const int32_t iy = oy + ky - 1;
        for (int32_t ox = 0; ox < W; ++ox) {
          const int32_t ix = ox + kx - 1;
          // Positions in the one-pixel border read as zero, and the test also keeps x from being
          // indexed out of range.
          row[oy * W + ox] = (iy >= 0 && iy < H && ix >= 0 && ix < W) ? x[size_t(c) * S + iy * W + ix] : 0.0f;
        }
      }
    }
    // Multiplies 64x576 by 576x3136. Beta 0 overwrites ref, so the bias added below doesn't pile
    // up from run to run.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, K, S, Kdim, 1.0f, w.data(), Kdim, columns.data(), S, 0.0f,
                ref.data(), S);
    for (int32_t k = 0; k < K; ++k)
      for (int32_t p = 0; p < S; ++p) ref[size_t(k) * S + p] += bias[k];
    benchmark::DoNotOptimize(ref.data());
  };
  for (auto _ : state) job();
  const auto [t, blas] = FastestInTurn(allCores ? 20 : 8, job, reference);
  // Counts the multiply-adds only, about 231 million flops; the bias and the im2col copying are
  // timed but not counted.
  const double flops = 2.0 * K * S * double(Kdim);
  state.counters["GFLOP_per_s"] = flops / t;
  state.counters["im2col_openblas_GFLOP_per_s"] = flops / blas;
  state.counters["ratio_to_im2col_openblas"] = blas / t;
}

// Defines and registers four benchmarks per size: each variant on one thread and on all cores.
// Iterations(2) bounds the framework loop only, not the runs behind the counters.
#define FLARE_MATMUL_BENCH(name, batch, m, n, k)                                                              \
  void BM_MatMul_##name##_x64_sse2_1T(benchmark::State& s) { MatMul(s, false, batch, m, n, k, false); }     \
  void BM_MatMul_##name##_avx2_1T(benchmark::State& s) { MatMul(s, true, batch, m, n, k, false); }          \
  void BM_MatMul_##name##_x64_sse2_all(benchmark::State& s) { MatMul(s, false, batch, m, n, k, true); }     \
  void BM_MatMul_##name##_avx2_all(benchmark::State& s) { MatMul(s, true, batch, m, n, k, true); }          \
  BENCHMARK(BM_MatMul_##name##_x64_sse2_1T)->Unit(benchmark::kMillisecond)->Iterations(2);                  \
  BENCHMARK(BM_MatMul_##name##_avx2_1T)->Unit(benchmark::kMillisecond)->Iterations(2);                      \
  BENCHMARK(BM_MatMul_##name##_x64_sse2_all)->Unit(benchmark::kMillisecond)->Iterations(2);                 \
  BENCHMARK(BM_MatMul_##name##_avx2_all)->Unit(benchmark::kMillisecond)->Iterations(2);

// Arguments are batch, m, n, k, so 64x64cubed below is 64 products of 64^3.
FLARE_MATMUL_BENCH(256cubed, 1, 256, 256, 256)
FLARE_MATMUL_BENCH(1024cubed, 1, 1024, 1024, 1024)
FLARE_MATMUL_BENCH(64x64cubed, 64, 64, 64, 64)
FLARE_MATMUL_BENCH(1x4096x4096, 1, 1, 4096, 4096)

void BM_Conv3x3_64_56_x64_sse2_1T(benchmark::State& s) { Conv(s, false, false); }
void BM_Conv3x3_64_56_avx2_1T(benchmark::State& s) { Conv(s, true, false); }
void BM_Conv3x3_64_56_x64_sse2_all(benchmark::State& s) { Conv(s, false, true); }
// On a single-core machine the all-core forms fall back to the one-worker pool and repeat the 1T
// setup with more timed runs.
void BM_Conv3x3_64_56_avx2_all(benchmark::State& s) { Conv(s, true, true); }
BENCHMARK(BM_Conv3x3_64_56_x64_sse2_1T)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Conv3x3_64_56_avx2_1T)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Conv3x3_64_56_x64_sse2_all)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Conv3x3_64_56_avx2_all)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
