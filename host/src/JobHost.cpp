/*
 * Plays the engine's part for a job library: it loads the library, gives it a resolver and serves
 * the functions it asks for by name, recording the calls. InitializeLibrary needs a prior
 * LoadLibrary and passes in Resolve, which answers from ExternalTable with Trampolines functions.
 * Those reach the one JobHost through Instance, and from there the records in Impl or the
 * replaceable callbacks. RunParallelFor and RunSingle call a job entry with a Runner behind its
 * ranges, from which the job draws work through GetWorkStealingRange. Workers run on several
 * threads, so the records sit behind one mutex and are handed out as copies.
 */
#include "host/JobHost.h"

#include "host/Library.h"


#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace host {

namespace {
const uint64_t kTableKey0 = 0xedfccb8b263b8f83ull;
constexpr uint32_t kTableBytes = 0x80000;

std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}
}  // namespace

// Holds the work of one run, with a queue per worker under its own lock. The queues are filled
// before the workers start and Next only removes ranges, so a queue once seen empty stays empty
// and a false from Next is final.
struct JobHost::Runner {
  struct Queue {
    std::mutex lock;
    // Pairs of begin and end, with end excluded: {0, 4} covers items 0 to 3.
    std::deque<std::pair<int32_t, int32_t>> ranges;
  };
  std::vector<std::unique_ptr<Queue>> queues;
  std::mutex logLock;
  std::vector<HandedRange> handed;

  bool Next(int32_t jobIndex, int32_t* begin, int32_t* end) {
    const size_t n = queues.size();
    // Indexes past the queue count wrap around: with 4 queues, job index 5 starts at queue 1.
    // There must be at least one queue, or this divides by zero.
    const size_t own = static_cast<size_t>(jobIndex) % n;
    for (size_t k = 0; k < n; ++k) {
      Queue& q = *queues[(own + k) % n];
      std::lock_guard<std::mutex> hold(q.lock);
      if (q.ranges.empty()) continue;
      // Our own work from the front, stolen work from the back.
      std::pair<int32_t, int32_t> r;
      if (k == 0) {
        r = q.ranges.front();
        q.ranges.pop_front();
      } else {
        r = q.ranges.back();
        q.ranges.pop_back();
      }
      *begin = r.first;
      *end = r.second;
      // Taken while the queue's lock is still held, so ranges from one queue are logged in the
      // order they left it. The locks nest in this order only, which rules out a deadlock between
      // them.
      std::lock_guard<std::mutex> log(logLock);
      handed.push_back({jobIndex, r.first, r.second});
      return true;
    }
    return false;
  }
};

// The mutex guards all the fields below and is not recursive. Code that holds it must not call
// Event, Allocate, Release or SharedMemory, since each of them locks it again.
struct JobHost::Impl {
  std::mutex lock;
  std::vector<std::string> resolved;
  std::vector<std::string> events;
  std::set<std::string> nullFor;
  // Only blocks not yet freed, by address; allocations below keeps the full history, freed blocks
  // included.
  std::map<void*, AllocationRecord> live;
  std::vector<AllocationRecord> allocations;
  std::vector<FreeRecord> frees;
  // Misuse of the allocator is collected here as text and the call still returns, so a single run
  // can report several mistakes.
  std::vector<std::string> errors;
  // Reset leaves this map alone, so a key keeps the same address for the life of the process.
  std::map<std::pair<uint64_t, uint64_t>, void*> shared;
  std::vector<SharedMemoryCall> sharedCalls;
  std::vector<CustomAllocatorRequest> customRequests;
  std::vector<JobAbort> aborts;
  std::vector<std::string> logLines;

  void Event(std::string e) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(std::move(e));
  }

  // Serves tracked and untracked requests alike. A negative size is reported and then served as
  // one byte, and alignments below 16 are raised to 16. The record keeps the arguments as they
  // were passed, not the adjusted values.
  void* Allocate(int64_t size, int32_t alignment, int32_t allocator, int32_t flag, bool tracked) {
    const int32_t index = allocator & 0xFFFF;
    std::lock_guard<std::mutex> hold(lock);
    if (alignment <= 0 || (alignment & (alignment - 1)) != 0)
      errors.push_back("alignment " + std::to_string(alignment) + " is not a power of two");
    if (index >= 64) errors.push_back("host allocator asked for index " + std::to_string(index));
    if (size < 0) errors.push_back("negative size " + std::to_string(size));
    const size_t align = std::max<size_t>(16, alignment > 0 ? static_cast<size_t>(alignment) : 16);
    size_t bytes = static_cast<size_t>(std::max<int64_t>(size, 1));
    // Rounds up to a multiple of the alignment: 20 bytes at alignment 8 become 32 bytes at
    // alignment 16.
    bytes = (bytes + align - 1) / align * align;
    void* p = _aligned_malloc(bytes, align);
    std::memset(p, 0xCD, bytes);  // jobs must not rely on zeroed memory
    // A flag of -1 marks an untracked block, whose caller passes no flag.
    AllocationRecord r{p, size, alignment, allocator, tracked ? flag : -1, tracked};
    live[p] = r;
    allocations.push_back(r);
    return p;
  }

  // The free is recorded before any check, so null and mistaken frees show up in Frees too. Null
  // is otherwise ignored. An address that is not live is reported and kept from the heap, because
  // releasing it twice would corrupt the heap; mismatched kinds or allocators are reported but the
  // block is still released.
  void Release(void* p, int32_t allocator, bool tracked) {
    std::lock_guard<std::mutex> hold(lock);
    frees.push_back({p, allocator, tracked});
    if (p == nullptr) return;
    auto it = live.find(p);
    if (it == live.end()) {
      errors.push_back("free of a block that is not live: " + Hex(p));
      return;
    }
    if (it->second.tracked != tracked)
      errors.push_back(std::string(tracked ? "FreeTracked" : "Free") + " of a block from " +
                       (it->second.tracked ? "MallocTracked" : "Malloc"));
    // Only the low 16 bits have to agree: a block from allocator 0x10002 may be freed with
    // 0x20002, as both have index 2.
    if ((it->second.allocator & 0xFFFF) != (allocator & 0xFFFF))
      errors.push_back("block of allocator " + std::to_string(it->second.allocator) + " freed with allocator " +
                       std::to_string(allocator));
    _aligned_free(p);
    live.erase(it);
  }
};

JobHost& JobHost::Instance() {
  static JobHost* host = new JobHost();  // never destroyed: the library may call in until exit
  return *host;
}

JobHost::JobHost() {}

JobHost::Impl& JobHost::impl() {
  static Impl* state = new Impl();
  return *state;
}

// ---- The 23 externals ----
struct Trampolines {
  // The library calls plain function addresses and passes no host object, so the functions that
  // need host state fetch it here.
  static JobHost& H() { return JobHost::Instance(); }
  static bool GetWorkStealingRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
    return H().NextRange(static_cast<JobRanges*>(ranges), jobIndex, begin, end);
  }
  static int32_t GetThreadIndexCount() {
    H().impl().Event("get_ThreadIndexCount");
    return H().threadIndexCount_.load();
  }
  static void* Malloc(int64_t size, int32_t alignment, int32_t allocator, int32_t) {
    return H().impl().Allocate(size, alignment, allocator, -1, false);
  }
  static void Free(void* p, int32_t allocator) { H().impl().Release(p, allocator, false); }
  static void* MallocTracked(int64_t size, int32_t alignment, int32_t allocator, int32_t flag, int32_t) {
    return H().impl().Allocate(size, alignment, allocator, flag, true);
  }
  static void FreeTracked(void* p, int32_t allocator) { H().impl().Release(p, allocator, true); }
  // Writes count copies of the source back to back. The 64-bit offset matters for large fills:
  // copy 3 of a 1 GiB block starts at 3 GiB, beyond the int32_t range. A count of zero or less
  // copies nothing.
  static void MemCpyReplicate(void* dst, const void* src, int32_t bytes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) std::memcpy(static_cast<char*>(dst) + static_cast<int64_t>(i) * bytes, src, bytes);
  }
  static void* GetOrCreateSharedMemory(const void* key, uint32_t size, uint32_t alignment) {
    uint64_t k[2];
    // The key is 16 bytes; copying it out avoids relying on the alignment of the caller's pointer.
    std::memcpy(k, key, sizeof k);
    H().impl().Event("GetOrCreateSharedMemory");
    return H().SharedMemory(k[0], k[1], size, alignment);
  }
  static void RuntimeLog(int32_t, int32_t, const char* message, int32_t, int32_t) {
    std::lock_guard<std::mutex> hold(H().impl().lock);
    // A null message is stored as an empty string, since std::string cannot be built from null.
    H().impl().logLines.push_back(message ? message : "");
  }
  static float HalfToFloat(uint16_t h) { return HalfToFloatBits(h); }
  static uint16_t FloatToHalf(float f) { return FloatToHalfBits(f); }
  // Common path of the four transform getters. The call is counted even when no callback is set,
  // and in that case the output buffer is left as the job had it.
  static void Transform(const std::function<void(const void*, float*)>& fake, const void* access, void* out) {
    ++H().transformCalls;
    if (fake) fake(access, static_cast<float*>(out));
  }
  static void GetPosition(const void* a, void* out) { Transform(H().getPosition, a, out); }
  static void GetRotation(const void* a, void* out) { Transform(H().getRotation, a, out); }
  static void GetLocalScale(const void* a, void* out) { Transform(H().getLocalScale, a, out); }
  static void GetLocalToWorldMatrix(const void* a, void* out) { Transform(H().getLocalToWorld, a, out); }
  static int32_t* GetSortedToUserIndex(void* array) {
    return H().sortedToUserIndex ? H().sortedToUserIndex(array) : nullptr;
  }
  static void* GetSortedTransformAccess(void* array) {
    return H().sortedTransformAccess ? H().sortedTransformAccess(array) : nullptr;
  }
  static void LightProbes(uint64_t query, const void* positions, int32_t* tetrahedra, void* probes, void* occlusion,
                          int32_t count) {
    ++H().lightProbeCalls;
    if (H().lightProbes) H().lightProbes(query, positions, tetrahedra, probes, occlusion, count);
  }
  static void MatrixRotation(const void* matrix, void* quaternion) {
    float* q = static_cast<float*>(quaternion);
    if (H().matrixRotation) {
      H().matrixRotation(static_cast<const float*>(matrix), q);
    } else {
      // Without a callback the answer is the identity rotation, 0, 0, 0, 1.
      q[0] = q[1] = q[2] = 0.0f;
      q[3] = 1.0f;
    }
  }
  static bool OcclusionTest(void* context, const void* box) {
    ++H().occlusionCalls;
    return H().occlusionTest ? H().occlusionTest(context, static_cast<const float*>(box)) : true;
  }
  static int32_t ClassifyMaterials(void* a, void* b, void* c, void* d) {
    ++H().classifyCalls;
    return H().classifyMaterials ? H().classifyMaterials(a, b, c, d) : 0;
  }
  static int32_t GetGraphicsDeviceType() { return H().deviceType_.load(); }
  // A custom allocator table entry that records each request and serves it from the heap.
  static void RecordingAllocator(void* state, CustomAllocatorRequest* request) {
    JobHost& host = *static_cast<JobHost*>(state);
    const CustomAllocatorRequest asked = *request;
    if (request->items == 0) {
      _aligned_free(request->pointer);
    } else {
      // The request carries the alignment as a power: 6 means 64 bytes, while 3 means 8 and is
      // raised to 16.
      const size_t align = std::max<size_t>(16, size_t{1} << request->log2Alignment);
      const size_t bytes = static_cast<size_t>(std::max<int64_t>(int64_t{request->items} * request->bytesPerItem, 1));
      request->pointer = _aligned_malloc((bytes + align - 1) / align * align, align);
    }
    std::lock_guard<std::mutex> hold(host.impl().lock);
    // Recorded as asked, with the pointer field as the caller finds it afterwards.
    host.impl().customRequests.push_back(asked);
    // After a free this is the address just released, good for comparison but not for reading.
    host.impl().customRequests.back().pointer = request->pointer;
  }
  // Does not return to the job. The exception unwinds through the job's own frames to the catch in
  // RunParallelFor or RunSingle, and the copy in Impl remains for Aborts.
  [[noreturn]] static void Abort(const char* type, const char* message) {
    JobAbort abort(type ? type : "", message ? message : "");
    {
      std::lock_guard<std::mutex> hold(H().impl().lock);
      H().impl().aborts.push_back(abort);
    }
    throw abort;
  }
};

namespace {
// The names are matched exactly, character by character. The casts to void* drop the signatures,
// so the compiler cannot notice when a trampoline's parameters stop matching what the library
// passes; change the two together.
const std::vector<std::pair<std::string, void*>>& ExternalTable() {
  static const std::vector<std::pair<std::string, void*>> table = {
      {"Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange", (void*)&Trampolines::GetWorkStealingRange},
      {"Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::get_ThreadIndexCount", (void*)&Trampolines::GetThreadIndexCount},
      {"Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc", (void*)&Trampolines::Malloc},
      {"Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Free", (void*)&Trampolines::Free},
      {"Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked", (void*)&Trampolines::MallocTracked},
      {"Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked", (void*)&Trampolines::FreeTracked},
      {"Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyReplicate", (void*)&Trampolines::MemCpyReplicate},
      {"Ovrix.Flare.LowLevel.FlareCompilerService::GetOrCreateSharedMemory",
       (void*)&Trampolines::GetOrCreateSharedMemory},
      {"Ovrix.Flare.LowLevel.FlareCompilerService::RuntimeLog", (void*)&Trampolines::RuntimeLog},
      {"OvrixEngine.Mathf::HalfToFloat", (void*)&Trampolines::HalfToFloat},
      {"OvrixEngine.Mathf::FloatToHalf", (void*)&Trampolines::FloatToHalf},
      {"OvrixEngine.Jobs.TransformAccess::GetPosition", (void*)&Trampolines::GetPosition},
      {"OvrixEngine.Jobs.TransformAccess::GetRotation", (void*)&Trampolines::GetRotation},
      {"OvrixEngine.Jobs.TransformAccess::GetLocalScale", (void*)&Trampolines::GetLocalScale},
      {"OvrixEngine.Jobs.TransformAccess::GetLocalToWorldMatrix", (void*)&Trampolines::GetLocalToWorldMatrix},
      {"OvrixEngine.Jobs.TransformAccessArray::GetSortedToUserIndex", (void*)&Trampolines::GetSortedToUserIndex},
      {"OvrixEngine.Jobs.TransformAccessArray::GetSortedTransformAccess",
       (void*)&Trampolines::GetSortedTransformAccess},
      {"OvrixEngine.LightProbesQuery::CalculateInterpolatedLightAndOcclusionProbes", (void*)&Trampolines::LightProbes},
      {"OvrixEngine.Matrix4x4::GetRotation_Injected", (void*)&Trampolines::MatrixRotation},
      {"OvrixEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected", (void*)&Trampolines::OcclusionTest},
      {"OvrixEngine.Rendering.GPUDrivenProcessor::ClassifyMaterialsImpl_Injected",
       (void*)&Trampolines::ClassifyMaterials},
      {"OvrixEngine.SystemInfo::GetGraphicsDeviceType", (void*)&Trampolines::GetGraphicsDeviceType},
      {"flare_abort", (void*)&Trampolines::Abort},
  };
  return table;
}
}  // namespace

const std::vector<std::string>& JobHost::ExternalNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& e : ExternalTable()) n.push_back(e.first);
    return n;
  }();
  return names;
}

// Looks only at the table and ignores AnswerNullFor, which takes effect in Resolve. An unknown
// name gives null.
void* JobHost::ExternalFor(const std::string& name) {
  for (const auto& e : ExternalTable())
    if (e.first == name) return e.second;
  return nullptr;
}

// Each request is recorded, including those answered with null; a null name counts as an empty
// one. The event is pushed directly because Event would lock the mutex already held here.
void* JobHost::Resolve(const char* name) {
  Impl& s = Instance().impl();
  const std::string n = name ? name : "";
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.resolved.push_back(n);
    s.events.push_back("resolve " + n);
    if (s.nullFor.count(n)) return nullptr;
  }
  return ExternalFor(n);
}

std::vector<std::string> JobHost::ResolvedNames() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().resolved;
}
// Empties the event log as well, so read EventLog first if it is still needed.
void JobHost::ClearResolvedNames() {
  std::lock_guard<std::mutex> hold(impl().lock);
  impl().resolved.clear();
  impl().events.clear();
}
// Affects later Resolve calls until Reset; addresses already handed out keep working.
void JobHost::AnswerNullFor(const std::string& name) {
  std::lock_guard<std::mutex> hold(impl().lock);
  impl().nullFor.insert(name);
}
std::vector<std::string> JobHost::EventLog() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().events;
}

// ---- Library ----
bool JobHost::LoadLibrary(const std::string& path) {
  library_ = OpenLibrary(path, &libraryError_);
  return library_ != nullptr;
}
void* JobHost::Symbol(const char* name) const { return LibrarySymbol(library_, name); }
void JobHost::InitializeLibrary() {
  auto init = reinterpret_cast<void (*)(ResolverFn)>(Symbol("flare.initialize"));
  if (!init) throw std::runtime_error("FlareJobs has no flare.initialize");
  init(&JobHost::Resolve);
}

// ---- Runner ----
bool JobHost::NextRange(JobRanges* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  if (!ranges || !ranges->runner) return false;
  return static_cast<Runner*>(ranges->runner)->Next(jobIndex, begin, end);
}

// Spreads length items over the queues by the chosen policy, starts a thread per worker on the
// same job, joins them all and gathers return values, aborts and handed ranges.
RunResult JobHost::RunParallelFor(JobEntryFn job, void* jobData, int32_t length, const RunOptions& options) {
  // At least one worker, because the worker count is a divisor further down.
  const int workers = std::max(1, options.workers);
  Runner runner;
  for (int w = 0; w < workers; ++w) runner.queues.push_back(std::make_unique<Runner::Queue>());
  switch (options.policy) {
    case RangePolicy::OneRange:
      // All the work lies in queue 0, so any other worker can get it only by stealing, and whoever
      // asks first takes everything.
      runner.queues[0]->ranges.push_back({0, length});
      break;
    case RangePolicy::SmallRanges: {
      const int32_t chunk = std::max(1, options.chunk);
      int w = 0;
      // Deals chunks in turn: length 10, chunk 4 and 2 workers give {0, 4} and {8, 10} to queue 0
      // and {4, 8} to queue 1. The 64-bit counter keeps b + chunk from overflowing near the
      // int32_t limit.
      for (int64_t b = 0; b < length; b += chunk, w = (w + 1) % workers)
        runner.queues[w]->ranges.push_back({static_cast<int32_t>(b), static_cast<int32_t>(std::min<int64_t>(length, b + chunk))});
      break;
    }
    case RangePolicy::RandomSplits: {
      // The same seed gives the same ranges in the same queues; which worker takes them still
      // depends on thread timing.
      std::mt19937 random(options.seed);
      // Sizes run from 1 to a quarter of the length, so 1 to 25 for 100 items. Below 4 items the
      // quarter is 0 and is raised to 1, which also avoids a modulo by zero.
      const int32_t most = std::max(1, length / 4);
      int32_t b = 0;
      while (b < length) {
        if (random() % 5 == 0) runner.queues[random() % workers]->ranges.push_back({b, b});  // an empty range
        const int32_t size = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(most));
        const int32_t e = std::min(length, b + size);
        runner.queues[random() % workers]->ranges.push_back({b, e});
        b = e;
      }
      break;
    }
    case RangePolicy::NoRanges:
      // The queues stay empty, so the job's first request for a range is refused.
      break;
  }
  // The per-job-index split for jobs that run without work stealing.
  std::vector<int32_t> pairs(2 * static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    pairs[2 * w] = static_cast<int32_t>(static_cast<int64_t>(length) * w / workers);
    pairs[2 * w + 1] = static_cast<int32_t>(static_cast<int64_t>(length) * (w + 1) / workers);
  }
  // Points at locals of this function, which is sound only because all threads are joined before
  // it returns.
  JobRanges ranges{&runner, 0, pairs.data()};
  RunResult result;
  result.returned.assign(workers, false);
  std::vector<std::unique_ptr<JobAbort>> aborts(workers);
  // Chars, because vector<bool> packs its elements and threads writing neighbouring ones would
  // race.
  std::vector<char> returned(workers, 0);
  // Per-worker copies of the record, each with its worker's thread index patched in.
  std::vector<std::vector<uint64_t>> copies;
  if (options.recordBytes > 0) {
    for (int w = 0; w < workers; ++w) {
      // Whole 64-bit words keep the copy 8-byte aligned; a 20-byte record takes 3 words.
      std::vector<uint64_t> copy((options.recordBytes + 7) / 8);
      std::memcpy(copy.data(), jobData, options.recordBytes);
      for (size_t offset : options.threadIndexOffsets) {
        // The whole four-byte index has to fit: in a 24-byte record offset 20 is accepted and 21
        // is refused. This throws before any thread exists, so there is nothing to join.
        if (offset + sizeof(int32_t) > options.recordBytes)
          throw std::invalid_argument("thread index offset outside the job record");
        const int32_t index = w;
        std::memcpy(reinterpret_cast<uint8_t*>(copy.data()) + offset, &index, sizeof index);
      }
      copies.push_back(std::move(copy));
    }
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    // The worker number is captured by value, since the loop moves on while the thread starts.
    threads.emplace_back([&, w] {
      // Patched copies come first, then the per-worker callback, and last the one record shared by
      // all workers.
      void* data = !copies.empty() ? static_cast<void*>(copies[w].data())
                                   : options.jobDataFor ? options.jobDataFor(w) : jobData;
      // An exception that left the thread function would end the process through std::terminate,
      // so it is kept for the caller instead.
      try {
        returned[w] = job(data, options.additionalData, nullptr, &ranges, w) ? 1 : 0;
      } catch (const JobAbort& a) {
        aborts[w] = std::make_unique<JobAbort>(a);
      } catch (const std::exception& e) {  // a fake that throws: reported, not fatal to the process
        aborts[w] = std::make_unique<JobAbort>("host.UnexpectedException", e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < workers; ++w) {
    result.returned[w] = returned[w] != 0;
    // Listed by worker number, whereas Aborts gives them in the order they were raised.
    if (aborts[w]) result.aborts.push_back(*aborts[w]);
  }
  // Needs no lock, as the workers have ended.
  result.ranges = std::move(runner.handed);
  return result;
}

// Runs the job on the calling thread as index 0, with one empty queue and an empty pair, so a
// request for ranges yields nothing. Only JobAbort is caught; unlike in RunParallelFor, other
// exceptions reach the caller.
RunResult JobHost::RunSingle(JobEntryFn job, void* jobData, void* additionalData) {
  RunResult result;
  result.returned.assign(1, false);
  Runner runner;
  runner.queues.push_back(std::make_unique<Runner::Queue>());
  int32_t pair[2] = {0, 0};
  JobRanges ranges{&runner, 0, pair};
  try {
    result.returned[0] = job(jobData, additionalData, nullptr, &ranges, 0);
  } catch (const JobAbort& a) {
    result.aborts.push_back(a);
  }
  return result;
}

// ---- Allocators ----
std::vector<AllocationRecord> JobHost::Allocations() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().allocations;
}
std::vector<FreeRecord> JobHost::Frees() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().frees;
}
size_t JobHost::LiveBlocks(int32_t index) {
  std::lock_guard<std::mutex> hold(impl().lock);
  size_t n = 0;
  for (const auto& [p, r] : impl().live) n += (r.allocator & 0xFFFF) == index;
  return n;
}
size_t JobHost::LiveBlocks() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().live.size();
}
std::vector<std::string> JobHost::AllocatorErrors() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().errors;
}
// Leaves no FreeRecord. Pointers the library still holds become invalid, and a later free of one
// is reported as not live unless its address has been reused.
void JobHost::FreeLiveBlocks() {
  std::lock_guard<std::mutex> hold(impl().lock);
  for (auto& [p, r] : impl().live) _aligned_free(p);
  impl().live.clear();
}

// The first call for a key creates a zeroed block and fixes its size and alignment. Later calls
// get that block whatever they ask for, but their arguments are recorded.
void* JobHost::SharedMemory(uint64_t key0, uint64_t key1, uint32_t size, uint32_t alignment) {
  std::lock_guard<std::mutex> hold(impl().lock);
  // Inserts a null entry for a new key; the reference lets the new block be stored in place.
  void*& block = impl().shared[{key0, key1}];
  if (!block) {
    const size_t align = std::max<size_t>(16, alignment);
    const size_t bytes = (std::max<size_t>(size, 1) + align - 1) / align * align;
    block = _aligned_malloc(bytes, align);
    std::memset(block, 0, bytes);
  }
  impl().sharedCalls.push_back({{key0, key1}, size, alignment, block});
  return block;
}
std::vector<SharedMemoryCall> JobHost::SharedMemoryCalls() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().sharedCalls;
}
CustomAllocatorEntry* JobHost::CustomAllocatorTable() {
  void* table = SharedMemory(kTableKey0, 0, kTableBytes, 16);
  std::lock_guard<std::mutex> hold(impl().lock);
  // Removes the newest record, so no job may be asking for shared memory at the same time, or its
  // record could go instead.
  impl().sharedCalls.pop_back();  // the host's own look-up is not a library call
  return static_cast<CustomAllocatorEntry*>(table);
}

void JobHost::RegisterRecordingAllocator(uint32_t index) {
  // The index must stay below kTableBytes / sizeof(CustomAllocatorEntry). The entry outlives
  // Reset, as shared blocks do.
  CustomAllocatorTable()[index] = {&Trampolines::RecordingAllocator, this};
}
std::vector<CustomAllocatorRequest> JobHost::CustomRequests() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().customRequests;
}

std::vector<JobAbort> JobHost::Aborts() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().aborts;
}
std::vector<std::string> JobHost::LogLines() {
  std::lock_guard<std::mutex> hold(impl().lock);
  return impl().logLines;
}

// Call it only while no job runs, because the callbacks are replaced without the lock. The live
// blocks go first, outside the locked section, since FreeLiveBlocks takes the same mutex.
void JobHost::Reset() {
  FreeLiveBlocks();
  {
    std::lock_guard<std::mutex> hold(impl().lock);
    Impl& s = impl();
    s.resolved.clear();
    s.events.clear();
    s.nullFor.clear();
    s.allocations.clear();
    s.frees.clear();
    s.errors.clear();
    s.sharedCalls.clear();
    s.aborts.clear();
    s.logLines.clear();
    s.customRequests.clear();
  }
  getPosition = getRotation = getLocalScale = getLocalToWorld = nullptr;
  sortedToUserIndex = nullptr;
  sortedTransformAccess = nullptr;
  lightProbes = nullptr;
  matrixRotation = nullptr;
  occlusionTest = nullptr;
  classifyMaterials = nullptr;
  transformCalls = lightProbeCalls = occlusionCalls = classifyCalls = 0;
  threadIndexCount_ = 8;
  deviceType_ = 2;
}

// ---- Half conversions ----
float HalfToFloatBits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {
    // Infinity and NaN: 0x7C00 becomes 0x7F800000, and a NaN keeps its payload bits.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // A subnormal half is a normal float, so the mantissa is shifted until its leading one
      // reaches bit 10, and the exponent drops accordingly. For 0x0001 that takes ten shifts, e
      // ends at 9 and the exponent field is 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | ((mantissa & 0x3FFu) << 13);
    }
  } else {
    // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which
    // becomes 127, giving 1.0.
    bits = sign | (exponent + 112) << 23 | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Rounds to the nearest half, ties to the even one. The magnitude is compared as an integer, which
// works because float bit patterns without the sign sort like their values.
uint16_t FloatToHalfBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  // The quiet bit in 0x7E00 keeps the mantissa nonzero; a NaN with only low payload bits would
  // otherwise turn into infinity.
  if (magnitude > 0x7F800000u) return sign | 0x7E00u | static_cast<uint16_t>((magnitude >> 13) & 0x1FFu);
  if (magnitude >= 0x47800000u) return sign | 0x7C00u;  // overflow (and infinity)
  if (magnitude < 0x38800000u) {                         // subnormal half or zero
    // Below 2^-25, half of the smallest subnormal, everything rounds to a signed zero.
    if (magnitude < 0x33000000u) return sign;
    const uint32_t exponent = magnitude >> 23;
    const uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    // For 2^-24 the exponent is 103 and the shift 23, which leaves half = 1, the smallest
    // subnormal.
    const uint32_t shift = 126 - exponent;  // 14 .. 24
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // Rounding up from 0x3FF gives 0x400, which is already the correct encoding of the smallest
    // normal half.
    if (rest > halfway || (rest == halfway && (half & 1))) ++half;
    return sign | static_cast<uint16_t>(half);
  }
  // Subtracting 112 << 23 changes the exponent bias in place: 1.0 is 0x3F800000, leaving
  // 0x07800000, which shifts down to 0x3C00.
  uint32_t half = ((magnitude - 0x38000000u) >> 13);
  const uint32_t rest = magnitude & 0x1FFFu;
  // A carry may run into the exponent, as intended: 65520 gives 0x7BFF with an exact tie, and
  // rounding to even makes it 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return sign | static_cast<uint16_t>(half);
}

}  // namespace host
