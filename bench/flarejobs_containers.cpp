// FlareJobs containers and sorts with 1, 2, 4 and 8 workers, each measured against outside
// references in the same run and reported as ratios:
// - AddToHashMapJob (ConcurrentHashMapAdd) against a mutex-guarded std::unordered_map and TBB's
//   concurrent_hash_map, for the same keys on the same workers;
// - the four radix sort jobs over 10^6 keys (four passes) against std::sort and TBB's
//   parallel_sort on as many threads.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/flarejobs_workers.h"
#include "job_kernels/frame/State.h"

namespace {

using flare::JobId;
using flarebench::NextRange;
using flarebench::SharedRanges;
using flarebench::WorkerPool;
using flarebench::JobFn;

// Stays 8 even when the pool has fewer workers, matching the eight lines of Map::Record and the
// largest worker count registered below.
int32_t ThreadIndexCount() { return 8; }

// The avx2 table is taken only if the processor has both AVX2 and FMA.
const flare::VariantTable& Variant() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? flare::avx2::kVariant
                                                                          : flare::x64_sse2::kVariant;
}
// Besides looking up the body, this installs the two callbacks in the global external slots, so it
// has to run before the job does. Repeated calls store the same pointers again.
JobFn BodyOf(JobId id) {
  void* bodies[flare::kJobCount];
  Variant().fillBodies(bodies);
  flare::g_externalSlots[static_cast<int>(flare::External::Range)] = reinterpret_cast<void*>(&NextRange);
  flare::g_externalSlots[static_cast<int>(flare::External::ThreadCount)] = reinterpret_cast<void*>(&ThreadIndexCount);
  return reinterpret_cast<JobFn>(bodies[static_cast<int>(id)]);
}

// Nanoseconds of run() per repetition, setup() excluded.
double Nanoseconds(const std::function<void()>& setup, const std::function<void()>& run, int repetitions = 5) {
  // The result is the mean, not the fastest run. setup() runs before every repetition because the
  // measured work uses up its input: a map gets filled, keys get sorted.
  double total = 0;
  for (int i = 0; i < repetitions; ++i) {
    setup();
    const auto start = std::chrono::steady_clock::now();
    run();
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  return total / repetitions;
}

// ---------------------------------------------------------------- hash map adds

constexpr int32_t kAdds = 1 << 18;
// The job and both reference maps take 256 adds at a time, so 2^18 adds make 1024 chunks on every
// side.
constexpr int32_t kAddChunk = 256;

// The vectors own the storage and record holds raw pointers into them. Resizing a vector, or
// copying a Map, would leave record pointing at the wrong memory.
struct Map {
  struct Record {
    int32_t *values, *keys, *next, *buckets;
    int32_t capacity, bucketMask, allocatedCount;
    uint8_t unused[20];
    // Each line is 4 + 60 = 64 bytes, and the fields before the array also add up to 64 (32 of
    // pointers, 12 of counts, 20 unused), so the heads lie 64 bytes apart.
    struct Line {
      int32_t head;
      uint8_t rest[60];
    } lines[8];
  } record{};
  std::vector<int32_t> values, keys, next, buckets;
  Map(int32_t capacity, int32_t bucketCount)
      : values(capacity), keys(capacity), next(capacity), buckets(bucketCount) {
    record.values = values.data();
    record.keys = keys.data();
    record.next = next.data();
    record.buckets = buckets.data();
    record.capacity = capacity;
    // A mask only works for a power of two: 131072 buckets give the mask 131071.
    record.bucketMask = bucketCount - 1;
  }
  // Sets every link, bucket and line head to -1 and the count to 0. Keys and values keep their old
  // contents, since no link leads to them any more. Must run before each filling, or the adds
  // would meet the entries of the previous one.
  void Clear() {
    std::fill(next.begin(), next.end(), -1);
    std::fill(buckets.begin(), buckets.end(), -1);
    record.allocatedCount = 0;
    for (auto& line : record.lines) line.head = -1;
  }
};

// The unread fields only hold places, putting values at byte 16, map at 32 and threadIndex at 40.
struct AddRecord {
  const int32_t* keys;
  uint64_t unread;
  const int32_t* values;
  uint64_t unread2;
  void* map;
  int32_t threadIndex, unread3;
};

void BM_ConcurrentHashMapAdd(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  std::vector<int32_t> keys(kAdds), values(kAdds);
  std::mt19937 random(1);
  for (int32_t i = 0; i < kAdds; ++i) {
    keys[i] = static_cast<int32_t>(random() % kAdds);  // about 63% distinct
    values[i] = i;
  }
  const JobFn job = BodyOf(JobId::AddToHashMapJob);
  WorkerPool pool(workers);
  // Room for all 262144 adds even if no key repeated, plus 128 spare entries. The bucket count,
  // 131072, is a power of two as bucketMask needs.
  Map map(kAdds + 8 * 16, kAdds / 2);
  SharedRanges ranges{};
  auto runJob = [&] {
    // All workers draw from this one cursor, so it goes back to the start before they do.
    ranges.cursor = 0;
    ranges.length = kAdds;
    ranges.chunk = kAddChunk;
    pool.Run([&](int w) {
      // Every worker gets its own record because threadIndex differs; the arrays and the map
      // behind the pointers are shared.
      AddRecord record{keys.data(), 0, values.data(), 0, &map.record, w, 0};
      job(&record, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), w);
    });
  };
  for (auto _ : state) {
    state.PauseTiming();
    map.Clear();
    state.ResumeTiming();
    runJob();
  }

  // The same adds through the references, taking the same chunks.
  std::atomic<int32_t> cursor{0};
  // fetch_add returns the old cursor, so no two workers get the same chunk. The cursor ends beyond
  // kAdds, as each worker's last claim fails, so every setup below has to reset it to 0.
  auto chunks = [&](const std::function<void(int32_t)>& add) {
    for (int32_t b; (b = cursor.fetch_add(kAddChunk)) < kAdds;)
      for (int32_t i = b; i < std::min(b + kAddChunk, kAdds); ++i) add(i);
  };
  const double jobNs = Nanoseconds([&] { map.Clear(); }, runJob);
  std::unordered_map<int32_t, int32_t> locked;
  std::mutex lock;
  const double mutexNs = Nanoseconds(
      [&] {
        locked.clear();
        // Reserving here keeps rehashing out of the timed part, where it would happen under the
        // lock.
        locked.reserve(kAdds);
        cursor = 0;
      },
      [&] {
        pool.Run([&](int) {
          chunks([&](int32_t i) {
            std::lock_guard<std::mutex> hold(lock);
            // For a repeated key try_emplace keeps the first value, as insert does on the TBB map.
            locked.try_emplace(keys[i], values[i]);
          });
        });
      });
  using TbbMap = tbb::concurrent_hash_map<int32_t, int32_t>;
  std::unique_ptr<TbbMap> tbbMap;
  const double tbbNs = Nanoseconds(
      [&] {
        // A fresh map per repetition; the old one is also destroyed here, outside the timing.
        tbbMap = std::make_unique<TbbMap>(kAdds);
        cursor = 0;
      },
      [&] { pool.Run([&](int) { chunks([&](int32_t i) { tbbMap->insert({keys[i], values[i]}); }); }); });
  // Adds per nanosecond times 1000 are millions per second: 262144 adds in 1 ms give about 262.
  state.counters["Madds_per_s"] = kAdds / jobNs * 1e3;
  state.counters["ratio_to_mutex_map"] = mutexNs / jobNs;  // above 1: the job is faster
  state.counters["ratio_to_tbb"] = tbbNs / jobNs;
  state.SetItemsProcessed(state.iterations() * kAdds);
}
// The adds run on pool threads, so real time is used rather than the CPU time of the calling
// thread.
BENCHMARK(BM_ConcurrentHashMapAdd)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- radix sort

constexpr int32_t kSortKeys = 1000000;
// One million keys make 62 chunks: 61 full ones and a last one of 576 keys.
constexpr int32_t kChunkSize = 1 << 14;

struct RadixJobs {
  JobFn histogram = BodyOf(JobId::RadixSortHistogramJob);
  JobFn prefixSum = BodyOf(JobId::RadixSortPrefixSumJob);
  JobFn blockOffset = BodyOf(JobId::RadixSortBlockOffsetJob);
  JobFn scatter = BodyOf(JobId::RadixSortScatterJob);
};

// A job record addressed by byte offset. Set copies exactly sizeof(T) bytes, so the argument's
// type matters: an int32_t fills 4 bytes, a pointer 8.
struct Bytes {
  alignas(8) uint8_t b[96] = {};
  template <typename T>
  Bytes& Set(int offset, T v) {
    std::memcpy(b + offset, &v, sizeof v);
    return *this;
  }
};

// The four passes as the player chains them, each job over its indices on the pool's workers.
void RadixSort(const RadixJobs& jobs, WorkerPool& pool, std::vector<int32_t>& keys, std::vector<int32_t>& other,
               std::vector<int32_t>& histogram, std::vector<int32_t>& offsets) {
  const int32_t count = static_cast<int32_t>(keys.size());
  const int32_t chunks = (count + kChunkSize - 1) / kChunkSize;
  // The records carry the addresses of these locals, and the workers also use the local ranges in
  // run, so pool.Run has to wait for every worker before it returns.
  int32_t totals[16];
  int32_t finish = 0;
  auto run = [&](JobFn job, Bytes& record, int32_t length) {
    SharedRanges ranges{};
    ranges.cursor = 0;
    ranges.length = length;
    // An index stands for a whole block of work here, so workers take them one by one. Unlike in
    // the map adds, they share one record.
    ranges.chunk = 1;
    pool.Run([&](int w) {
      job(record.b, nullptr, nullptr, reinterpret_cast<flare::WorkStealingRanges*>(&ranges), w);
    });
  };
  // The arrays swap roles after each pass. With four passes the last one writes into keys, where
  // the caller looks; an odd number would leave the result in other.
  for (int32_t pass = 0; pass < 4; ++pass) {
    int32_t* in = pass % 2 == 0 ? keys.data() : other.data();
    int32_t* out = pass % 2 == 0 ? other.data() : keys.data();
    Bytes h, p, b, s;
    h.Set(0, pass).Set(8, kChunkSize).Set(16, in).Set(24, count).Set(32, histogram.data());
    p.Set(0, pass).Set(4, chunks).Set(24, &finish).Set(40, &totals[0]).Set(56, histogram.data()).Set(72, offsets.data());
    b.Set(0, chunks).Set(8, &totals[0]).Set(24, offsets.data());
    s.Set(0, pass).Set(4, kChunkSize).Set(8, in).Set(16, count).Set(24, offsets.data()).Set(40, out);
    // The order is fixed by the data: the histogram feeds the prefix sum, its totals and offsets
    // go to the block offset job, and scatter places keys by the finished offsets. The middle two
    // run over 16 indices, one per entry of totals.
    run(jobs.histogram, h, chunks);
    run(jobs.prefixSum, p, 16);
    run(jobs.blockOffset, b, 16);
    run(jobs.scatter, s, chunks);
  }
}

void BM_RadixSort(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  std::vector<int32_t> input(kSortKeys);
  std::mt19937 random(2);
  for (int32_t& x : input) x = static_cast<int32_t>(random());
  const RadixJobs jobs;
  const int32_t chunks = (kSortKeys + kChunkSize - 1) / kChunkSize;
  // 256 counters for each of the 62 chunks, 15872 in all.
  std::vector<int32_t> keys, other(kSortKeys), histogram(256 * chunks, 0), offsets(256 * chunks);
  WorkerPool pool(workers);
  auto runJob = [&] { RadixSort(jobs, pool, keys, other, histogram, offsets); };
  for (auto _ : state) {
    state.PauseTiming();
    keys = input;
    state.ResumeTiming();
    runJob();
  }
  // Checks the result of the loop's last run, before the timings below overwrite keys.
  if (!std::is_sorted(keys.begin(), keys.end())) state.SkipWithError("the radix passes did not sort");

  const double jobNs = Nanoseconds([&] { keys = input; }, runJob);
  // std::sort uses one thread whatever the worker count, so this ratio includes the gain from
  // parallelism.
  const double stdNs = Nanoseconds([&] { keys = input; }, [&] { std::sort(keys.begin(), keys.end()); });
  // The arena limits parallel_sort to as many threads as the job has workers.
  tbb::task_arena arena(workers);
  const double tbbNs = Nanoseconds([&] { keys = input; },
                                   [&] { arena.execute([&] { tbb::parallel_sort(keys.begin(), keys.end()); }); });
  state.counters["Mkeys_per_s"] = kSortKeys / jobNs * 1e3;
  state.counters["ratio_to_std_sort"] = stdNs / jobNs;  // above 1: the job is faster
  state.counters["ratio_to_tbb_parallel_sort"] = tbbNs / jobNs;
  state.SetItemsProcessed(state.iterations() * kSortKeys);
}
BENCHMARK(BM_RadixSort)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
