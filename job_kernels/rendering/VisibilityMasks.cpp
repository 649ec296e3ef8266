// Per-instance bytes and bit arrays turned into 64-bit masks, and the indices whose bit is set
// compacted into dense outputs: a block of at most 64 indices becomes one mask (bit k for index
// blockBegin + k), one atomic add reserves the mask's population of output slots, and the set bits
// are written from the lowest, in index order.
//
// A range longer than 64 indices is taken in blocks of 64 from its start, each with its own mask,
// so no index ever shifts past bit 63. The jobs that address the word begin / 64 need ranges that
// start at multiples of 64; their blocks then do too.
#include "job_kernels/frame/Job.h"
#include "job_kernels/rendering/Bits.h"
#include "job_kernels/rendering/Containers.h"

namespace flare::FLARE_VARIANT {
namespace {

template <typename T>
T Field(void* jobData, int offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(jobData) + offset);
}

// The parallel-for loop of the two jobs that also act on an empty range: such a range is handed
// to body as a block of length 0.
template <typename Body>
inline bool ForEachRangeWithEmpty(WorkStealingRanges* ranges, int32_t jobIndex, Body&& body) {
  int32_t begin = 0;
  int32_t end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    // The empty range still reaches the body, so a job that stores its mask writes a zero word for
    // it instead of leaving the old one.
    if (begin >= end)
      body(begin, 0);
    else
      ForEachBlock(begin, end, body);
  }
  return false;
}

// The upper bits of n pick the word and the low six the bit: n = 70 is bit 6 of word 1.
inline bool BitOf(const uint64_t* words, uint32_t n) { return (words[n >> 6] >> (n & 63)) & 1u; }

}  // namespace

bool CompactFlaggedJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint32_t* handles = Field<const uint32_t*>(jobData, 0);
    const int32_t* handleToIndex = ListItems(Field<GrowableList*>(jobData, 32));
    const int32_t* indexToSharedHandle = Field<const int32_t*>(jobData, 56);
    const uint8_t* bounds = Field<const uint8_t*>(jobData, 104);
    const int32_t* values = Field<const int32_t*>(jobData, 120);
    const int32_t* sharedHandleToShared = ListItems(Field<GrowableList*>(jobData, 272));
    const uint8_t* sharedFlags = Field<const uint8_t*>(jobData, 360);
    int32_t* counter = Field<int32_t*>(jobData, 440);
    uint32_t* outHandles = Field<uint32_t*>(jobData, 448);
    int32_t* outValues = Field<int32_t*>(jobData, 464);
    uint8_t* outCentres = Field<uint8_t*>(jobData, 480);
    ForEachBlock(begin, end, [&](int32_t first, int32_t length) {
      uint64_t mask = 0;
      for (int32_t k = 0; k < length; ++k) {
        const uint32_t h = handles[first + k];
        // All ones marks an entry without a handle. It must be skipped before the lookup below,
        // which would index far outside the table.
        if (h == 0xFFFFFFFFu) continue;
        // Three lookups lead from handle to index, to shared handle, to shared entry. The entry
        // has two flag bytes, and bit 0 of the first one decides.
        const int32_t s = sharedHandleToShared[indexToSharedHandle[handleToIndex[h]]];
        if (sharedFlags[2 * static_cast<int64_t>(s)] & 1u) mask |= uint64_t{1} << k;
      }
      if (mask == 0) return;
      // One add reserves a run of slots for the block, so parallel blocks never share one. A mask
      // of binary 10110 reserves 3 slots, filled by k = 1, 2 and 4 in that order. The output
      // arrays need room for all hits, as nothing here checks it.
      int32_t slot = FetchAdd(counter, PopCount(mask));
      ForEachSetBit(mask, [&](int32_t k) {
        const uint32_t h = handles[first + k];
        const int32_t i = handleToIndex[h];
        outHandles[slot] = h;
        // Copies the first 12 of the 24 bytes of bounds, which are the three floats of the centre.
        // The three outputs use the same slot, so they stay parallel.
        CopyBytes(outCentres + 12 * static_cast<int64_t>(slot), bounds + 24 * static_cast<int64_t>(i), 12);
        outValues[slot] = values[i];
        ++slot;
      });
    });
  });
}

bool BitArrayToMasksJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRangeWithEmpty(ranges, jobIndex, [&](int32_t first, int32_t length) {
    const uint64_t* bits = Field<const uint64_t*>(jobData, 8);
    const int32_t* indices = Field<const int32_t*>(jobData, 56);
    uint64_t* outWords = Field<uint64_t*>(jobData, 224);
    // Starts from zero and is stored whole, so bits left from an earlier run disappear, even for
    // an empty block.
    uint64_t word = 0;
    for (int32_t k = 0; k < length; ++k)
      if (BitOf(bits, static_cast<uint32_t>(indices[first + k]))) word |= uint64_t{1} << k;
    // A plain store is enough because each word belongs to a single block. A range starting at 100
    // would write word 1 and overwrite the result of the block that starts at 64.
    outWords[first / kMaskBlock] = word;
  });
}

bool BoolsToBitArrayJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRangeWithEmpty(ranges, jobIndex, [&](int32_t first, int32_t length) {
    const uint8_t* bytes = Field<const uint8_t*>(jobData, 0);
    uint64_t* words = Field<uint64_t*>(jobData, 24);
    uint64_t word = 0;
    int32_t k = 0;
    // Blocks shorter than 6 go straight to the byte loop. For a length of 10, the groups cover
    // bytes 0 to 7 and the loop after them takes 8 and 9.
    if (length >= 6) {
      // Four bytes at a time: a zero group sets nothing.
      for (; k + 4 <= length; k += 4) {
        // Copying the bytes out avoids an unaligned read through a wider pointer, since first + k
        // need not suit a 32-bit load.
        uint32_t group;
        CopyBytes(&group, bytes + first + k, 4);
        if (group == 0) continue;
        for (int32_t b = 0; b < 4; ++b)
          if (bytes[first + k + b] != 0) word |= uint64_t{1} << (k + b);
      }
    }
    for (; k < length; ++k)
      if (bytes[first + k] != 0) word |= uint64_t{1} << k;
    // Several views may OR into one shared array at once.
    uint64_t* target = words + first / kMaskBlock;
    // Only a first guess for the exchange below, so a relaxed load will do: a stale value just
    // costs another round.
    uint64_t old = LoadRelaxed(target);
    // A failed exchange reloads old, so each retry merges into the latest word and no other view's
    // bits are lost. Bits are only added here; the array has to be cleared elsewhere before a new
    // set is built.
    while (!__atomic_compare_exchange_n(target, &old, old | word, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
  });
}

bool NewlyVisibleJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t base = Field<int32_t>(jobData, 0);
    // The count is read through a pointer when the range runs, so it can be a number that an
    // earlier job produced.
    const int32_t itemCount = *Field<const int32_t*>(jobData, 8);
    const int32_t* values = Field<const int32_t*>(jobData, 32);
    uint64_t* incoming = Field<uint64_t*>(jobData, 136);
    uint64_t* kept = Field<uint64_t*>(jobData, 168);
    int32_t* counter = Field<int32_t*>(jobData, 248);
    int32_t* outValues = Field<int32_t*>(jobData, 256);
    // Here a range counts 64-bit words, not items: word w covers items 64 * w to 64 * w + 63.
    for (int32_t w = begin; w < end; ++w) {
      // The bits of items that exist; a word wholly past the item count has none.
      int64_t r = static_cast<int64_t>(itemCount) - 64 * static_cast<int64_t>(w);
      if (r >= 64) r = 64;
      // Keeps the lowest r bits: r = 10 shifts by 54 and leaves ten ones, and r = 64 shifts by 0
      // and leaves all. Zero needs its own case, because its shift would also be 0 and would keep
      // every bit.
      const uint64_t valid = r <= 0 ? 0 : ~uint64_t{0} >> ((-r) & 63);
      const uint64_t a = incoming[w];
      const uint64_t p = kept[w];
      // The incoming word is consumed: it is cleared for the next round of ORs, after its value
      // was saved in a. Its valid bits become the kept word that the next run compares with.
      incoming[w] = 0;
      kept[w] = a & valid;
      // Picks the bits that were kept before and are absent from the incoming word. With p = 0110
      // and a = 0011 in binary, only bit 2 is reported and the kept word becomes 0011.
      const uint64_t f = p & ~a & valid;
      if (f == 0) continue;
      // The counter starts from its own value and base shifts the slots, so this job's output can
      // begin partway into a shared array.
      int32_t slot = base + FetchAdd(counter, PopCount(f));
      ForEachSetBit(f, [&](int32_t b) { outValues[slot++] = values[64 * static_cast<int64_t>(w) + b]; });
    }
  });
}

bool SelectPendingType1Job(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* handleToIndex = ListItems(Field<GrowableList*>(jobData, 16));
    const uint32_t* handles = Field<const uint32_t*>(jobData, 24);
    const uint32_t* indexToSharedHandle = Field<const uint32_t*>(jobData, 40);
    const uint64_t* choiceWords = Field<const uint64_t*>(jobData, 192);
    const int32_t* sharedHandleToShared = ListItems(Field<GrowableList*>(jobData, 256));
    const int32_t* sharedValues = Field<const int32_t*>(jobData, 280);
    const uint64_t* pendingBits = Field<const uint64_t*>(jobData, 432);
    const bool invert = Field<uint8_t>(jobData, 456) != 0;
    uint64_t* doneWords = Field<uint64_t*>(jobData, 472);
    int32_t* outValues = Field<int32_t*>(jobData, 496);
    uint32_t* outHandles = Field<uint32_t*>(jobData, 512);
    int32_t* counter = Field<int32_t*>(jobData, 528);
    ForEachBlock(begin, end, [&](int32_t first, int32_t length) {
      // The choice and done words are indexed by position in the handle list, while the pending
      // bits below are indexed by the handle itself.
      const uint64_t c = choiceWords[first / kMaskBlock];
      const uint64_t d = doneWords[first / kMaskBlock];
      uint64_t mask = 0;
      for (int32_t k = 0; k < length; ++k) {
        const uint32_t h = handles[first + k];
        // A candidate needs a handle with its low bit set and a pending bit, and must not be
        // marked done already.
        if ((h & 1u) != 1u || !BitOf(pendingBits, h) || ((d >> k) & 1u)) continue;
        // Without invert a set choice bit selects the entry; with invert a clear one does.
        if ((((c >> k) & 1u) != 0) != invert) mask |= uint64_t{1} << k;
      }
      if (mask == 0) return;
      // Marks the picks as done so that a later run over the same words skips them. The store is
      // not atomic, so no two ranges may share a word.
      doneWords[first / kMaskBlock] = d | mask;
      int32_t slot = FetchAdd(counter, PopCount(mask));
      ForEachSetBit(mask, [&](int32_t k) {
        const uint32_t h = handles[first + k];
        outValues[slot] = sharedValues[sharedHandleToShared[indexToSharedHandle[handleToIndex[h]]]];
        outHandles[slot] = h;
        ++slot;
      });
    });
  });
}

bool SelectBySortedKeysJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t* values = Field<const int32_t*>(jobData, 24);
    const uint32_t* handles = Field<const uint32_t*>(jobData, 40);
    const int32_t* handleToIndex = ListItems(Field<GrowableList*>(jobData, 256));
    const int32_t* keys = Field<const int32_t*>(jobData, 312);
    const int32_t* sortedKeys = Field<const int32_t*>(jobData, 424);
    const int32_t sortedKeyCount = Field<int32_t>(jobData, 432);
    GrowableList* out = Field<GrowableList*>(jobData, 440);
    // Without keys nothing can match. The return ends only this range; the job goes on to fetch
    // the next one.
    if (sortedKeyCount == 0) return;
    ForEachBlock(begin, end, [&](int32_t first, int32_t length) {
      uint64_t mask = 0;
      for (int32_t k = 0; k < length; ++k) {
        const int32_t key = keys[handleToIndex[handles[first + k]]];
        int32_t lo = 0, n = sortedKeyCount;
        // Binary search over ascending keys, with n candidates left from lo. The break on a hit
        // leaves this loop only, and the block continues with its next handle.
        while (n > 0) {
          const int32_t mid = lo + n / 2;
          if (sortedKeys[mid] == key) {
            mask |= uint64_t{1} << k;
            break;
          }
          if (sortedKeys[mid] < key) {
            lo = mid + 1;
            n = (n - 1) / 2;
          } else {
            n = n / 2;
          }
        }
      }
      if (mask == 0) return;
      // The list's own length is the counter here. It is raised before the items are written and
      // the list does not grow, so the capacity must cover every match, and readers must wait
      // until the job has finished.
      int32_t slot = FetchAdd(&out->length, PopCount(mask));
      int32_t* items = ListItems(out);
      ForEachSetBit(mask, [&](int32_t k) { items[slot++] = values[first + k]; });
    });
  });
}

}  // namespace flare::FLARE_VARIANT
