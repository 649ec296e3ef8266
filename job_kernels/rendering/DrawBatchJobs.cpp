// Keeping the draw batches consistent as instances come and go: each instance's value into its
// batch's slice of the instance list, the batches ordered by range with their slices laid out,
// and the release of instances with the batches and ranges that no longer have any.
//
// An instance key without a batch, or a batch key without a range, touches no batch or range: a
// stand-in index would write into another batch's slice or release another batch's reference.
#include "job_kernels/rendering/DrawBatches.h"

namespace flare::FLARE_VARIANT {
namespace {

constexpr int32_t kScratchAllocator = 2;
constexpr int32_t kCounterStride = 16;  // one counter per 64-byte line

// A range without batches goes: the last range moves into its place, under its key.
void ReleaseRange(const MapHolder& rangeHolder, GrowableList* rangeList, int32_t r) {
  BatchRange* ranges = Items<BatchRange>(rangeList);
  const BatchRange last = ranges[rangeList->length - 1];
  // Set before remove: when r is the last range itself, its key ends up absent.
  SetOrAddKey<RangeKeys>(rangeHolder, &last.key, r);
  KeyedRemove<RangeKeys>(rangeHolder.map, &ranges[r].key, false);
  ranges[r] = last;
  --rangeList->length;
}

// A batch without instances goes, with its range when that was the range's last batch: the last
// batch moves into its place, under its key.
void ReleaseBatch(const MapHolder& batchHolder, const MapHolder& rangeHolder, GrowableList* batchList,
                  GrowableList* rangeList, int32_t b) {
  DrawBatch* batches = Items<DrawBatch>(batchList);
  // The batch's place as its map knows it; the two agree unless the player's structures do not.
  int32_t v;
  if (!FindKey<BatchKeys>(batchHolder.map, &batches[b].key, &v)) v = b;
  int32_t r;
  if (FindKey<RangeKeys>(rangeHolder.map, &batches[b].key.range, &r)) {
    if (Items<BatchRange>(rangeList)[r].batchCount-- == 1) ReleaseRange(rangeHolder, rangeList, r);
  }
  const DrawBatch last = batches[batchList->length - 1];
  SetOrAddKey<BatchKeys>(batchHolder, &last.key, v);
  // Set before remove: when b is the last batch itself, its key ends up absent.
  KeyedRemove<BatchKeys>(batchHolder.map, &batches[b].key, false);
  batches[v] = last;
  --batchList->length;
}

}  // namespace

bool ScatterToBatchesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  // The record is read only once there is work: a worker handed no range touches nothing.
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const MapHolder batches = ReadHolder(jobData);
    auto* records = ReadField<GrowableList*>(jobData, 16);
    auto* batchList = ReadField<GrowableList*>(jobData, 24);
    int32_t* fillCounters = ReadField<int32_t*>(jobData, 32);
    int32_t* instanceList = ReadField<int32_t*>(jobData, 48);
    const InstanceKeyRecord* items = Items<InstanceKeyRecord>(records);
    const DrawBatch* drawBatches = Items<DrawBatch>(batchList);
    for (int32_t i = begin; i < end; ++i) {
      int32_t b;
      if (!FindKey<BatchKeys>(batches.map, &items[i].key, &b)) continue;
      const int32_t slot = FetchAdd(&fillCounters[kCounterStride * static_cast<int64_t>(b)], 1);
      instanceList[drawBatches[b].firstEntry + slot] = items[i].value;
    }
  });
}

bool BucketDrawsByKeyJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const auto* rangeMap = ReadField<const ConcurrentHashMap*>(jobData, 0);
  auto* rangeList = ReadField<GrowableList*>(jobData, 16);
  auto* batchList = ReadField<GrowableList*>(jobData, 24);
  int32_t* batchOrder = ReadField<int32_t*>(jobData, 32);
  const uint32_t orderCount = ReadField<uint32_t>(jobData, 40);
  BatchRange* ranges = Items<BatchRange>(rangeList);
  DrawBatch* batches = Items<DrawBatch>(batchList);
  const int32_t rangeCount = rangeList->length;

  int32_t firstBatch = 0;
  for (int32_t r = 0; r < rangeCount; ++r) {
    ranges[r].firstBatch = firstBatch;
    firstBatch += ranges[r].batchCount;
  }
  auto* counts = static_cast<int32_t*>(MallocTracked(4 * static_cast<int64_t>(rangeCount), 4, kScratchAllocator, 0));
  FillBytes(counts, 0, 4 * static_cast<uint64_t>(rangeCount));
  if (rangeMap->allocatedCount > 0) {
    for (int32_t i = 0; i < batchList->length; ++i) {
      int32_t r;
      if (!FindKey<RangeKeys>(rangeMap, &batches[i].key.range, &r)) continue;
      batchOrder[ranges[r].firstBatch + counts[r]] = i;
      ++counts[r];
    }
  }
  // A batch without a range left its place in the order unwritten: what the player had there
  // names no batch of the list unless it happens to.
  int32_t sum = 0;
  for (uint32_t j = 0; j < orderCount; ++j) {
    const int32_t i = batchOrder[j];
    if (static_cast<uint32_t>(i) >= static_cast<uint32_t>(batchList->length)) continue;
    DrawBatch& batch = batches[i];
    batch.firstEntry = sum;
    sum += batch.instanceCount;
  }
  FreeTracked(counts, kScratchAllocator);
  return false;
}

void ReleaseDrawBatchesJob(void* removeList, void* records, void* rangeHolderRecord, void* batchHolderRecord,
                           void* ranges, void* drawBatches) {
  const auto* remove = static_cast<const KeyList*>(removeList);
  GrowableList* recordList = *static_cast<GrowableList**>(records);
  GrowableList* rangeList = *static_cast<GrowableList**>(ranges);
  GrowableList* batchList = *static_cast<GrowableList**>(drawBatches);
  const MapHolder rangeHolder = ReadHolder(rangeHolderRecord);
  const MapHolder batchHolder = ReadHolder(batchHolderRecord);

  const int32_t n = recordList->length;
  const int32_t count = remove->count;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t q = remove->items[count - 1 - k];
    InstanceKeyRecord* items = Items<InstanceKeyRecord>(recordList);
    int32_t b;
    if (FindKey<BatchKeys>(batchHolder.map, &items[q].key, &b)) {
      if (Items<DrawBatch>(batchList)[b].instanceCount-- == 1)
        ReleaseBatch(batchHolder, rangeHolder, batchList, rangeList, b);
    }
    items[q] = items[n - 1 - k];  // the last live record fills the hole
  }
  const int32_t length = n - count;
  if (recordList->capacity < length)
    GrowList(recordList, &recordList->allocator, static_cast<int32_t>(NextPowerOfTwo(static_cast<uint64_t>(length))),
             static_cast<int32_t>(sizeof(InstanceKeyRecord)));
  recordList->length = length;
}

}  // namespace flare::FLARE_VARIANT
