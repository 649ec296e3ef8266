// Allocate and dispose jobs of the player's containers, and the trivial entries. Each dispose job
// frees the container's blocks and then the record that held them; which allocator argument the
// host call gets (whole handle or index alone), whether index 1 is skipped and the request fields
// of a table allocator differ from job to job, so every call names them.
#include "job_kernels/rendering/Containers.h"

namespace flare::FLARE_VARIANT {
namespace {

// Frees the player's containers and allocates the range tables of block lists. A dispose job takes
// its record or buffer from the job data, frees the inner blocks first and the record last,
// because the record holds the pointers to them and often the allocator handle too. Most frees
// pass through FreeWhole or ReleaseBlock; the descriptors of a block list pass through
// ReleaseDescriptor instead. Each body does its whole work in one call and ignores the
// work-stealing ranges.
const char kInvalidOperation[] = "System.InvalidOperationException";
const char kBitArrayGone[] = "UnsafeBitArray has yet to be created or has been destroyed!";
const char kTextGone[] = "UnsafeText has yet to be created or has been destroyed!";
const char kRingQueueGone[] = "UnsafeRingQueue has yet to be created or has been destroyed!";
const char kQueueGone[] = "UnsafeQueue has yet to be created or has been destroyed!";
const char kHashContainerGone[] = "Hash based container has yet to be created or has been destroyed!";

// This and the following structs lay out the player's records, so field order and size are fixed.
// The unread fields only keep the others at their offsets.
struct UnsafeBitArray {
  uint64_t* words;
  int32_t length;
  int32_t unread;
  AllocatorHandle allocator;
  int32_t unread2;
};
struct UnsafeText {
  uint8_t* bytes;
  int32_t length;
  int32_t capacity;
  AllocatorHandle allocator;
  int32_t unread;
};
struct UnsafeRingQueue {
  uint32_t* items;
  AllocatorHandle allocator;
  uint8_t unread[20];
};
struct QueueData {
  void* firstBlock;  // each block begins with the pointer to the next one
  uint8_t unread[24];
};
struct UnsafeQueue {
  QueueData* data;
  AllocatorHandle allocator;
  int32_t unread;
};
// The header carries no allocator that is read here; the job data supplies it.
struct IndirectBufferHeader {
  void* buffer;
  uint8_t unread[40];
};
// The blocks in the chains have their own allocator, given by blockIndex and blockVersion. The
// ranges table is described by its own AllocatorBlock, so it can come from a different one.
struct BlockListData {
  uint16_t blockIndex;
  uint16_t blockVersion;
  uint32_t unread;
  // Points to chainCount chain heads; a head may be null.
  void** chains;
  int32_t chainCount;
  int32_t unread2;
  AllocatorBlock ranges;  // rangeCount records of 24 bytes
  int32_t rangeCount;
};
// The dispose jobs pass these record sizes as literal byte counts, so a changed size must be
// changed there as well.
static_assert(sizeof(UnsafeBitArray) == 24 && sizeof(UnsafeText) == 24 && sizeof(UnsafeRingQueue) == 32 &&
              sizeof(UnsafeQueue) == 16 && sizeof(QueueData) == 32 && sizeof(IndirectBufferHeader) == 48);
// 24 for ranges and 56 for rangeCount also fix AllocatorBlock at 32 bytes, the offset at which the
// allocate jobs find their next pointer.
static_assert(offsetof(BlockListData, chains) == 8 && offsetof(BlockListData, ranges) == 24 &&
              offsetof(BlockListData, rangeCount) == 56);

// Chain blocks are freed as 4096 items of one byte.
constexpr int32_t kBlockListBlockBytes = 4096;
constexpr int32_t kRangeRecordBytes = 24;

// Two words of job data: a record or buffer pointer, then an allocator.
struct PointerAndAllocator {
  void* pointer;
  AllocatorHandle allocator;
};

// Reads the first word of the job data as the record's address. The result may be null, and
// callers that tolerate this test it themselves.
template <typename T>
T* RecordAt(void* jobData) {
  return *static_cast<T**>(jobData);
}

// Disposed records get this handle in place of their own, so that they no longer name an allocator
// that has taken its memory back.
AllocatorHandle ZeroHandle() { return static_cast<AllocatorHandle>(g_allocatorHandles[0]); }

// The log2Alignment is an exponent: the 6 that callers here pass means 64 bytes.
void FreeWhole(void* pointer, AllocatorHandle handle, int32_t bytesPerItem, int32_t items, uint8_t log2Alignment) {
  ReleaseBlock(pointer, handle, bytesPerItem, items, log2Alignment, HostFree::WholeHandle);
}

// Frees a chain of blocks, each read for its successor before it goes.
void FreeChain(void* first, AllocatorHandle handle, int32_t bytesPerItem, int32_t items) {
  for (void* block = first; block != nullptr;) {
    // The link lies in the block's own first word, so it has to be read before the block is
    // released.
    void* following = *static_cast<void**>(block);
    FreeWhole(block, handle, bytesPerItem, items, 6);
    block = following;
  }
}

// data must not be null, since its first block is read at once. The chain goes before the record
// that holds its head. Each block is reported as one item of 16 bytes, whatever it stores.
void FreeQueueData(QueueData* data, AllocatorHandle handle) {
  FreeChain(data->firstBlock, handle, 16, 1);
  FreeWhole(data, handle, 32, 1, 6);
}

// A block list's ranges descriptor (or the list's own descriptor): a table allocator gets the
// descriptor itself, with items 0 asking for the free; a host allocator frees its pointer.
void ReleaseDescriptor(AllocatorBlock* descriptor) {
  descriptor->items = 0;
  // Indices from kFirstCustomAllocator up are looked up in g_allocatorTable, so the job's statics
  // initialiser must have mapped it. On this path any change to the descriptor's pointer is left
  // to the entry.
  if (descriptor->index >= kFirstCustomAllocator) {
    const AllocatorTableEntry& entry = g_allocatorTable[descriptor->index];
    entry.function(entry.state, descriptor);
    return;
  }
  if (descriptor->pointer == nullptr) return;
  // Index 1 gets no free call, yet the descriptor is still cleared below as if it had.
  if (descriptor->index != 1) FreeTracked(descriptor->pointer, descriptor->index);
  descriptor->pointer = nullptr;
  descriptor->allocatedItems = 0;
}

// The range table of a block list for n ranges, zero-filled; the previous table is not freed.
void AllocateRanges(AllocatorBlock* listDescriptor, int32_t n) {
  BlockListData* data = static_cast<BlockListData*>(listDescriptor->pointer);
  AllocatorBlock request;
  FillBytes(&request, 0, sizeof request);
  request.items = n;
  request.index = listDescriptor->index;
  request.version = listDescriptor->version;
  request.bytesPerItem = kRangeRecordBytes;
  request.log2Alignment = 6;
  if (request.index >= kFirstCustomAllocator) {
    const AllocatorTableEntry& entry = g_allocatorTable[request.index];
    entry.function(entry.state, &request);
  } else {
    request.pointer = MallocTracked(static_cast<int64_t>(n) * kRangeRecordBytes, 64, request.index, 1);
    // The host call reports no count, so it is set here. A table entry is expected to set its own,
    // as the clearing below depends on it.
    request.allocatedItems = n;
  }
  CopyBytes(&data->ranges, &request, sizeof request);
  data->rangeCount = n;
  // The size comes from the stored descriptor, not from n: 10 ranges from the host clear 10 * 24 =
  // 240 bytes, while a table allocator that reports more items has all of those cleared.
  FillBytes(data->ranges.pointer, 0,
            static_cast<uint64_t>(static_cast<int64_t>(data->ranges.bytesPerItem) * data->ranges.allocatedItems));
}

}  // namespace

// Two allocators are involved: the words go back to the one in the record, the record itself to
// the one in the job data.
bool BitArrayDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const PointerAndAllocator* job = static_cast<PointerAndAllocator*>(jobData);
  UnsafeBitArray* record = static_cast<UnsafeBitArray*>(job->pointer);
  if (record == nullptr) Abort(kInvalidOperation, kBitArrayGone);
  if (record->words != nullptr) {
    // Handles 0 and 1 skip the free, but the pointer and length are cleared all the same.
    if (static_cast<int32_t>(record->allocator) > 1) {
      FreeWhole(record->words, record->allocator, 8, 1, 6);
      record->allocator = ZeroHandle();
    }
    record->words = nullptr;
    record->length = 0;
  }
  FreeWhole(record, job->allocator, 24, 1, 6);
  return false;
}

// The list pointer must not be null, as it is read without a test. Both frees pass the index alone
// and skip index 1, unlike the jobs that use FreeWhole.
bool ListDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  GrowableList* list = RecordAt<GrowableList>(jobData);
  // Copied first because the record's handle may be reset below, before the record itself is freed
  // with it.
  const AllocatorHandle allocator = list->allocator;
  if (list->items != nullptr) {
    if (static_cast<int32_t>(allocator) > 1) {
      // Freed by capacity, not length: a capacity of 16 gives 16 items of 4 bytes, aligned to 4.
      ReleaseBlock(list->items, allocator, 4, list->capacity, 2, HostFree::IndexAloneSkipOne);
      list->allocator = ZeroHandle();
    }
    list->items = nullptr;
    list->length = 0;
    list->capacity = 0;
  }
  ReleaseBlock(list, allocator, 24, 1, 3, HostFree::IndexAloneSkipOne);
  return false;
}

// The two frees differ: the bytes go by index alone with index 1 skipped, the record by whole
// handle with 64-byte alignment.
bool TextDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  UnsafeText* text = RecordAt<UnsafeText>(jobData);
  if (text == nullptr) Abort(kInvalidOperation, kTextGone);
  const AllocatorHandle allocator = text->allocator;
  if (text->bytes != nullptr) {
    if (static_cast<int32_t>(allocator) > 1) {
      ReleaseBlock(text->bytes, allocator, 1, text->capacity, 0, HostFree::IndexAloneSkipOne);
      text->allocator = ZeroHandle();
    }
    text->bytes = nullptr;
    text->length = 0;
    text->capacity = 0;
  }
  FreeWhole(text, allocator, 24, 1, 6);
  return false;
}

bool RingQueueDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  UnsafeRingQueue* queue = RecordAt<UnsafeRingQueue>(jobData);
  if (queue == nullptr) Abort(kInvalidOperation, kRingQueueGone);
  // The copy outlives the reset of queue->allocator and is what frees the record.
  const AllocatorHandle allocator = queue->allocator;
  if (queue->items != nullptr) {
    if (static_cast<int32_t>(allocator) > 1) {
      FreeWhole(queue->items, allocator, 4, 1, 6);
      queue->allocator = ZeroHandle();
    }
    queue->items = nullptr;
  }
  FreeWhole(queue, allocator, 32, 1, 6);
  return false;
}

bool QueueDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  UnsafeQueue* queue = RecordAt<UnsafeQueue>(jobData);
  if (queue == nullptr) Abort(kInvalidOperation, kQueueGone);
  const AllocatorHandle allocator = queue->allocator;
  // A queue without data still has its record freed. Unlike the bit array and ring queue, no
  // handle test guards the inner free.
  if (queue->data != nullptr) {
    FreeQueueData(queue->data, allocator);
    queue->data = nullptr;
  }
  FreeWhole(queue, allocator, 16, 1, 6);
  return false;
}

// Frees the data record directly when there is no UnsafeQueue around it, so the handle comes from
// the job data.
bool QueueDataDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const PointerAndAllocator* job = static_cast<PointerAndAllocator*>(jobData);
  FreeQueueData(static_cast<QueueData*>(job->pointer), job->allocator);
  return false;
}

bool HashMapDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  IntHashSet* set = RecordAt<IntHashSet>(jobData);
  if (set == nullptr) Abort(kInvalidOperation, kHashContainerGone);
  const AllocatorHandle allocator = set->allocator;
  // Only buffer is released; keys, next and buckets are cleared without a free of their own.
  if (set->buffer != nullptr) FreeWhole(set->buffer, allocator, 1, 1, 6);
  set->bucketCapacity = 0;
  set->buffer = nullptr;
  set->keys = nullptr;
  set->next = nullptr;
  set->buckets = nullptr;
  set->count = 0;
  FreeWhole(set, allocator, 64, 1, 6);
  return false;
}

// The header must exist, but its buffer may be null. The buffer has to go first, since its address
// is lost with the header.
bool IndirectBufferDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const PointerAndAllocator* job = static_cast<PointerAndAllocator*>(jobData);
  IndirectBufferHeader* header = static_cast<IndirectBufferHeader*>(job->pointer);
  if (header->buffer != nullptr) FreeWhole(header->buffer, job->allocator, 1, 1, 6);
  FreeWhole(header, job->allocator, 48, 1, 6);
  return false;
}
// The same work under a second job name, since bodies are bound to jobs by function name.
bool IndirectBufferDisposeAltJob(void* jobData, void* a, void* p, WorkStealingRanges* r, int32_t i) {
  return IndirectBufferDisposeJob(jobData, a, p, r, i);
}

bool BufferDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const PointerAndAllocator* job = static_cast<PointerAndAllocator*>(jobData);
  if (job->pointer != nullptr) FreeWhole(job->pointer, job->allocator, 1, 1, 6);
  return false;
}

// Differs from BufferDisposeJob in the request: byte alignment instead of 64, and the index alone
// with index 1 skipped.
bool ByteBufferDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const PointerAndAllocator* job = static_cast<PointerAndAllocator*>(jobData);
  if (job->pointer != nullptr) ReleaseBlock(job->pointer, job->allocator, 1, 1, 0, HostFree::IndexAloneSkipOne);
  return false;
}

// The job data is itself the list's descriptor, and a null pointer in it means there is nothing to
// free.
bool BlockListDisposeJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  AllocatorBlock* descriptor = static_cast<AllocatorBlock*>(jobData);
  BlockListData* data = static_cast<BlockListData*>(descriptor->pointer);
  if (data == nullptr) return false;
  const AllocatorHandle blockAllocator = HandleOf(data->blockIndex, data->blockVersion);
  for (int32_t i = 0; i < data->chainCount; ++i)
    if (data->chains[i] != nullptr) FreeChain(data->chains[i], blockAllocator, 1, kBlockListBlockBytes);
  // The ranges descriptor lies inside the block that the next call frees, so this order cannot be
  // swapped.
  ReleaseDescriptor(&data->ranges);
  ReleaseDescriptor(descriptor);
  // With the pointer zeroed, a second run on the same job data returns at the null test.
  FillBytes(descriptor, 0, sizeof(AllocatorBlock));
  return false;
}
bool BlockListDisposeAltJob(void* jobData, void* a, void* p, WorkStealingRanges* r, int32_t i) {
  return BlockListDisposeJob(jobData, a, p, r, i);
}

bool AllocateItemsJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  // The job data is a 32-byte list descriptor followed by a pointer to the count. The count is
  // read when the job runs, so an earlier job can still write it.
  const int32_t* count = *reinterpret_cast<int32_t**>(static_cast<uint8_t*>(jobData) + 32);
  AllocateRanges(static_cast<AllocatorBlock*>(jobData), *count);
  return false;
}
bool AllocateItemsAltJob(void* jobData, void* a, void* p, WorkStealingRanges* r, int32_t i) {
  return AllocateItemsJob(jobData, a, p, r, i);
}

// As AllocateItemsJob, but the pointer at offset 32 leads to a list whose length, not capacity,
// gives the number of ranges.
bool AllocateItemsFromListJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const GrowableList* list = *reinterpret_cast<GrowableList**>(static_cast<uint8_t*>(jobData) + 32);
  AllocateRanges(static_cast<AllocatorBlock*>(jobData), list->length);
  return false;
}
bool AllocateItemsFromListAltJob(void* jobData, void* a, void* p, WorkStealingRanges* r, int32_t i) {
  return AllocateItemsFromListJob(jobData, a, p, r, i);
}

// These bodies ignore any job data; the first two only give a constant back to the caller.
int32_t ReturnOneJob() { return 1; }
int32_t ReturnZeroJob() { return 0; }
bool EmptyJob(void*, void*, void*, WorkStealingRanges*, int32_t) { return false; }

}  // namespace flare::FLARE_VARIANT
