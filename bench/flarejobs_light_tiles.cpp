// Light tiling with 1 and 8 workers: LightTileRangesJob + LightTileBitsJob + LightZBinJob for 1,000
// and 4,000 point and spot lights on a 120 x 68 tile grid and 1,024 depth bins, against a naive
// per-tile loop on the same workers (every tile tests every light's sphere against the tile's four
// side planes; every bin tests every light's depth range). Reported as a ratio: above 1 the jobs
// are faster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/flarejobs_workers.h"
#include "job_kernels/frame/State.h"

namespace {

using flare::JobId;
using flarebench::NextRange;
using flarebench::SharedRanges;
using flarebench::WorkerPool;
using flarebench::JobFn;

// Each light gets one word per tile row plus one extra, 69 here, so the buffer shared by the range
// and bits jobs is strided by this value.
constexpr int kCols = 120, kRows = 68, kBins = 1024, kWordsPerItem = 1 + kRows;
// The vertical tangent is scaled by 68/120, about 0.567, so a tile spans the same tangent step,
// 1/60, in both directions.
constexpr float kNear = 0.3f, kTanHalfX = 1.0f, kTanHalfY = kTanHalfX * kRows / kCols;

// std::aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
// bytes become 128 + 64 = 192, and a request for 0 still gets 64. The requested alignment is not
// read; blocks are aligned to 64 bytes.
void* ScratchMalloc(int64_t size, int32_t alignment, int32_t, int32_t, int32_t) {
  return std::aligned_alloc(64, static_cast<size_t>((size + 63) / 64 * 64 + 64));
}
void ScratchFree(void* p, int32_t) { std::free(p); }

const flare::VariantTable& Variant() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? flare::avx2::kVariant
                                                                          : flare::x64_sse2::kVariant;
}
// Besides looking up the body, this installs the range, malloc and free callbacks in the global
// external slots, so it has to run before the returned body is called.
JobFn BodyOf(JobId id) {
  void* bodies[flare::kJobCount];
  Variant().fillBodies(bodies);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&NextRange);
  flare::g_externalSlots[static_cast<int>(flare::External::MallocTracked)] = reinterpret_cast<void*>(&ScratchMalloc);
  flare::g_externalSlots[static_cast<int>(flare::External::FreeTracked)] = reinterpret_cast<void*>(&ScratchFree);
  return reinterpret_cast<JobFn>(bodies[static_cast<int>(id)]);
}

// Returns the mean of the repetitions, not the fastest, with no warm-up run of its own.
double Nanoseconds(const std::function<void()>& run, int repetitions = 5) {
  double total = 0;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  return total / repetitions;
}

// A job record filled by byte offset. The argument's type decides how many bytes Set writes, so an
// int where the job reads a float, or a wider type than the field, corrupts the record. Offsets
// are not checked against the 320 bytes; whatever is not set stays zero.
struct Bytes {
  alignas(8) uint8_t b[320] = {};
  template <typename T>
  Bytes& Set(int offset, T v) {
    std::memcpy(b + offset, &v, sizeof v);
    return *this;
  }
};

struct Scene {
  int lights;
  std::vector<uint8_t> records;
  std::vector<float> depth;          // per light (min, max)
  std::vector<float> centre, radius;  // view space, for the naive loop
  int maskWords;
  // The mask length rounds up to whole 32-bit words: 1,000 lights take 32 words and 4,000 take
  // 125. The fixed seed gives the same lights for every worker count.
  explicit Scene(int n) : lights(n), records(128 * n), depth(2 * n), centre(3 * n), radius(n), maskWords((n + 31) / 32) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1), u01(0, 1);
    for (int i = 0; i < n; ++i) {
      uint8_t* r = records.data() + 128 * i;
      const int32_t kind = i % 3 == 0 ? 0 : 2;
      const float d = 1 + 60 * u01(rng);
      // View space looks down -z, and scaling x and y by the depth keeps each centre inside the
      // view's side planes.
      const float pos[3] = {u(rng) * d * kTanHalfX, u(rng) * d * kTanHalfY, -d};
      float dir[3] = {u(rng), u(rng), u(rng)};
      const float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      for (float& c : dir) c /= len;
      const float range = 0.5f + 3 * u01(rng), angle = 30 + 60 * u01(rng);
      std::memcpy(r, &kind, 4);
      std::memcpy(r + 68, dir, 12);
      std::memcpy(r + 84, pos, 12);
      std::memcpy(r + 100, &range, 4);
      std::memcpy(r + 104, &angle, 4);
      std::memcpy(&centre[3 * i], pos, 12);
      radius[i] = range;
      // A light at depth 1 with range 3 would begin behind the eye, so its near end is clamped to
      // 0.
      depth[2 * i] = std::max(d - range, 0.0f);
      depth[2 * i + 1] = d + range;
    }
  }
};

// Every pass starts from a fresh cursor that all workers draw from. The ranges live on this stack
// frame, so pool.Run must not return while a worker is still using them.
void RunJob(WorkerPool& pool, JobFn job, void* record, int32_t length, int32_t chunk) {
  SharedRanges ranges{};
  ranges.cursor = 0;
  ranges.length = length;
  ranges.chunk = chunk;
  pool.Run([&](int w) { job(record, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), w); });
}

void BM_LightTiling(benchmark::State& state) {
  const int lights = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  Scene s(lights);
  WorkerPool pool(workers);
  const JobFn ranges = BodyOf(JobId::LightTileRangesJob), bits = BodyOf(JobId::LightTileBitsJob),
              zbins = BodyOf(JobId::LightZBinJob);
  std::vector<uint32_t> words(static_cast<size_t>(lights) * kWordsPerItem);
  std::vector<uint32_t> masks(static_cast<size_t>(kCols) * kRows * s.maskWords);
  // Each bin holds two leading words and then its light mask, which is why the naive loop writes
  // from word 2 on.
  std::vector<uint32_t> bins(static_cast<size_t>(kBins) * (s.maskWords + 2));
  // 1,024 bins over 64 units of depth make 16 bins per unit.
  const float scale = kBins / 64.0f;

  Bytes tr;
  float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  tr.Set(0, s.records.data()).Set(8, lights).Set(16, static_cast<void*>(nullptr)).Set(40, words.data());
  tr.Set(56, lights).Set(60, kWordsPerItem);
  std::memcpy(tr.b + 64, view, 64);
  std::memcpy(tr.b + 128, view, 64);
  tr.Set(192, float(kCols)).Set(196, float(kRows)).Set(200, 1.0f / kCols).Set(204, 1.0f / kRows);
  tr.Set(208, -kTanHalfY).Set(212, -kTanHalfY).Set(216, kTanHalfY).Set(220, kTanHalfY);
  const float sb[4] = {0.5f / kTanHalfX, 0.5f / kTanHalfY, 0.5f, 0.5f};
  std::memcpy(tr.b + 224, sb, 16);
  std::memcpy(tr.b + 240, sb, 16);
  tr.Set<int32_t>(256, kCols).Set<int32_t>(260, kRows).Set(264, kNear).Set<uint8_t>(268, 0);
  Bytes tb;
  tb.Set(0, words.data()).Set(16, masks.data()).Set(32, kWordsPerItem).Set(36, lights).Set(40, s.maskWords);
  tb.Set(44, kCols).Set(48, kRows);
  Bytes zb;
  zb.Set(0, bins.data()).Set(16, s.depth.data()).Set(32, scale).Set(36, 0.0f).Set(40, kBins).Set(44, s.maskWords);
  // The bins are handed out in blocks of 128, so this pass has 8 work items and cannot occupy more
  // than 8 workers.
  zb.Set(48, lights).Set(52, 0).Set(56, (kBins + 127) / 128).Set(60, 1).Set<uint8_t>(64, 1);

  // Clearing the outputs is part of the timed work here and in the naive loop alike. The ranges
  // pass comes before the bits pass because both records point at the same words buffer.
  auto runJobs = [&] {
    std::fill(masks.begin(), masks.end(), 0);
    std::fill(bins.begin(), bins.end(), 0);
    RunJob(pool, ranges, tr.b, lights, 16);
    RunJob(pool, bits, tb.b, kRows, 1);
    RunJob(pool, zbins, zb.b, (kBins + 127) / 128, 1);
  };
  for (auto _ : state) runJobs();

  // The naive loop: every tile tests every light's sphere against its four side planes (through
  // the eye), every bin every light's depth range; tiles and bins are shared out row by row.
  std::vector<uint32_t> naiveMasks(masks.size()), naiveBins(bins.size());
  auto naive = [&] {
    std::fill(naiveMasks.begin(), naiveMasks.end(), 0);
    std::fill(naiveBins.begin(), naiveBins.end(), 0);
    std::atomic<int> nextRow{0};
    pool.Run([&](int) {
      // One counter deals out both kinds of work: 0 to 67 are tile rows, 68 to 83 are blocks of 64
      // bins. A row or block goes to one worker, so the plain |= below never shares a word with
      // another thread.
      for (int y; (y = nextRow.fetch_add(1)) < kRows + kBins / 64;) {
        if (y >= kRows) {
          // Both ends are inclusive: a light spanning depth 2 to 3 scales to 32 to 48 and marks
          // bins 31 to 48. Depths past the last bin simply match nothing further.
          for (int b = (y - kRows) * 64; b < (y - kRows + 1) * 64; ++b)
            for (int j = 0; j < lights; ++j)
              if (s.depth[2 * j] * scale <= b + 1 && b <= s.depth[2 * j + 1] * scale)
                naiveBins[b * (s.maskWords + 2) + 2 + j / 32] |= 1u << (j % 32);
          continue;
        }
        const float y0 = (2.0f * y / kRows - 1) * kTanHalfY, y1 = (2.0f * (y + 1) / kRows - 1) * kTanHalfY;
        for (int x = 0; x < kCols; ++x) {
          const float x0 = (2.0f * x / kCols - 1) * kTanHalfX, x1 = (2.0f * (x + 1) / kCols - 1) * kTanHalfX;
          // Inward normals of the planes x = x0 d, x = x1 d, y = y0 d, y = y1 d (d = -z).
          const float planes[4][2] = {{1, x0}, {-1, -x1}, {1, y0}, {-1, -y1}};
          const float n[4] = {std::sqrt(1 + x0 * x0), std::sqrt(1 + x1 * x1), std::sqrt(1 + y0 * y0), std::sqrt(1 + y1 * y1)};
          // Tiles are stored row by row, maskWords apart; light 37 is bit 5 of a tile's word 1.
          uint32_t* tile = naiveMasks.data() + (static_cast<size_t>(y) * kCols + x) * s.maskWords;
          for (int j = 0; j < lights; ++j) {
            const float* c = &s.centre[3 * j];
            const float d = -c[2];
            bool in = d + s.radius[j] >= kNear;
            for (int p = 0; p < 4 && in; ++p) {
              const float coord = p < 2 ? c[0] : c[1];
              in = (planes[p][0] * coord + planes[p][1] * d) / n[p] >= -s.radius[j];
            }
            if (in) tile[j / 32] |= 1u << (j % 32);
          }
        }
      }
    });
  };
  // The timing loop above has already run the jobs, so their buffers are warm. The shares below
  // repeat single passes without the clearing, so they need not add up to job_ms.
  const double jobNs = Nanoseconds(runJobs);
  // Each job's share.
  state.counters["ranges_ms"] = 1e-6 * Nanoseconds([&] { RunJob(pool, ranges, tr.b, lights, 16); });
  state.counters["bits_ms"] = 1e-6 * Nanoseconds([&] { RunJob(pool, bits, tb.b, kRows, 1); });
  state.counters["zbin_ms"] = 1e-6 * Nanoseconds([&] { RunJob(pool, zbins, zb.b, (kBins + 127) / 128, 1); });
  const double naiveNs = Nanoseconds(naive);
  state.counters["ratio_to_naive_loop"] = naiveNs / jobNs;
  state.counters["job_ms"] = jobNs * 1e-6;
  state.counters["naive_ms"] = naiveNs * 1e-6;
}
// Wall time is used because much of the work happens on pool threads, which the calling thread's
// CPU time would miss.
BENCHMARK(BM_LightTiling)
    ->ArgsProduct({{1000, 4000}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
