// The jobs whose whole work is one container operation: a prefix sum that sizes a list, parallel
// adds to one or two concurrent maps, and a single-writer upsert.
#include "job_kernels/rendering/Containers.h"

namespace flare::FLARE_VARIANT {
namespace {

// The unread members only hold the gaps of the record: the job never touches them, but removing
// one would move the pointers after it.
struct PrefixSumGrowListData {
  const int32_t* counts;
  uint32_t n;
  uint32_t unread;
  int32_t* offsets;
  uint64_t unread2;
  GrowableList* list;
};
static_assert(offsetof(PrefixSumGrowListData, list) == 32);

struct AddToHashMapData {
  const int32_t* keys;
  uint64_t unread;
  const int32_t* values;
  uint64_t unread2;
  ConcurrentHashMap* map;
  int32_t threadIndex;  // the worker's own index, written by the player into its copy of the record
};
static_assert(offsetof(AddToHashMapData, map) == 32 && offsetof(AddToHashMapData, threadIndex) == 40);

struct AddToTwoHashMapsData {
  const int32_t* keys;
  uint64_t unread;
  const int32_t* valuesB;
  uint64_t unread2;
  const int32_t* valuesA;
  uint64_t unread3;
  ConcurrentHashMap* mapA;
  int32_t threadIndexA;
  int32_t unread4;
  ConcurrentHashMap* mapB;
  int32_t threadIndexB;
};
static_assert(offsetof(AddToTwoHashMapsData, mapA) == 48 && offsetof(AddToTwoHashMapsData, threadIndexA) == 56 &&
              offsetof(AddToTwoHashMapsData, mapB) == 64 && offsetof(AddToTwoHashMapsData, threadIndexB) == 72);

struct HashMapUpsertData {
  const uint32_t* keys;
  uint32_t n;
  uint32_t unread;
  const int32_t* values;
  uint64_t unread2;
  ConcurrentHashMap* map;
  uint16_t allocatorIndex;
  uint16_t allocatorVersion;
};
static_assert(offsetof(HashMapUpsertData, map) == 32 && offsetof(HashMapUpsertData, allocatorIndex) == 40);

}  // namespace

// Writes an exclusive prefix sum: counts 3, 0, 2 give offsets 0, 3, 3 and a list length of 5. Each
// offset depends on the sum before it, so the loop runs in one piece and ignores the ranges.
bool PrefixSumGrowListJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const PrefixSumGrowListData* job = static_cast<PrefixSumGrowListData*>(jobData);
  // The sum is unsigned so that an overflow wraps instead of being undefined.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < job->n; ++i) {
    job->offsets[i] = static_cast<int32_t>(sum);
    sum += static_cast<uint32_t>(job->counts[i]);
  }
  GrowableList* list = job->list;
  const int32_t total = static_cast<int32_t>(sum);
  // Storage grows before the length is raised, and a list that is already large enough keeps its
  // capacity. The elements themselves are not written here.
  if (total > list->capacity) {
    const int32_t c = ListCapacityFor(total);
    if (c != list->capacity) GrowList(list, &list->allocator, c);
  }
  list->length = total;
  return false;
}

bool AddToHashMapJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const AddToHashMapData* job = static_cast<AddToHashMapData*>(jobData);
    for (int32_t i = begin; i < end; ++i) ConcurrentHashMapAdd(job->map, job->keys[i], job->values[i], job->threadIndex);
  });
}

bool AddToTwoHashMapsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const AddToTwoHashMapsData* job = static_cast<AddToTwoHashMapsData*>(jobData);
    for (int32_t i = begin; i < end; ++i) {
      // One key goes into both maps, each with its own value array and its own thread index.
      ConcurrentHashMapAdd(job->mapA, job->keys[i], job->valuesA[i], job->threadIndexA);
      ConcurrentHashMapAdd(job->mapB, job->keys[i], job->valuesB[i], job->threadIndexB);
    }
  });
}

// Keys are handled in order, so a later duplicate overwrites an earlier one: once key 7 has been
// added with 1, a second 7 with 2 finds that entry and leaves 2.
bool HashMapUpsertJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const HashMapUpsertData* job = static_cast<HashMapUpsertData*>(jobData);
  ConcurrentHashMap* map = job->map;
  for (uint32_t i = 0; i < job->n; ++i) {
    const int32_t key = static_cast<int32_t>(job->keys[i]);
    // Key 0 is neither looked up nor stored, and its value is ignored.
    if (key == 0) continue;
    // The lookup must use the same hash as the add below, or it would search the wrong bucket and
    // miss entries already present.
    const int32_t e = HashMapFind(map, key, BucketOf<KeyHash::Jenkins>(map, key));
    if (e >= 0) {
      map->values[e] = job->values[i];
    } else {
      HashMapTryAdd<KeyHash::Jenkins>(map, key, job->values[i], false, job->allocatorIndex, job->allocatorVersion);
    }
  }
  return false;
}

}  // namespace flare::FLARE_VARIANT
