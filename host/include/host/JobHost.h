// The player's side of FlareJobs: the resolver of the library's 23 externals, a runner that
// executes parallel-for jobs on worker threads over work-stealing ranges, tracking allocators and
// the custom allocator table, a captured flare_abort, and scripted fakes for the engine queries.
//
// One JobHost per process (JobHost::Instance()): the library keeps the externals it was given in
// process-wide slots, so the functions the resolver hands out are fixed trampolines into the
// current state of the instance, and tests change the fakes behind them.
//
// flare_abort: the host's abort throws host::JobAbort. The library keeps unwind tables and its jobs
// hold nothing to clean up, so the exception unwinds through the job's frames to the worker that
// called the job, where the runner records it (or to the test that called the job directly).
// This is how the player raises a managed exception too; unlike a longjmp it skips no destructor
// of the host's own frames.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace host {

// The player's record behind a job's `ranges` argument. Jobs read only `pairs` (byte 16): one
// (begin, end) pair per job index, the split of a job that runs without work stealing.
struct JobRanges {
  void* runner;
  uint64_t reserved;
  int32_t* pairs;
};
static_assert(sizeof(void*) == 8 && __builtin_offsetof(JobRanges, pairs) == 16);

// The library's allocation request record for the custom allocator table (32 bytes).
struct CustomAllocatorRequest {
  void* pointer;
  int32_t items;
  uint16_t index;
  uint16_t version;
  int32_t bytesPerItem;
  int32_t allocatedItems;
  uint8_t log2Alignment;
  uint8_t padding[7];
};
static_assert(sizeof(CustomAllocatorRequest) == 32);
struct CustomAllocatorEntry {
  void (*function)(void* state, CustomAllocatorRequest* request);
  void* state;
};

using JobEntryFn = bool (*)(void* jobData, void* additionalData, void* patchData, void* ranges, int32_t jobIndex);
using ResolverFn = void* (*)(const char* name);

// Raised by the host's flare_abort.
struct JobAbort : std::runtime_error {
  JobAbort(std::string t, std::string m) : std::runtime_error(t + ": " + m), type(std::move(t)), message(std::move(m)) {}
  std::string type;
  std::string message;
};

enum class RangePolicy {
  OneRange,      // [0, length) as one range, to worker 0
  SmallRanges,   // ranges of `chunk` indices, dealt round-robin
  RandomSplits,  // seeded random cuts (empty ranges among them), dealt at random
  NoRanges,      // the first answer is false
};

struct RunOptions {
  int workers = 1;
  RangePolicy policy = RangePolicy::OneRange;
  int32_t chunk = 16;
  uint32_t seed = 1;
  void* additionalData = nullptr;
  // Job data per worker (for jobs whose record carries the worker's thread index); default: the
  // same record for every worker.
  std::function<void*(int worker)> jobDataFor;
  // As the player does for jobs whose record carries the thread index: with recordBytes set, each
  // worker runs on its own copy of the record's first recordBytes bytes, with its thread index
  // (the worker number, which is also its jobIndex) written as an int32 at every offset listed.
  size_t recordBytes = 0;
  std::vector<size_t> threadIndexOffsets;
};

struct HandedRange {
  int32_t jobIndex, begin, end;
};

struct RunResult {
  std::vector<HandedRange> ranges;  // in the order handed out
  std::vector<JobAbort> aborts;     // one per worker whose job aborted
  std::vector<bool> returned;       // per worker: what the job returned (false when aborted)
};

struct AllocationRecord {
  void* pointer;
  int64_t size;
  int32_t alignment;
  int32_t allocator;  // the argument as passed (whole handle or index)
  int32_t flag;       // MallocTracked's flag; -1 for Malloc
  bool tracked;
};

struct FreeRecord {
  void* pointer;
  int32_t allocator;
  bool tracked;
};

struct SharedMemoryCall {
  uint64_t key[2];
  uint32_t size;
  uint32_t alignment;
  void* result;
};

class JobHost {
 public:
  static JobHost& Instance();

  // ---- Resolver ----
  static void* Resolve(const char* name);
  static const std::vector<std::string>& ExternalNames();  // the 23 names the host serves
  std::vector<std::string> ResolvedNames();                // every name asked, in order
  void ClearResolvedNames();
  void AnswerNullFor(const std::string& name);  // the resolver then returns null for that name
  // The host function that the resolver answers for a name (null for an unknown name).
  static void* ExternalFor(const std::string& name);

  // Every external call and every name asked, in one order (for checking initialisation phases).
  std::vector<std::string> EventLog();

  // ---- Library ----
  bool LoadLibrary(const std::string& path);  // host::OpenLibrary; false with LibraryError() on failure
  const std::string& LibraryError() const { return libraryError_; }
  void* Symbol(const char* name) const;
  void InitializeLibrary();  // "flare.initialize" with Resolve

  // ---- Runner ----
  RunResult RunParallelFor(JobEntryFn job, void* jobData, int32_t length, const RunOptions& options = {});
  RunResult RunSingle(JobEntryFn job, void* jobData, void* additionalData = nullptr);
  void SetThreadIndexCount(int32_t count) { threadIndexCount_ = count; }

  // ---- Allocators ----
  std::vector<AllocationRecord> Allocations();
  std::vector<FreeRecord> Frees();
  size_t LiveBlocks(int32_t index);  // by allocator index (low 16 bits of the argument)
  size_t LiveBlocks();
  std::vector<std::string> AllocatorErrors();  // foreign or double frees, misaligned sizes, bad indices
  void FreeLiveBlocks();

  std::vector<SharedMemoryCall> SharedMemoryCalls();
  void* SharedMemory(uint64_t key0, uint64_t key1, uint32_t size, uint32_t alignment);
  CustomAllocatorEntry* CustomAllocatorTable();  // the block under the table key, 32768 entries
  // Entry `index` of the table becomes an allocator that records every request and serves it from
  // the heap (returning the new block in the request's pointer field, which the record then holds).
  void RegisterRecordingAllocator(uint32_t index);
  std::vector<CustomAllocatorRequest> CustomRequests();

  // ---- Abort ----
  std::vector<JobAbort> Aborts();  // every flare_abort call, in order

  // ---- Scripted fakes ----
  std::vector<std::string> LogLines();  // RuntimeLog messages
  void SetGraphicsDeviceType(int32_t type) { deviceType_ = type; }
  std::function<void(const void* access, float* out)> getPosition, getRotation, getLocalScale, getLocalToWorld;
  std::function<int32_t*(void* array)> sortedToUserIndex;
  std::function<void*(void* array)> sortedTransformAccess;
  std::function<void(uint64_t, const void*, int32_t*, void*, void*, int32_t)> lightProbes;
  std::function<void(const float* matrix, float* quaternion)> matrixRotation;
  std::function<bool(void* context, const float* box)> occlusionTest;
  std::function<int32_t(void*, void*, void*, void*)> classifyMaterials;
  std::atomic<int> transformCalls{0}, lightProbeCalls{0}, occlusionCalls{0}, classifyCalls{0};

  // Back to a fresh host: logs, fakes and answers cleared, live blocks freed. Shared memory blocks
  // stay (the library may hold the table pointer).
  void Reset();

  // The host's answers for GetWorkStealingRange (used by the trampolines).
  bool NextRange(JobRanges* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);

 private:
  JobHost();
  struct Runner;
  struct Impl;
  Impl& impl();
  std::atomic<int32_t> threadIndexCount_{8};
  std::atomic<int32_t> deviceType_{2};
  void* library_ = nullptr;
  std::string libraryError_;
  friend struct Trampolines;
};

// IEEE half conversions as the player provides them (round to nearest, ties to even).
float HalfToFloatBits(uint16_t half);
uint16_t FloatToHalfBits(float value);

}  // namespace host
