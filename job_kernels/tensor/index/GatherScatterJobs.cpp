// Gathers and scatters on 32-bit elements. Every index is wrapped when negative and then checked
// against its axis: a gather writes 0 for an index outside the axis and a scatter skips the update,
// so a model's bad index never becomes a read or write outside the tensor.
#include "job_kernels/tensor/Indexing.h"

namespace flare::FLARE_VARIANT {
namespace {
using indexing::WrapIndex;

// Data is seen as outer, axisLength, inner and the output as outer, indexCount, inner. The outer
// length is not stored, as it follows from the position.
struct GatherJobData {
  const uint32_t* data;
  const int32_t* indices;
  uint32_t* out;
  int32_t axisLength, inner, indexCount;
};
static_assert(offsetof(GatherJobData, indexCount) == 32);

// One outer block spans outerDivisor positions in the output but dataInner * axisLength elements
// in data.
struct GatherElementsFastJobData {
  int32_t axisLength, dataInner, inner, outerDivisor;
  const uint32_t* data;
  const int32_t* indices;
  uint32_t* out;
};
static_assert(offsetof(GatherElementsFastJobData, out) == 32);

// Here inner comes before dataInner, the reverse of GatherElementsFastJobData, so the two records
// cannot be swapped or merged.
struct ScatterElementsFastJobData {
  int32_t axisLength, inner, dataInner, outerDivisor, reduction, unused;
  const void* updates;
  const int32_t* indices;
  void* data;
};
static_assert(offsetof(ScatterElementsFastJobData, data) == 40);

struct GatherElementsJobData {
  int32_t axisLength, axis, rank;
  int32_t outStrides[8], dataStrides[8];
  int32_t unused;
  const uint32_t* data;
  const int32_t* indices;
  uint32_t* out;
};
static_assert(offsetof(GatherElementsJobData, data) == 80 && offsetof(GatherElementsJobData, out) == 96);

// The updStrides split a position in updates and the dataStrides locate the target. Both tables
// start at entry 0 with the outermost axis, unlike ShapeRecord.
struct ScatterElementsJobData {
  int32_t axisLength, axis, rank, reduction;
  int32_t dataStrides[8], updStrides[8];
  const void* updates;
  const int32_t* indices;
  void* data;
};
static_assert(offsetof(ScatterElementsJobData, updates) == 80 && offsetof(ScatterElementsJobData, data) == 96);

// Each index tuple of indexDepth entries selects a slice of sliceSize elements. The sliceStrides
// count whole slices, not elements.
struct ScatterNDJobData {
  int32_t reduction, sliceSize, indexDepth;
  int32_t sliceStrides[8], dataShape[8];
  int32_t unused[3];
  const int32_t* indices;
  const void* updates;
  void* data;
};
static_assert(offsetof(ScatterNDJobData, indices) == 88 && offsetof(ScatterNDJobData, data) == 104);

// Right-aligned like the einsum tables: the axes occupy entries 8 - rank to 7.
struct ShapeRecord {
  int32_t rank, shape[8], strides[8];
};
struct GatherNDJobData {
  const uint32_t* data;
  const int32_t* indices;
  uint32_t* out;
  int32_t batchDims, indexDepth;
  ShapeRecord outShape, dataShape, indicesShape;
};
static_assert(sizeof(ShapeRecord) == 68 && offsetof(GatherNDJobData, outShape) == 32 &&
              offsetof(GatherNDJobData, dataShape) == 100 && offsetof(GatherNDJobData, indicesShape) == 168);

// ---- reductions: 0 assign, 1 add, 2 multiply, 3 max, 4 min; any other code writes nothing ----
constexpr int32_t kLastReduction = 4;

// The default branch is min, so an unknown code would act as min here. The scatter templates
// therefore check the code before they call this.
inline float Reduce(int32_t code, float stored, float update) {
  switch (code) {
    case 0: return update;
    case 1: return stored + update;
    case 2: return stored * update;
    // A NaN update never replaces a stored number; a stored NaN is always replaced.
    case 3: return update > stored || stored != stored ? update : stored;
    // Comparisons with NaN are false, so a NaN update loses, while stored != stored holds only for
    // a stored NaN. The max case works the same way.
    default: return update < stored || stored != stored ? update : stored;
  }
}
// Add and multiply wrap around on overflow instead of running into undefined signed arithmetic.
inline int32_t Reduce(int32_t code, int32_t stored, int32_t update) {
  switch (code) {
    case 0: return update;
    case 1: return WrapAdd32(stored, update);
    case 2: return WrapMul32(stored, update);
    case 3: return update > stored ? update : stored;
    default: return update < stored ? update : stored;
  }
}

// Offset of position p in a tensor split by `strides` (outermost first, the innermost remainder
// with stride 1), with the coordinate of `axis` replaced by the wrapped index; false when the
// index lies outside the axis.
inline bool ElementOffset(int32_t p, int32_t rank, int32_t axis, const int32_t* splitStrides,
                          const int32_t* targetStrides, int32_t h, int32_t axisLength, int64_t* offset) {
  int32_t index;
  // On failure *offset is not written, so callers must test the result before they use it.
  if (!WrapIndex(h, axisLength, &index)) return false;
  rank = rank < 8 ? rank : 8;
  int64_t sum = 0;
  int32_t rest = p;
  // With split strides {12, 4}, p = 17 gives coordinates 1, 1 and rest 1. If axis 1 is replaced by
  // index 2 and the target strides are {20, 4}, the offset is 20 + 8 + 1 = 29.
  for (int32_t a = 0; a + 1 < rank; ++a) {
    const int32_t coordinate = rest / splitStrides[a];
    rest %= splitStrides[a];
    sum += static_cast<int64_t>(a == axis ? index : coordinate) * targetStrides[a];
  }
  // The last axis is handled apart from the loop, so when it is the indexed axis the index
  // replaces the remainder. For rank 1 the offset is just the index.
  sum += rank - 1 == axis ? index : rest;
  *offset = sum;
  return true;
}

template <class T>
void ScatterElementsFast(const ScatterElementsFastJobData& d, int32_t begin, int32_t end) {
  // The unsigned cast turns negative codes into large values, so one comparison rejects both ends.
  if (static_cast<uint32_t>(d.reduction) > kLastReduction) return;
  const T* updates = static_cast<const T*>(d.updates);
  T* data = static_cast<T*>(d.data);
  for (int32_t p = begin; p < end; ++p) {
    int32_t index;
    if (!WrapIndex(d.indices[p], d.axisLength, &index)) continue;
    // With inner 2, dataInner 2, axisLength 4 and outerDivisor 6, p = 9 and index 3 give 1 + 2 *
    // (3 + 4 * 1) = 15. The division picks the outer block, the modulo the place inside the inner
    // one.
    const int64_t target = (p % d.inner) + static_cast<int64_t>(d.dataInner) *
                                               (index + static_cast<int64_t>(d.axisLength) * (p / d.outerDivisor));
    // Repeated indices within a range combine in order of p: with add, updates 2 and 3 to one
    // target add 5, and with assign the later one stays.
    data[target] = Reduce(d.reduction, data[target], updates[p]);
  }
}

template <class T>
void ScatterElements(const ScatterElementsJobData& d, int32_t begin, int32_t end) {
  if (static_cast<uint32_t>(d.reduction) > kLastReduction) return;
  const T* updates = static_cast<const T*>(d.updates);
  T* data = static_cast<T*>(d.data);
  for (int32_t p = begin; p < end; ++p) {
    int64_t offset;
    if (!ElementOffset(p, d.rank, d.axis, d.updStrides, d.dataStrides, d.indices[p], d.axisLength, &offset)) continue;
    data[offset] = Reduce(d.reduction, data[offset], updates[p]);
  }
}

template <class T>
void ScatterND(const ScatterNDJobData& d, int32_t begin, int32_t end) {
  if (static_cast<uint32_t>(d.reduction) > kLastReduction) return;
  // Only the table lookups are capped at 8; the step between tuples in indices still uses the full
  // indexDepth.
  const int32_t depth = d.indexDepth < 8 ? d.indexDepth : 8;
  const T* updates = static_cast<const T*>(d.updates);
  T* data = static_cast<T*>(d.data);
  // No position has slice number -1, so the first pass always decodes a tuple, even when the range
  // starts in the middle of a slice. After that a tuple is decoded once per slice.
  int32_t slice = -1;
  bool valid = false;
  int64_t base = 0;
  for (int32_t p = begin; p < end; ++p) {
    const int32_t u = p / d.sliceSize;
    if (u != slice) {
      slice = u;
      valid = true;
      int64_t slices = 0;
      for (int32_t k = 0; k < depth; ++k) {
        int32_t index;
        // WrapIndex stands left of && so that it runs for every component, even after an earlier
        // one failed. One bad component makes the whole slice be skipped.
        valid = WrapIndex(d.indices[static_cast<int64_t>(u) * d.indexDepth + k], d.dataShape[k], &index) && valid;
        slices += static_cast<int64_t>(index) * d.sliceStrides[k];
      }
      // Turns slices into elements. With sliceSize 4, dataShape {3, 5} and sliceStrides {5, 1},
      // the tuple (2, -1) becomes (2, 4), which is slice 14 and element 56.
      base = slices * d.sliceSize;
    }
    if (!valid) continue;
    T* target = data + base + p % d.sliceSize;
    *target = Reduce(d.reduction, *target, updates[p]);
  }
}

}  // namespace

bool GatherJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const GatherJobData& d = *static_cast<const GatherJobData*>(jobData);
    // Splits begin once into the place in the inner block, the index number and the outer block;
    // the loop then only steps these. With inner 4 and indexCount 3, begin = 18 gives f = 2, k =
    // 1, o = 1.
    int32_t f = begin % d.inner;
    int32_t k = (begin / d.inner) % d.indexCount;
    int32_t o = begin / d.inner / d.indexCount;
    for (int32_t p = begin; p < end;) {
      // Only the first run can start inside a block and only the last can end inside one.
      const int32_t run = d.inner - f < end - p ? d.inner - f : end - p;
      int32_t index;
      if (WrapIndex(d.indices[k], d.axisLength, &index)) {
        // With axisLength 5, inner 4, o = 1, index 2 and f = 2 the source starts at (5 + 2) * 4 +
        // 2 = 30.
        const uint32_t* source = d.data + (static_cast<int64_t>(o) * d.axisLength + index) * d.inner + f;
        indexing::CopyWords(d.out + p, source, run);
      } else {
        FillBytes(d.out + p, 0, static_cast<uint64_t>(run) * 4);
      }
      p += run;
      // Every run but the last ends on a block boundary, so the next one starts at 0 with the next
      // index. After the last index, k starts over in the next outer block.
      f = 0;
      if (++k == d.indexCount) {
        k = 0;
        ++o;
      }
    }
  });
}

bool GatherElementsFastJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const GatherElementsFastJobData& d = *static_cast<const GatherElementsFastJobData*>(jobData);
    for (int32_t p = begin; p < end; ++p) {
      int32_t index;
      // Uses the same position formula as ScatterElementsFast, but for reading. Data is touched
      // only when the index passed the check.
      d.out[p] = WrapIndex(d.indices[p], d.axisLength, &index)
                     ? d.data[(p % d.inner) + static_cast<int64_t>(d.dataInner) *
                                                  (index + static_cast<int64_t>(d.axisLength) * (p / d.outerDivisor))]
                     : 0u;
    }
  });
}

bool GatherElementsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const GatherElementsJobData& d = *static_cast<const GatherElementsJobData*>(jobData);
    for (int32_t p = begin; p < end; ++p) {
      int64_t offset;
      // Splits p by the output's strides, because indices and output share positions, and then
      // reads through the data strides.
      d.out[p] = ElementOffset(p, d.rank, d.axis, d.outStrides, d.dataStrides, d.indices[p], d.axisLength, &offset)
                     ? d.data[offset]
                     : 0u;
    }
  });
}

bool GatherNDJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const GatherNDJobData& d = *static_cast<const GatherNDJobData*>(jobData);
    const ShapeRecord &o = d.outShape, &da = d.dataShape, &ix = d.indicesShape;
    // Entry numbers of each tensor's outermost axis in the right-aligned tables.
    const int32_t outFirst = 8 - o.rank, dataFirst = 8 - da.rank, indexFirst = 8 - ix.rank;
    for (int32_t p = begin; p < end; ++p) {
      auto coordinate = [&](int32_t entry) { return (p / o.strides[entry]) % o.shape[entry]; };
      int64_t row = 0;
      // The last axis of indices holds the tuple itself, so it is left out. The other axes match
      // the leading output axes, and row ends up at the tuple's first component.
      for (int32_t a = 0; a + 1 < ix.rank; ++a) row += static_cast<int64_t>(coordinate(outFirst + a)) * ix.strides[indexFirst + a];
      int64_t offset = 0;
      // Batch axes are common to output and data, so their coordinates carry over unchanged.
      for (int32_t a = 0; a < d.batchDims; ++a)
        offset += static_cast<int64_t>(coordinate(outFirst + a)) * da.strides[dataFirst + a];
      bool valid = true;
      for (int32_t k = 0; k < d.indexDepth; ++k) {
        // Tuple component k addresses the data axis that follows the batch axes by k.
        const int32_t entry = dataFirst + d.batchDims + k;
        int32_t index;
        valid = WrapIndex(d.indices[row + k], da.shape[entry], &index) && valid;
        offset += static_cast<int64_t>(index) * da.strides[entry];
      }
      // The remaining data axes are the last axes of the output too. Right alignment gives them
      // the same entry numbers in both tables, so one entry serves for both.
      for (int32_t entry = dataFirst + d.batchDims + d.indexDepth; entry < 8; ++entry)
        offset += static_cast<int64_t>(coordinate(entry)) * da.strides[entry];
      d.out[p] = valid ? d.data[offset] : 0u;
    }
  });
}

bool ScatterElementsFastFloatJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    ScatterElementsFast<float>(*static_cast<const ScatterElementsFastJobData*>(jobData), begin, end);
  });
}
// Integer elements need their own job because wrapping arithmetic and integer comparison differ
// from the float rules; the record layout is the same.
bool ScatterElementsFastIntJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    ScatterElementsFast<int32_t>(*static_cast<const ScatterElementsFastJobData*>(jobData), begin, end);
  });
}
// General form for any axis through ElementOffset, which divides once per axis where the fast jobs
// use a fixed formula.
bool ScatterElementsFloatJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    ScatterElements<float>(*static_cast<const ScatterElementsJobData*>(jobData), begin, end);
  });
}
bool ScatterElementsIntJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    ScatterElements<int32_t>(*static_cast<const ScatterElementsJobData*>(jobData), begin, end);
  });
}
// A range may begin or end inside a slice, since the index counts single updates and not tuples.
bool ScatterNDFloatJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    ScatterND<float>(*static_cast<const ScatterNDJobData*>(jobData), begin, end);
  });
}
bool ScatterNDIntJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    ScatterND<int32_t>(*static_cast<const ScatterNDJobData*>(jobData), begin, end);
  });
}

}  // namespace flare::FLARE_VARIANT
