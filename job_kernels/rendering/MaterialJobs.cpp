// Renderer materials: the classification of the materials that a map knows, through the engine,
// and the scan that sorts renderers by their group value or by a material of a given set.
#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/DebugCheck.h"

namespace flare::FLARE_VARIANT {
namespace {

// A renderer's material values: up to 7 inline, 8 or more in a heap array of allocator 4.
struct MaterialList {
  uint16_t inlineCount;
  uint16_t unused0;
  int32_t inlineValues[7];
  int32_t* values;
  int32_t heapLength;
  int32_t heapCapacity;
  AllocatorHandle allocator;
  int32_t zero0;
  uint8_t isInline;
  uint8_t owned;
  uint16_t zero1;
  int32_t count;
};
static_assert(sizeof(MaterialList) == 64 && offsetof(MaterialList, values) == 32 &&
              offsetof(MaterialList, isInline) == 56 && offsetof(MaterialList, count) == 60);

struct Span {
  void* items;
  int32_t length;
  int32_t unused;
};
static_assert(sizeof(Span) == 16);

constexpr AllocatorHandle kScratchAllocator = 2;

// Sets a result list's length, growing it first when needed; items past the old length are zero.
void SetLength(GrowableList* list, int32_t length) {
  FLARE_DEBUG_CHECK(length >= 0);
  if (length > list->capacity) GrowList(list, &list->allocator, ListCapacityFor(length));
  if (length > list->length)
    FillBytes(ListItems(list) + list->length, 0, static_cast<uint64_t>(length - list->length) * 4);
  list->length = length;
}

void FreeScratch(GrowableList* list) {
  FreeTracked(list->items, static_cast<int32_t>(kScratchAllocator));
  list->allocator = static_cast<AllocatorHandle>(g_allocatorHandles[0]);
  FreeTracked(list, static_cast<int32_t>(kScratchAllocator));
}

// Ascending values: probe the middle; a smaller probe drops the lower half with the probe.
bool InAscending(const int32_t* values, int32_t count, int32_t key) {
  int32_t lo = 0;
  int32_t n = count;
  while (n > 0) {
    const int32_t mid = lo + n / 2;
    if (values[mid] == key) return true;
    if (values[mid] < key) {
      lo = mid + 1;
      n = (n - 1) / 2;
    } else {
      n = n / 2;
    }
  }
  return false;
}

bool InSet(const IntHashSet* set, int32_t key) {
  const uint32_t capacity = static_cast<uint32_t>(set->capacity);
  for (int32_t e = set->buckets[HashInt32(key) & static_cast<uint32_t>(set->bucketCapacity - 1)];
       static_cast<uint32_t>(e) < capacity; e = set->next[e])
    if (set->keys[e] == key) return true;
  return false;
}

bool UsesMaterialOf(const MaterialList& list, const IntHashSet* set) {
  if (list.count <= 0 || set->allocatedIndex <= 0) return false;
  FLARE_DEBUG_CHECK(!list.isInline || list.count <= 7);
  const int32_t* values = list.isInline ? list.inlineValues : list.values;
  for (int32_t k = 0; k < list.count; ++k)
    if (InSet(set, values[k])) return true;
  return false;
}

// Appends a block of values with one atomic add on the list's length; the list never grows.
void AppendBlock(GrowableList* out, const int32_t* buffer, int32_t k) {
  const int32_t at = FetchAdd(&out->length, k);
  FLARE_DEBUG_CHECK(at + k <= out->capacity);
  CopyBytes(ListItems(out) + at, buffer, static_cast<uint64_t>(k) * 4);
}

constexpr int32_t kBlock = 128;

}  // namespace

void ClassifyMaterialsJob(void* materials, void* materialMap, void* listB, void* listA, void* listC) {
  auto* scratch = static_cast<GrowableList*>(MallocTracked(sizeof(GrowableList), 64, static_cast<int32_t>(kScratchAllocator), 1));
  FillBytes(scratch, 0, sizeof(GrowableList));
  scratch->allocator = kScratchAllocator;
  GrowList(scratch, &scratch->allocator, 16);

  const auto* ids = static_cast<const KeyList*>(materials);
  const ConcurrentHashMap* map = *static_cast<ConcurrentHashMap* const*>(materialMap);
  if (LoadRelaxed(&map->allocatedCount) >= 1) {
    for (int32_t k = 0; k < ids->count; ++k) {
      const int32_t e = ids->items[k];
      if (HashMapFind(map, e, BucketOf<KeyHash::Jenkins>(map, e)) >= 0) ListAppend(scratch, e);
    }
  }
  const int32_t n = scratch->length;
  if (n == 0) {
    FreeScratch(scratch);
    return;
  }
  GrowableList* a = *static_cast<GrowableList**>(listA);
  GrowableList* b = *static_cast<GrowableList**>(listB);
  GrowableList* c = *static_cast<GrowableList**>(listC);
  GrowableList* const results[3] = {a, b, c};
  for (GrowableList* list : results) {
    if (list->capacity < n) GrowList(list, &list->allocator, ListCapacityFor(n));
    list->length = n;
  }
  Span spans[4] = {{scratch->items, n, 0}, {a->items, n, 0}, {b->items, n, 0}, {c->items, n, 0}};
  const int32_t k = ClassifyMaterialsImpl(&spans[0], &spans[1], &spans[2], &spans[3]);
  FLARE_DEBUG_CHECK(k >= 0 && k <= n);
  SetLength(a, k);
  SetLength(b, n - k);
  SetLength(c, b->length);
  FreeScratch(scratch);
}

bool ScanRenderersJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const auto* set = ReadField<const IntHashSet*>(jobData, 0);
    const auto* lists = ReadField<const MaterialList*>(jobData, 8);
    const int32_t* groupValues = ReadField<const int32_t*>(jobData, 24);
    const int32_t groupCount = ReadField<int32_t>(jobData, 32);
    const int32_t* groupOf = ReadField<const int32_t*>(jobData, 40);
    const int32_t* valueOf = ReadField<const int32_t*>(jobData, 56);
    const int32_t* excluded = ReadField<const int32_t*>(jobData, 72);
    const int32_t excludedCount = ReadField<int32_t>(jobData, 80);
    auto* outMaterial = ReadField<GrowableList*>(jobData, 88);
    auto* outGroup = ReadField<GrowableList*>(jobData, 96);
    // A range longer than the local buffers goes in blocks of 128, each appended on its own.
    for (int32_t blockBegin = begin; blockBegin < end; blockBegin += kBlock) {
      const int32_t blockEnd = end - blockBegin > kBlock ? blockBegin + kBlock : end;
      int32_t materialBuffer[kBlock];
      int32_t groupBuffer[kBlock];
      int32_t materialCount = 0;
      int32_t groupHits = 0;
      for (int32_t r = blockBegin; r < blockEnd; ++r) {
        const int32_t v = valueOf[r];
        if (excludedCount > 0 && InAscending(excluded, excludedCount, v)) continue;
        bool inGroup = false;
        for (int32_t g = 0; g < groupCount && !inGroup; ++g) inGroup = groupValues[g] == groupOf[r];
        if (inGroup) {
          groupBuffer[groupHits++] = v;
        } else if (UsesMaterialOf(lists[r], set)) {
          materialBuffer[materialCount++] = v;
        }
      }
      AppendBlock(outMaterial, materialBuffer, materialCount);
      AppendBlock(outGroup, groupBuffer, groupHits);
    }
  });
}

}  // namespace flare::FLARE_VARIANT
