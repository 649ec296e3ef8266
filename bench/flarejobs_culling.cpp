// InstanceCullingJob per variant on 1 and 8 workers, over 10^5 and 10^6 instances, against a
// straightforward scalar culling loop in the same run (the same plane, small-object fade and mesh
// LOD tests, one instance at a time on one thread), reported as instances/s and a ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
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

// Any variant other than 1 selects x64_sse2. The Range callback goes into a global slot the job
// needs, so this must run first.
JobFn CullingBody(int variant) {
  const flare::VariantTable& table = variant == 1 ? flare::avx2::kVariant : flare::x64_sse2::kVariant;
  void* bodies[flare::kJobCount];
  table.fillBodies(bodies);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&NextRange);
  return reinterpret_cast<JobFn>(bodies[static_cast<int>(JobId::InstanceCullingJob)]);
}

// A point is inside when x*px + y*py + z*pz + w >= 0, so {1, 0, 0, 40} keeps px >= -40.
struct Plane {
  float x, y, z, w;
};
// Four planes side by side, one per lane; ax, ay and az hold the absolute normals that the extents
// are multiplied by.
struct Packet {
  float nx[4], ny[4], nz[4], d[4], ax[4], ay[4], az[4];
};
// Centre and half sizes of an axis-aligned box.
struct Bounds {
  float cx, cy, cz, ex, ey, ez;
};
struct MeshParams {
  int32_t levelCount;
  float slope, bias;
};

// One view of six planes, instances scattered around it; no LOD groups; the small-object fade
// and mesh LODs on.
struct Scene {
  std::vector<Plane> planes;
  std::vector<Packet> packets;
  int32_t packetCount = 2;
  std::vector<int32_t> identity, zeros;
  std::vector<Bounds> bounds;
  std::vector<uint64_t> words;
  std::vector<int32_t> overrides;  // forced -1, offset 0
  uint8_t sharedFlags[2] = {0, 8 | 16};
  uint32_t lodRef = 0xFFFFFFFFu;
  MeshParams meshParams{4, 1.0f, 0.5f};
  int32_t layer = 0;
  void* groupItems = nullptr;
  std::vector<uint8_t> lastLod, lodFade, visibility, meshLod, crossFade;
  float camera[3] = {0, 0, -60};
  float meshLodFactor = 0.01f, lodFactor = 1.0f, minRelativeSize = 0.02f;

  explicit Scene(int32_t n) {
    // Together a box of 40 either way in x, 30 in y and 50 in z.
    planes = {{1, 0, 0, 40}, {-1, 0, 0, 40}, {0, 1, 0, 30}, {0, -1, 0, 30}, {0, 0, 1, 50}, {0, 0, -1, 50}};
    packets.resize(2);
    for (int q = 0; q < 2; ++q)
      for (int lane = 0; lane < 4; ++lane) {
        // Six planes have to fill eight lanes: in the second packet, lanes 2 and 3 give 6 and 7,
        // cut to 5. Testing the last plane again cannot change the result.
        const Plane& p = planes[std::min(4 * q + lane, 5)];
        Packet& k = packets[q];
        k.nx[lane] = p.x, k.ny[lane] = p.y, k.nz[lane] = p.z, k.d[lane] = p.w;
        k.ax[lane] = std::fabs(p.x), k.ay[lane] = std::fabs(p.y), k.az[lane] = std::fabs(p.z);
      }
    // The fixed seed gives every run the same instances. Centres reach 70 on each axis, beyond all
    // the planes, so some instances are culled.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> where(-70, 70), size(0.1f, 4);
    for (int32_t i = 0; i < n; ++i) {
      identity.push_back(i);
      bounds.push_back({where(rng), where(rng), where(rng), size(rng), size(rng), size(rng)});
    }
    zeros.assign(n, 0);
    // One word per 64 instances, rounded up: 100000 instances need 1563.
    words.assign((n + 63) / 64, 0);
    overrides.assign(2 * static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n; ++i) overrides[2 * i] = -1;
    lastLod.assign(n, 255), lodFade.assign(n, 255), visibility.assign(n, 0), meshLod.assign(n, 0), crossFade.assign(n, 0);
  }
  // Builds the job's record as raw bytes at fixed offsets. It stores addresses of this scene's
  // vectors and members, so the scene must outlive the record and must not be moved or have its
  // vectors resized.
  std::vector<uint8_t> Record() {
    std::vector<uint8_t> b(704, 0);
    auto put = [&](int at, auto v) { std::memcpy(b.data() + at, &v, sizeof v); };
    put(4, uint8_t{1});
    put(8, int32_t{0});
    // Copied directly because put takes its argument by value: an array would decay and its
    // address would be stored instead of the three floats. For sharedFlags below, the address is
    // what gets stored.
    std::memcpy(b.data() + 12, camera, 12);
    put(24, meshLodFactor), put(28, lodFactor), put(32, minRelativeSize);
    put(40, int32_t{0}), put(44, uint32_t{1});
    put(64, packets.data()), put(80, &packetCount), put(88, int32_t{1});
    put(168, identity.data()), put(184, identity.data()), put(200, zeros.data());
    put(248, bounds.data()), put(320, words.data()), put(384, overrides.data()), put(400, zeros.data());
    put(496, sharedFlags), put(512, &lodRef), put(528, &meshParams), put(544, &layer), put(576, &groupItems);
    put(592, lastLod.data()), put(616, lodFade.data());
    put(640, visibility.data()), put(656, meshLod.data()), put(672, crossFade.data());
    return b;
  }
};

// The straightforward loop: each plane in turn, then the fade and the mesh level.
void ScalarCulling(Scene& s) {
  const int32_t n = static_cast<int32_t>(s.bounds.size());
  for (int32_t i = 0; i < n; ++i) {
    const Bounds& b = s.bounds[i];
    bool in = true;
    // The box is out if even its corner furthest along the normal lies behind a plane. For {1, 0,
    // 0, 40} and cx = -42, ex = 3 gives 3 - 42 + 40 = 1 and passes, while ex = 1 gives -1 and
    // fails.
    for (const Plane& p : s.planes)
      if (std::fabs(p.x) * b.ex + std::fabs(p.y) * b.ey + std::fabs(p.z) * b.ez + p.x * b.cx + p.y * b.cy +
              p.z * b.cz + p.w <
          0)
        in = false;
    if (!in) {
      s.visibility[i] = 0;
      continue;
    }
    const float dx = b.cx - s.camera[0], dy = b.cy - s.camera[1], dz = b.cz - s.camera[2];
    const float d2 = dx * dx + dy * dy + dz * dz;
    const float dist = std::sqrt(d2 * s.lodFactor);
    const float size = 2 * std::max({b.ex, b.ey, b.ez});
    // The distance beyond which the instance is too small to draw: a size of 2 gives 2 / 0.02 =
    // 100.
    const float far = size / s.minRelativeSize;
    if (dist > far) {
      s.visibility[i] = 0;
      continue;
    }
    // The fade covers the last stretch before far. For size 2 that is from about 90.9 to 100: at
    // 95, t is 0.55 and fade 197; nearer than 90.9, t exceeds 1 and fade is 255; at 100 itself the
    // computed 127 is raised to 128.
    const float t = (far - dist) / std::max(0.0f, far - size / (1.1f * s.minRelativeSize));
    const int fade = t > 1 ? 255 : std::clamp(static_cast<int>((t + 1) * 127 + 0.5f), 128, 254);
    const float size2 = b.ex * b.ex + b.ey * b.ey + b.ez * b.ez;
    // Doubling the distance adds 1 to x. With half sizes of 1 and d2 = 4800 the quotient is 4, so
    // x = 1, z = 1.5 and the level is 1. The 1e-5 floor prevents division by zero, and a distance
    // of 0 gives minus infinity, which the next line clamps to level 0.
    const double x = std::log2(std::sqrt(static_cast<double>(d2 * s.meshLodFactor / (4 * std::max(size2, 1e-5f)))));
    const double z = std::min<double>(s.meshParams.levelCount - 1, std::max(0.0, s.meshParams.bias + s.meshParams.slope * x));
    // 3 while fading, 2 at full strength. Culled instances get 0 and keep whatever meshLod and
    // crossFade held before.
    s.visibility[i] = static_cast<uint8_t>(2 | (fade < 255));
    s.meshLod[i] = static_cast<uint8_t>(std::floor(std::max(z, 0.0)));
    s.crossFade[i] = static_cast<uint8_t>(fade);
  }
}

// Mean time of a run. No setup is needed, as the scalar loop only writes its outputs and runJob
// resets its own cursor.
double Nanoseconds(const std::function<void()>& run, int repetitions = 5) {
  double total = 0;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  return total / repetitions;
}

// Arguments: variant (0 x64_sse2, 1 avx2), workers, instances.
void BM_InstanceCulling(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  const int32_t n = static_cast<int32_t>(state.range(2));
  // Without this check the avx2 body would stop the program with an illegal instruction on an
  // older processor.
  if (variant == 1 && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
    state.SkipWithError("no avx2 here");
    return;
  }
  const JobFn job = CullingBody(variant);
  Scene scene(n);
  std::vector<uint8_t> record = scene.Record();
  WorkerPool pool(workers);
  SharedRanges ranges{};
  ranges.length = n;
  // 100000 instances make 98 chunks for the workers to share.
  ranges.chunk = 1024;
  auto runJob = [&] {
    ranges.cursor = 0;
    pool.Run([&](int w) { job(record.data(), nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), w); });
  };
  for (auto _ : state) runJob();
  const double jobNs = Nanoseconds(runJob);
  // The scalar loop runs on one thread for any worker count, so with 8 workers the ratio includes
  // the gain from parallelism.
  const double scalarNs = Nanoseconds([&] { ScalarCulling(scene); });
  state.counters["Minstances_per_s"] = n / jobNs * 1e3;
  state.counters["ratio_to_scalar_loop"] = scalarNs / jobNs;  // above 1: the job is faster
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InstanceCulling)
    ->ArgsProduct({{0, 1}, {1, 8}, {100000, 1000000}})
    ->ArgNames({"variant", "workers", "instances"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
