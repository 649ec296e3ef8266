// Renderer draw data and materials: each renderer's shared slot (material list, the flag bytes
// that culling reads, bounds and copied words) and its instances' world bounds, mirrored bits and
// view LOD state; the classification of the materials that a map knows, through the engine; and
// the scan that sorts renderers by their group value or by a material of a given set.
#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/DebugCheck.h"
#include "job_kernels/rendering/Geometry.h"

namespace flare::FLARE_VARIANT {
namespace {

// A renderer's material values: up to 7 inline, 8 or more in a heap array of allocator 4.
struct MaterialList {
  // Filled only for an inline list, where it repeats count with negative values clamped to 0.
  // UsesMaterialOf goes by count and isInline, not by this field.
  uint16_t inlineCount;
  uint16_t unused0;
  int32_t inlineValues[7];
  int32_t* values;
  int32_t heapLength;
  // Room in the heap array, in values rather than bytes. ReleaseMaterialList hands it back with
  // the block, so it must stay the capacity that was allocated, not the length in use.
  int32_t heapCapacity;
  AllocatorHandle allocator;
  int32_t zero0;
  uint8_t isInline;
  // Bit 0 set means that this list must release its heap array. It stays 0 for an inline list.
  uint8_t owned;
  uint16_t zero1;
  int32_t count;
};
// Slots are addressed as raw memory with a stride of sizeof(MaterialList), so a changed size or a
// moved field would misread the lists already stored.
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
  // This needs the old length, so it runs before the new one is stored. Shrinking clears nothing:
  // the items past the new end keep their bytes until the list grows over them again.
  if (length > list->length)
    FillBytes(ListItems(list) + list->length, 0, static_cast<uint64_t>(length - list->length) * 4);
  list->length = length;
}

// The header lives in scratch memory too, so the items go first, while their pointer can still be
// read, and the header goes last. The list must not be used afterwards.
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
      // n counts the candidates left from lo. With 4 left, the probe is the third: a smaller probe
      // leaves (4 - 1) / 2 = 1 value above it, a larger one leaves 4 / 2 = 2 below it.
      n = (n - 1) / 2;
    } else {
      n = n / 2;
    }
  }
  return false;
}

bool InSet(const IntHashSet* set, int32_t key) {
  const uint32_t capacity = static_cast<uint32_t>(set->capacity);
  // The mask picks a valid bucket only if bucketCapacity is a power of two. Compared as unsigned,
  // a negative entry index exceeds every capacity, so the same test that bounds the index also
  // ends the chain.
  for (int32_t e = set->buckets[HashInt32(key) & static_cast<uint32_t>(set->bucketCapacity - 1)];
       static_cast<uint32_t>(e) < capacity; e = set->next[e])
    if (set->keys[e] == key) return true;
  return false;
}

bool UsesMaterialOf(const MaterialList& list, const IntHashSet* set) {
  // Leaves before the buckets are read when the set has handed out no entry, or when the renderer
  // has no materials.
  if (list.count <= 0 || set->allocatedIndex <= 0) return false;
  FLARE_DEBUG_CHECK(!list.isInline || list.count <= 7);
  const int32_t* values = list.isInline ? list.inlineValues : list.values;
  for (int32_t k = 0; k < list.count; ++k)
    if (InSet(set, values[k])) return true;
  return false;
}

// Appends a block of values with one atomic add on the list's length; the list never grows.
void AppendBlock(GrowableList* out, const int32_t* buffer, int32_t k) {
  // The add returns the old length, so each caller owns the slots from at to at + k - 1 and
  // parallel appends never overlap. Blocks land in whatever order the adds happen. Room for all
  // appends must be reserved before the job starts.
  const int32_t at = FetchAdd(&out->length, k);
  FLARE_DEBUG_CHECK(at + k <= out->capacity);
  CopyBytes(ListItems(out) + at, buffer, static_cast<uint64_t>(k) * 4);
}

// A renderer yields at most one value, to one of the two buffers, so buffers of this size cannot
// overflow within a block.
constexpr int32_t kBlock = 128;

// ---------------------------------------------------------------- draw data

constexpr AllocatorHandle kMaterialAllocator = 4;

template <typename T>
T* Column(void* jobData, int offset) {
  return ReadField<T*>(jobData, offset);
}
// The stride is in bytes and may differ from sizeof(T), so a row of several values can be reached
// through its first: row 3 with a stride of 24 starts at byte 72.
template <typename T>
T& Row(void* jobData, int offset, int64_t index, int64_t stride = sizeof(T)) {
  return *reinterpret_cast<T*>(ReadField<uint8_t*>(jobData, offset) + index * stride);
}
int32_t ListItem(void* jobData, int offset, int32_t index) {
  GrowableList* list = ReadField<GrowableList*>(jobData, offset);
  FLARE_DEBUG_CHECK(index >= 0 && index < list->length);
  return ListItems(list)[index];
}

// Two steps: the column at 504 turns the instance into an index for the list at 552, which holds
// the dense index.
int32_t DenseIndexOfInstance(void* d, int32_t instance) { return ListItem(d, 552, Column<int32_t>(d, 504)[instance]); }

MaterialList MakeMaterialList(void* d, int32_t r) {
  const int32_t count = Column<int16_t>(d, 216)[r];
  // The renderer's materials are a run in the column at 440 that starts here. Each entry of the
  // run is in turn an index into the values at 456.
  const uint32_t firstSlot = Column<uint32_t>(d, 200)[r];
  const int32_t* materialIndex = Column<int32_t>(d, 440) + firstSlot;
  const int32_t* materialValue = Column<int32_t>(d, 456);
  MaterialList list;
  // Clearing everything leaves values null and owned 0 for an inline list, which is how
  // ReleaseMaterialList later knows that there is nothing to free.
  FillBytes(&list, 0, sizeof list);
  list.count = count;
  int32_t* values = list.inlineValues;
  if (count < 8) {
    list.isInline = 1;
    // A negative count ends up here as well: inlineCount becomes 0, the copy loop below does not
    // run, and count keeps the negative number, which UsesMaterialOf treats as empty.
    list.inlineCount = static_cast<uint16_t>(count > 0 ? count : 0);
  } else {
    // Capacity is rounded up to a power of two and is at least 16, so 20 materials get room for
    // 32.
    list.heapCapacity = static_cast<int32_t>(NextPowerOfTwo(static_cast<uint64_t>(count > 16 ? count : 16)));
    list.values = static_cast<int32_t*>(
        MallocTracked(4 * static_cast<int64_t>(list.heapCapacity), 64, static_cast<int32_t>(kMaterialAllocator), 1));
    list.heapLength = count;
    list.allocator = kMaterialAllocator;
    list.owned = 1;
    values = list.values;
  }
  for (int32_t k = 0; k < count; ++k) values[k] = materialValue[materialIndex[k]];
  return list;
}

void ReleaseMaterialList(const MaterialList& old) {
  // An inline list stops at the null pointer. A heap array is released only if the list owns it
  // and its allocator handle is above 1.
  if (old.values == nullptr || (old.owned & 1) == 0 || old.allocator <= 1) return;
  ReleaseBlock(old.values, old.allocator, 4, old.heapCapacity, 2, HostFree::IndexAloneSkipOne);
}

void SharedFlagBytes(uint32_t d, uint32_t L, int32_t levels, uint8_t out[2]) {
  // Bit 0 needs L to be 0xFFFE or 0xFFFF and bits 12 to 14 of d to hold the value 1; bit 1 copies
  // bit 17 of d. So d = 0x21000 with L = 0xFFFF gives 3.
  out[0] = static_cast<uint8_t>((L >= 0xFFFE && (d & 0x7000) == 0x1000 ? 1 : 0) | (((d >> 17) & 1) << 1));
  const uint32_t shadowBits = (d >> 10) & 3;
  // The two-bit field sets bit 1 when it is 0 and bit 2 when it is 3; the values 1 and 2 set
  // neither. Bit 0 is clear only for L = 0xFFFF, so 0xFFFE sets it.
  out[1] = static_cast<uint8_t>((L != 0xFFFF ? 1 : 0) | (shadowBits == 0 ? 2 : 0) | (shadowBits == 3 ? 4 : 0) |
                                (levels >= 2 ? 8 : 0) | ((d >> 20) & 1 ? 16 : 0));
}

int32_t SlotWord896(void* d, int32_t r, uint32_t flagWord) {
  const auto* map = ReadField<const ConcurrentHashMap*>(d, 520);
  // The result is -1 when bits 2 to 9 of the flag word are all zero or the map is empty, and also
  // when the key is not found below.
  if ((flagWord & 0x3FC) == 0 || LoadRelaxed(&map->allocatedCount) < 1) return -1;
  const int32_t key = Column<int32_t>(d, 104)[r];
  const int32_t e = HashMapFind(map, key, BucketOf<KeyHash::Identity>(map, key));
  if (e < 0) return -1;
  // The low byte is the field from the flag word and the map's value sits above it: field 3 and
  // value 5 give 5 * 256 + 3 = 1283. The top 8 bits of the value are shifted out.
  return static_cast<int32_t>(((flagWord >> 2) & 0xFF) | (static_cast<uint32_t>(map->values[e]) << 8));
}

// Every view's per-instance mesh LOD bytes go back to "nothing stored" at dense index p.
void ResetViewLodState(void* d, int32_t p) {
  const auto* views = ReadField<const ConcurrentHashMap*>(d, 960);
  const uint8_t* records = reinterpret_cast<const uint8_t*>(views->values);
  // Walks each bucket's chain, since the entries in use need not be contiguous. The record of an
  // entry is 48 bytes: two list headers of 24 bytes, whose items are single bytes indexed by p.
  for (int32_t b = 0; b <= views->bucketMask; ++b) {
    for (int32_t e = views->buckets[b]; e >= 0 && e < views->capacity; e = views->next[e]) {
      for (int list = 0; list < 2; ++list) {
        auto* header = reinterpret_cast<const GrowableList*>(records + 48 * static_cast<int64_t>(e) + 24 * list);
        FLARE_DEBUG_CHECK(p < header->length);
        static_cast<uint8_t*>(header->items)[p] = 255;
      }
    }
  }
}

void BuildRenderer(void* d, int32_t r) {
  // With this byte set, renderer r has exactly one instance, also numbered r. Otherwise the
  // instances are a run with its own start and length, and a renderer with no instances leaves its
  // slot untouched.
  const bool oneEach = ReadField<uint8_t>(d, 0) != 0;
  int32_t n = 1;
  int32_t first = r;
  if (!oneEach) {
    n = Column<int32_t>(d, 248)[r];
    if (n < 1) return;
    first = Column<int32_t>(d, 232)[r];
  }
  const int32_t m = Column<int32_t>(d, 168)[r];
  const uint32_t flagWord = Column<uint32_t>(d, 136)[r];
  // Keeps the low 16 bits, so a stored -1 becomes the 0xFFFF that SharedFlagBytes tests for.
  const uint32_t L = static_cast<uint32_t>(Column<int32_t>(d, 120)[r]) & 0xFFFFu;
  const int32_t levels = Row<int32_t>(d, 376, m, 12);

  // The shared slot is looked up through the first instance alone, so all instances of a renderer
  // must belong to the same slot.
  const int32_t s = ListItem(d, 792, Column<int32_t>(d, 576)[DenseIndexOfInstance(d, first)]);
  const int32_t word896 = SlotWord896(d, r, flagWord);
  const MaterialList list = MakeMaterialList(d, r);
  MaterialList& slotList = Row<MaterialList>(d, 832, s);
  // Must come before the slot is overwritten, which would lose the pointer to the old heap array.
  // It reads whatever the slot holds, so a slot never built before has to be zeroed.
  ReleaseMaterialList(slotList);

  const float* local = &Row<float>(d, 24, r, 24);
  Column<int32_t>(d, 816)[s] = Column<int32_t>(d, 8)[r];
  // Hands the heap array, if there is one, over to the slot. The local copy must not release it.
  slotList = list;
  Column<int32_t>(d, 848)[s] = Column<int32_t>(d, 360)[m];
  CopyBytes(&Row<uint8_t>(d, 864, s, 24), local, 24);
  SharedFlagBytes(flagWord, L, levels, &Row<uint8_t>(d, 880, s, 2));
  Column<int32_t>(d, 896)[s] = word896;
  CopyBytes(&Row<uint8_t>(d, 912, s, 12), &Row<uint8_t>(d, 376, m, 12), 12);
  Column<int32_t>(d, 928)[s] = Column<int32_t>(d, 56)[r];

  const float cx = local[0], cy = local[1], cz = local[2], ex = local[3], ey = local[4], ez = local[5];
  uint64_t* mirrored = Column<uint64_t>(d, 600);
  for (int32_t i = first; i < first + n; ++i) {
    const int32_t p = DenseIndexOfInstance(d, i);
    const float* M = &Row<float>(d, 312, i, 64);
    float* world = &Row<float>(d, 624, p, 24);
    for (int a = 0; a < 3; ++a) {
      // The centre goes through the full matrix, with its translation in elements 12 to 14. The
      // extents use absolute products without translation, so the box still encloses the rotated
      // one: a quarter turn about z makes extents (1, 2, 3) into (2, 1, 3).
      world[a] = ((M[4 + a] * cy + M[a] * cx) + M[8 + a] * cz) + M[12 + a];
      world[3 + a] = (__builtin_fabsf(M[4 + a] * ey) + __builtin_fabsf(M[a] * ex)) + __builtin_fabsf(M[8 + a] * ez);
    }
    // A negative determinant means that the instance's matrix mirrors. The bit is written either
    // way, so an old one does not survive.
    SetBit64(mirrored, p, Determinant3(M) < 0.0f);
    ResetViewLodState(d, p);
    Column<int32_t>(d, 640)[p] = -1;
    CopyBytes(&Row<uint8_t>(d, 760, p, 8), &Row<uint8_t>(d, 280, r, 8), 8);
  }
}

}  // namespace

// Ranges count renderers, and they run in parallel without a lock. Two renderers must therefore
// not reach the same shared slot, or both would release and replace its material list.
bool BuildRendererDrawDataJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t r = begin; r < end; ++r) BuildRenderer(jobData, r);
  });
}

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
      // Ids that the map does not know are dropped here, so n can be smaller than the number of
      // ids given.
      if (HashMapFind(map, e, BucketOf<KeyHash::Jenkins>(map, e)) >= 0) ListAppend(scratch, e);
    }
  }
  const int32_t n = scratch->length;
  // With nothing to classify, the three result lists keep the contents and lengths they had.
  if (n == 0) {
    FreeScratch(scratch);
    return;
  }
  GrowableList* a = *static_cast<GrowableList**>(listA);
  GrowableList* b = *static_cast<GrowableList**>(listB);
  GrowableList* c = *static_cast<GrowableList**>(listC);
  GrowableList* const results[3] = {a, b, c};
  // The engine writes through plain spans and cannot grow a list, so each list gets room for the
  // worst case of n items first. The item pointers are read only after this, because growing may
  // move the items.
  for (GrowableList* list : results) {
    if (list->capacity < n) GrowList(list, &list->allocator, ListCapacityFor(n));
    list->length = n;
  }
  Span spans[4] = {{scratch->items, n, 0}, {a->items, n, 0}, {b->items, n, 0}, {c->items, n, 0}};
  const int32_t k = ClassifyMaterialsImpl(&spans[0], &spans[1], &spans[2], &spans[3]);
  FLARE_DEBUG_CHECK(k >= 0 && k <= n);
  // The call splits the n materials: k entries stay in a, and the other n - k in b and c. With n =
  // 10 and k = 4 the lengths become 4, 6 and 6, so these calls only shrink.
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
      // Comparing the remaining length avoids an overflow of blockBegin + kBlock near the end of
      // the int32 range. A range of 300 goes as 128, 128 and 44.
      const int32_t blockEnd = end - blockBegin > kBlock ? blockBegin + kBlock : end;
      int32_t materialBuffer[kBlock];
      int32_t groupBuffer[kBlock];
      int32_t materialCount = 0;
      int32_t groupHits = 0;
      for (int32_t r = blockBegin; r < blockEnd; ++r) {
        const int32_t v = valueOf[r];
        // Excluded values drop out before either test. The array must be ascending for the binary
        // search to find them.
        if (excludedCount > 0 && InAscending(excluded, excludedCount, v)) continue;
        bool inGroup = false;
        for (int32_t g = 0; g < groupCount && !inGroup; ++g) inGroup = groupValues[g] == groupOf[r];
        // The group match wins: such a renderer is not tested for materials and never appears in
        // both results.
        if (inGroup) {
          groupBuffer[groupHits++] = v;
        } else if (UsesMaterialOf(lists[r], set)) {
          materialBuffer[materialCount++] = v;
        }
      }
      // A count of 0 is harmless: the length grows by 0 and no bytes are copied.
      AppendBlock(outMaterial, materialBuffer, materialCount);
      AppendBlock(outGroup, groupBuffer, groupHits);
    }
  });
}

}  // namespace flare::FLARE_VARIANT
