// Sorting jobs over int32 keys: independent segments (introsort), one array of sorted runs merged
// in a single job, and the four jobs of one least-significant-digit radix pass. Parallel jobs read
// their record only once they have a range, so a job given none touches nothing.
#include "job_kernels/rendering/Atomics.h"
#include "job_kernels/rendering/Sort.h"
#include "job_kernels/frame/Job.h"

namespace flare::FLARE_VARIANT {
namespace {

template <typename T>
T Field(void* jobData, int offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(jobData) + offset);
}

inline int32_t Digit(int32_t key, int32_t pass) {
  return static_cast<int32_t>((static_cast<uint32_t>(key) >> (8 * (pass & 3))) & 0xffu);
}

// Chunk i of a radix pass: [i * chunkSize, min((i + 1) * chunkSize, count)).
inline void ChunkBounds(int32_t chunk, int32_t chunkSize, int32_t count, int64_t* begin, int64_t* end) {
  *begin = static_cast<int64_t>(chunk) * chunkSize;
  const int64_t e = *begin + chunkSize;
  *end = e < count ? e : count;
}

constexpr int32_t kDigits = 256;
constexpr int32_t kDigitBlocks = 16;
// Run cursors of a merge live on the stack up to this many runs and in scratch memory above it:
// a run length of 1 makes one run per key.
constexpr int32_t kStackCursors = 64;

}  // namespace

bool SegmentSortJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    int32_t* values = Field<int32_t*>(jobData, 0);
    const int32_t total = Field<int32_t>(jobData, 12);
    const int32_t segmentLength = Field<int32_t>(jobData, 16);
    for (int32_t k = begin; k < end; ++k) {
      const int64_t start = static_cast<int64_t>(k) * segmentLength;
      const int64_t left = total - start;
      const int32_t n = static_cast<int32_t>(left < segmentLength ? left : segmentLength);
      IntroSortRange(values + start, 0, n - 1, IntroSortDepthLimit(n));
    }
  });
}
bool SegmentSortAltJob(void* jobData, void* a, void* p, WorkStealingRanges* r, int32_t i) {
  return SegmentSortJob(jobData, a, p, r, i);
}

bool MergeSortedRunsJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  int32_t* values = Field<int32_t*>(jobData, 0);
  const int32_t count = Field<int32_t>(jobData, 12);
  const int32_t runLength = Field<int32_t>(jobData, 16);
  const int32_t runs = count <= 0 ? 0 : static_cast<int32_t>((static_cast<int64_t>(count) + runLength - 1) / runLength);

  int32_t stackCursors[kStackCursors];
  int32_t* cursors = stackCursors;
  if (runs > kStackCursors) cursors = static_cast<int32_t*>(MallocTracked(static_cast<int64_t>(runs) * 4, 16, 2, 0));
  FillBytes(cursors, 0, static_cast<uint64_t>(runs > kStackCursors ? runs : kStackCursors) * 4);
  // Allocator 2 is the player's per-frame scratch: the buffer is left to it.
  int32_t* buffer = static_cast<int32_t*>(MallocTracked(static_cast<int64_t>(count) * 4, 64, 2, 1));

  for (int32_t i = 0; i < count; ++i) {
    int32_t best = -1;
    int32_t bestValue = 0;
    for (int32_t j = 0; j < runs; ++j) {
      const int64_t start = static_cast<int64_t>(j) * runLength;
      const int64_t left = count - start;
      const int32_t length = static_cast<int32_t>(left < runLength ? left : runLength);
      if (cursors[j] >= length) continue;
      const int32_t v = values[start + cursors[j]];
      if (best < 0 || v <= bestValue) {  // ties go to the later run
        best = j;
        bestValue = v;
      }
    }
    ++cursors[best];
    buffer[i] = bestValue;
  }
  if (count > 0) CopyBytes(values, buffer, static_cast<uint64_t>(count) * 4);
  if (cursors != stackCursors) FreeTracked(cursors, 2);
  return false;
}
bool MergeSortedRunsAltJob(void* jobData, void* a, void* p, WorkStealingRanges* r, int32_t i) {
  return MergeSortedRunsJob(jobData, a, p, r, i);
}

bool RadixSortHistogramJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t pass = Field<int32_t>(jobData, 0);
    const int32_t chunkSize = Field<int32_t>(jobData, 8);
    const int32_t* keys = Field<const int32_t*>(jobData, 16);
    const int32_t count = Field<int32_t>(jobData, 24);
    int32_t* histogram = Field<int32_t*>(jobData, 32);
    for (int32_t chunk = begin; chunk < end; ++chunk) {
      int32_t* row = histogram + static_cast<int64_t>(chunk) * kDigits;
      int64_t b, e;
      ChunkBounds(chunk, chunkSize, count, &b, &e);
      for (int64_t i = b; i < e; ++i) ++row[Digit(keys[i], pass)];
    }
  });
}

bool RadixSortPrefixSumJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t pass = Field<int32_t>(jobData, 0);
    const int32_t chunkCount = Field<int32_t>(jobData, 4);
    int32_t* finishCounter = Field<int32_t*>(jobData, 24);
    int32_t* blockTotals = Field<int32_t*>(jobData, 40);
    int32_t* histogram = Field<int32_t*>(jobData, 56);
    int32_t* offsets = Field<int32_t*>(jobData, 72);
    for (int32_t block = begin; block < end; ++block) {
      int32_t d = 0;
      for (int32_t t = 16 * block; t < 16 * block + 16; ++t) {
        for (int32_t j = 0; j < chunkCount; ++j) {
          const int64_t at = static_cast<int64_t>(j) * kDigits + t;
          offsets[at] = d;
          d += histogram[at];
          histogram[at] = 0;  // clear for the next pass
        }
      }
      blockTotals[block] = d;
      // The sixteenth block to finish turns the totals into block start offsets; in the last pass
      // (the sign byte) the blocks of negative keys, 8 to 15, come first.
      if (FetchAdd(finishCounter, 1) == kDigitBlocks - 1) {
        int32_t sum = 0;
        for (int32_t k = 0; k < kDigitBlocks; ++k) {
          const int32_t b = pass > 2 ? (k + 8) % kDigitBlocks : k;
          const int32_t total = blockTotals[b];
          blockTotals[b] = sum;
          sum += total;
        }
        StoreRelease(finishCounter, 0);
      }
    }
  });
}

bool RadixSortBlockOffsetJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t chunkCount = Field<int32_t>(jobData, 0);
    const int32_t* blockTotals = Field<const int32_t*>(jobData, 8);
    int32_t* offsets = Field<int32_t*>(jobData, 24);
    for (int32_t block = begin; block < end; ++block)
      for (int32_t j = 0; j < chunkCount; ++j)
        for (int32_t t = 16 * block; t < 16 * block + 16; ++t)
          offsets[static_cast<int64_t>(j) * kDigits + t] += blockTotals[block];
  });
}

bool RadixSortScatterJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t pass = Field<int32_t>(jobData, 0);
    const int32_t chunkSize = Field<int32_t>(jobData, 4);
    const int32_t* keysIn = Field<const int32_t*>(jobData, 8);
    const int32_t count = Field<int32_t>(jobData, 16);
    int32_t* offsets = Field<int32_t*>(jobData, 24);
    int32_t* keysOut = Field<int32_t*>(jobData, 40);
    for (int32_t chunk = begin; chunk < end; ++chunk) {
      int32_t* row = offsets + static_cast<int64_t>(chunk) * kDigits;
      int64_t b, e;
      ChunkBounds(chunk, chunkSize, count, &b, &e);
      for (int64_t i = b; i < e; ++i) keysOut[row[Digit(keysIn[i], pass)]++] = keysIn[i];
    }
  });
}

}  // namespace flare::FLARE_VARIANT
