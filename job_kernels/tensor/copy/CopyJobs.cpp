// Data movement on 32-bit words: clears, copies, fills, row copies, ranges, triangular masks,
// one-hot encoding, strided reads, writes and copies, and broadcast expansion.
#include "job_kernels/tensor/Indexing.h"

namespace flare::FLARE_VARIANT {
namespace {

struct ClearJobData {
  uint32_t* dst;
  int32_t count;
};
// Variable-length record: values is only the head of the data, so the block behind it must hold 12
// + 4 * count bytes. Copying the struct by value would keep just the first word.
struct CopyJobData {
  uint32_t* dst;
  int32_t count;
  uint32_t values[1];  // the count values follow inline
};
// The pointer takes 8 bytes and count 4, so the inline words start at 12 with no padding. A new
// field or a wider element type would move them away from where the record's writer put them.
static_assert(offsetof(CopyJobData, values) == 12);
// Count and both offsets are in 32-bit words, not bytes, because they are applied to uint32_t
// pointers.
struct CopyOffsetJobData {
  const uint32_t* src;
  uint32_t* dst;
  int32_t count, srcOffset, dstOffset;
};
struct ReplicateFillJobData {
  const uint32_t* pattern;
  uint32_t* dst;
  int32_t patternLength, repeats;
};
struct FillJobData {
  uint32_t* dst;
  uint32_t value;
};
// Strides, offsets and rowLength are in words. The strides may exceed rowLength, in which case the
// gap between destination rows is left untouched.
struct CopyRowsJobData {
  const uint32_t* src;
  uint32_t* dst;
  int32_t srcRowStride, dstRowStride, srcOffset, dstOffset, rowLength;
};
static_assert(offsetof(CopyRowsJobData, rowLength) == 32);
struct RangeIntJobData {
  int32_t* dst;
  int32_t start, delta;
};
struct RangeFloatJobData {
  float* dst;
  float start, delta;
};
// The rows and columns describe one matrix; a batch is stored as matrices back to back. With k = 0
// both triangle jobs keep the main diagonal.
struct TriangleJobData {
  const uint32_t* src;
  uint32_t* dst;
  int32_t columns, rows, k;
};
// The output is laid out as outer, depth, inner, and indices as outer, inner. The wrapDepth field
// is what a negative index gets added, while depth sets the layout.
struct OneHotJobData {
  const int32_t* indices;
  uint32_t* dst;
  uint32_t onValue, offValue;
  int32_t unused;
  int32_t inner, depth, wrapDepth;
};
static_assert(offsetof(OneHotJobData, wrapDepth) == 36);
// Axis 0 varies fastest here. The shape describes the contiguous side, and strides and offset
// address the other side in elements. Strides are signed: length 4 with stride -1 and offset 3
// walks elements 3, 2, 1, 0.
struct StridedJobData {
  const uint32_t* src;
  uint32_t* dst;
  int32_t shape[8], strides[8];
  int32_t offset;
  int32_t rank;
};
static_assert(offsetof(StridedJobData, rank) == 84);
// Has no base offset, so src must already point at the element for position 0.
struct StridedCopyJobData {
  const uint32_t* src;
  uint32_t* dst;
  int32_t shape[8], srcStrides[8];
  int32_t rank;
};
static_assert(offsetof(StridedCopyJobData, rank) == 80);
// Tables are right-aligned: a tensor of rank r uses entries 8 - r to 7, with the innermost axis in
// entry 7. This is the opposite of the strided records, which start at entry 0.
struct ExpandJobData {
  int32_t rank;
  int32_t outShape[8], outDivisor[8], srcShape[8], srcStrides[8];
  int32_t unused;
  const uint32_t* src;
  uint32_t* dst;
};
static_assert(offsetof(ExpandJobData, src) == 136 && offsetof(ExpandJobData, dst) == 144);

using indexing::CopyWords;
inline void ZeroWords(uint32_t* dst, int64_t count) {
  // Without the test a negative count would turn into a huge unsigned byte length.
  if (count > 0) FillBytes(dst, 0, static_cast<uint64_t>(count) * 4);
}

// Position p of the contiguous side of a strided read or write, in runs along axis 0; calls
// fn(contiguous position, strided element offset, run length, strided step) per run.
template <class Fn>
void ForEachStridedRun(const StridedJobData& d, int32_t begin, int32_t end, Fn&& fn) {
  // The tables hold eight entries, so a larger rank is cut to 8. Axis 0 is read whatever the rank,
  // so shape[0] must be at least 1.
  const int32_t rank = d.rank < 8 ? d.rank : 8;
  for (int32_t p = begin; p < end;) {
    const int32_t x = p % d.shape[0];
    // A run stops at the end of the axis 0 row or of the range, whichever is nearer. With shape[0]
    // = 4 and range 6 to 13 the runs are 2, 4 and 1 long.
    const int32_t run = d.shape[0] - x < end - p ? d.shape[0] - x : end - p;
    int64_t offset = d.offset + static_cast<int64_t>(x) * d.strides[0];
    // The row number q is peeled axis by axis. With shape {4, 3}, strides {2, 10}, offset 5 and p
    // = 6: x = 2 gives 5 + 4 = 9, then q = 1 adds 10, so the run starts at 19.
    int32_t q = p / d.shape[0];
    for (int32_t k = 1; k < rank; ++k) {
      offset += static_cast<int64_t>(q % d.shape[k]) * d.strides[k];
      q /= d.shape[k];
    }
    fn(p, offset, run, d.strides[0]);
    p += run;
  }
}

}  // namespace

// Does the whole clear in one call and takes nothing from the ranges, as do the next three jobs.
bool ClearJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const ClearJobData& d = *static_cast<const ClearJobData*>(jobData);
  ZeroWords(d.dst, d.count);
  return false;
}

// The source words sit inside the job record itself, so the record must stay alive until the copy
// has finished.
bool CopyJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const CopyJobData& d = *static_cast<const CopyJobData*>(jobData);
  CopyWords(d.dst, d.values, d.count);
  return false;
}

bool CopyOffsetJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const CopyOffsetJobData& d = *static_cast<const CopyOffsetJobData*>(jobData);
  CopyWords(d.dst + d.dstOffset, d.src + d.srcOffset, d.count);
  return false;
}

bool ReplicateFillJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const ReplicateFillJobData& d = *static_cast<const ReplicateFillJobData*>(jobData);
  // The pattern size is passed in bytes and computed in 32 bits, which holds for patterns of up to
  // 536,870,911 words.
  MemCpyReplicate(d.dst, d.pattern, d.patternLength * 4, d.repeats);
  return false;
}

bool FillJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  // The body depends only on begin and end, so the result is the same however the positions are
  // cut into ranges.
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const FillJobData& d = *static_cast<const FillJobData*>(jobData);
    for (int32_t i = begin; i < end; ++i) d.dst[i] = d.value;
  });
}

// One index is one row here, not one word. With dstOffset 2 and dstRowStride 10, row 3 starts at
// word 32.
bool CopyRowsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const CopyRowsJobData& d = *static_cast<const CopyRowsJobData*>(jobData);
    for (int32_t r = begin; r < end; ++r)
      CopyWords(d.dst + d.dstOffset + static_cast<int64_t>(r) * d.dstRowStride,
                d.src + d.srcOffset + static_cast<int64_t>(r) * d.srcRowStride, d.rowLength);
  });
}

bool RangeIntJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const RangeIntJobData& d = *static_cast<const RangeIntJobData*>(jobData);
    // Each value comes from i directly instead of from its neighbour, so a range can start
    // anywhere. Overflow wraps around; start 5 and delta -2 give -1 at i = 3.
    for (int32_t i = begin; i < end; ++i) d.dst[i] = WrapAdd32(d.start, WrapMul32(i, d.delta));
  });
}

bool RangeFloatJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const RangeFloatJobData& d = *static_cast<const RangeFloatJobData*>(jobData);
    // Multiplying instead of adding delta repeatedly keeps rounding errors from piling up and from
    // depending on where a range begins. Above 2^24, i itself is rounded when it becomes a float.
    for (int32_t i = begin; i < end; ++i) d.dst[i] = static_cast<float>(i) * d.delta + d.start;
  });
}

// Rows over all matrices; row m of its matrix keeps columns >= m + k (upper) or <= m + k (lower).
bool TriuJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const TriangleJobData& d = *static_cast<const TriangleJobData*>(jobData);
    for (int32_t r = begin; r < end; ++r) {
      const int64_t row = static_cast<int64_t>(r) * d.columns;
      // First column to keep, in 64 bits so that a large k cannot overflow. With 3 rows, 4 columns
      // and k = 1, r = 4 is row 1 of the second matrix: columns 0 and 1 are cleared, 2 and 3
      // copied.
      const int64_t zeroed = static_cast<int64_t>(r % d.rows) + d.k;
      // Clamping makes a very negative k copy the full row and a very large one clear it.
      const int32_t z = zeroed < 0 ? 0 : (zeroed > d.columns ? d.columns : static_cast<int32_t>(zeroed));
      ZeroWords(d.dst + row, z);
      CopyWords(d.dst + row + z, d.src + row + z, d.columns - z);
    }
  });
}

bool TrilJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const TriangleJobData& d = *static_cast<const TriangleJobData*>(jobData);
    for (int32_t r = begin; r < end; ++r) {
      const int64_t row = static_cast<int64_t>(r) * d.columns;
      // The + 1 turns the last kept column into a count of kept columns. With 3 rows, 4 columns
      // and k = 1, r = 4 keeps 3 columns and clears the last.
      const int64_t kept = static_cast<int64_t>(r % d.rows) + d.k + 1;
      const int32_t z = kept < 0 ? 0 : (kept > d.columns ? d.columns : static_cast<int32_t>(kept));
      CopyWords(d.dst + row, d.src + row, z);
      ZeroWords(d.dst + row + z, d.columns - z);
    }
  });
}

bool OneHotJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const OneHotJobData& d = *static_cast<const OneHotJobData*>(jobData);
    for (int32_t p = begin; p < end; ++p) {
      // With inner 2 and depth 3, p = 9 gives t = 1, j = 1, o = 1 and reads indices[3].
      const int32_t t = p % d.inner, j = (p / d.inner) % d.depth, o = p / d.inner / d.depth;
      int32_t h = d.indices[static_cast<int64_t>(o) * d.inner + t];
      // Wrapped once only. An index that is still outside 0 to depth - 1 equals no j, so its whole
      // depth line gets offValue.
      if (h < 0) h = WrapAdd32(h, d.wrapDepth);
      d.dst[p] = h == j ? d.onValue : d.offValue;
    }
  });
}

bool StridedReadJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const StridedJobData& d = *static_cast<const StridedJobData*>(jobData);
    ForEachStridedRun(d, begin, end, [&](int32_t p, int64_t offset, int32_t run, int32_t step) {
      // A unit step means the strided side is contiguous too, so the run can go as one block.
      if (step == 1) {
        CopyWords(d.dst + p, d.src + offset, run);
        return;
      }
      for (int32_t i = 0; i < run; ++i) d.dst[p + i] = d.src[offset + static_cast<int64_t>(i) * step];
    });
  });
}

// The mirror of StridedReadJob: p now indexes src and the strided offset dst. Strides must give
// each position its own target, since a zero stride that is harmless when reading would make
// writes overwrite each other.
bool StridedWriteJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const StridedJobData& d = *static_cast<const StridedJobData*>(jobData);
    ForEachStridedRun(d, begin, end, [&](int32_t p, int64_t offset, int32_t run, int32_t step) {
      if (step == 1) {
        CopyWords(d.dst + offset, d.src + p, run);
        return;
      }
      for (int32_t i = 0; i < run; ++i) d.dst[offset + static_cast<int64_t>(i) * step] = d.src[p + i];
    });
  });
}

// Walks positions as ForEachStridedRun does, but from offset 0 and with one element loop for every
// step. A source stride of 0 repeats an element along that axis.
bool StridedCopyJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const StridedCopyJobData& d = *static_cast<const StridedCopyJobData*>(jobData);
    const int32_t rank = d.rank < 8 ? d.rank : 8;
    for (int32_t p = begin; p < end;) {
      const int32_t x = p % d.shape[0];
      const int32_t run = d.shape[0] - x < end - p ? d.shape[0] - x : end - p;
      int64_t offset = static_cast<int64_t>(x) * d.srcStrides[0];
      int32_t q = p / d.shape[0];
      for (int32_t k = 1; k < rank; ++k) {
        offset += static_cast<int64_t>(q % d.shape[k]) * d.srcStrides[k];
        q /= d.shape[k];
      }
      for (int32_t i = 0; i < run; ++i) d.dst[p + i] = d.src[offset + static_cast<int64_t>(i) * d.srcStrides[0]];
      p += run;
    }
  });
}

bool ExpandJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const ExpandJobData& d = *static_cast<const ExpandJobData*>(jobData);
    // Rank 3 gives 5, so entries 5 to 7 are used; ranks above 8 use all eight.
    const int32_t first = d.rank > 8 ? 0 : 8 - d.rank;
    for (int32_t p = begin; p < end; ++p) {
      int64_t source = 0;
      // For rank 0 source stays 0 and every output position gets src[0].
      if (d.rank > 0) {
        for (int32_t j = 7; j >= first; --j) {
          const int32_t c = (p / d.outDivisor[j]) % d.outShape[j];
          // The modulo does the broadcasting: a source axis of length 1 always yields 0, one of
          // full length keeps c. Expanding {1, 3} to {2, 3}, p = 4 has coordinates 1 and 1, which
          // become 0 and 1 and read src[1].
          source += static_cast<int64_t>(c % d.srcShape[j]) * d.srcStrides[j];
        }
      }
      d.dst[p] = d.src[source];
    }
  });
}

// Takes the same record layout as ExpandJob, so a change to ExpandJobData affects both entry
// points.
bool ExpandAltJob(void* jobData, void* additional, void* patch, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ExpandJob(jobData, additional, patch, ranges, jobIndex);
}

}  // namespace flare::FLARE_VARIANT
