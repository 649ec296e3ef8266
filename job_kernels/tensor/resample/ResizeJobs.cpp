// Resizing: per-axis index tables built once by the single-run table jobs, the gathers that read
// them, one-axis resize and integer upsampling. The coordinate transform of a resize arrives folded
// into each axis's scale and offset.
#include "job_kernels/tensor/Indexing.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {
using indexing::BitsOfFloat;
using indexing::FloatFromBits;
using indexing::TruncToInt;

// Input of both table jobs, read through a cast of the untyped job pointer, so field order and
// sizes are a contract with whoever fills it. Axes run from outermost to innermost, and an output
// coordinate j maps to j * scale + offset in source elements.
struct ResizeTablesJobData {
  int32_t* table;
  int32_t axisCount;
  int32_t inShape[3], outShape[3];
  float scale[3], offset[3];
  int32_t rounding;
};
static_assert(sizeof(ResizeTablesJobData) == 64);

// Input of the table-driven gathers. Elements move as 32-bit words; the linear gather reinterprets
// them as floats. inPlane is the distance in elements between successive source planes.
struct ResizeGatherJobData {
  const uint32_t* input;
  const int32_t* tables;
  uint32_t* output;
  int32_t rank;
  int32_t inPlane;
  int32_t outShape[3];
};
static_assert(offsetof(ResizeGatherJobData, outShape) == 32);

// Input of the one-axis resize, which needs no table. inner is the element count after the resized
// axis, and so also the step between neighbours along it. mode 0 takes the ceiling, 1 the floor, 2
// interpolates; these are not the rounding codes of the table jobs.
struct ResizeAxisJobData {
  const float* input;
  float* output;
  int32_t inner;
  int32_t unused;
  int32_t inAxis, outAxis;
  float scale, offset;
  int32_t mode;
};
static_assert(offsetof(ResizeAxisJobData, mode) == 40);

struct UpsampleNearest2DJobData {
  const uint32_t* input;
  uint32_t* output;
  int32_t unused;
  int32_t width, factorY, factorX;
};
static_assert(offsetof(UpsampleNearest2DJobData, factorX) == 28);

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Elements after axis a of the table's source.
inline int32_t AxisStride(const ResizeTablesJobData& d, int32_t axisCount, int32_t a) {
  // For inShape {2, 3, 4} the strides are 12, 4 and 1. Table entries are multiplied by them up
  // front, so a gather only adds one entry per axis.
  int32_t s = 1;
  for (int32_t k = a + 1; k < axisCount; ++k) s *= d.inShape[k];
  return s;
}
inline int32_t TableAxes(const ResizeTablesJobData& d) { return d.axisCount < 3 ? d.axisCount : 3; }

// The tables of one gather: nearest axes hold n offsets each, linear ones 3n (index0, index1, fraction).
struct LinearTable {
  // Both indices are element offsets already scaled by the axis stride; fraction holds float bit
  // patterns so that one int32 table can carry all three parts.
  const int32_t* index0;
  const int32_t* index1;
  const int32_t* fraction;
  float Fraction(int32_t j) const { return FloatFromBits(static_cast<uint32_t>(fraction[j])); }
};
inline LinearTable LinearAt(const int32_t* base, int32_t n) { return {base, base + n, base + 2 * n}; }

// Walks the range over (plane, d, r, c) with OD = 1 for two axes, one output row at a time.
template <class Row>
void ForEachOutputRow(const ResizeGatherJobData& d, int32_t begin, int32_t end, Row&& row) {
  const bool twoAxes = d.rank == 2;
  const int32_t od = twoAxes ? 1 : d.outShape[0];
  const int32_t oh = twoAxes ? d.outShape[0] : d.outShape[1];
  const int32_t ow = twoAxes ? d.outShape[1] : d.outShape[2];
  // Only the start of the range is split by division; later rows are reached by carrying. With ow
  // = 5, oh = 4 and od = 1, begin = 23 gives c = 3, r = 0, plane = 1. The output extents must be
  // nonzero.
  int32_t c = begin % ow;
  int32_t t = begin / ow;
  int32_t r = t % oh;
  t /= oh;
  int32_t z = t % od;
  int32_t plane = t / od;
  int32_t index = begin;
  while (index < end) {
    // stop is the exclusive end column: the row's end or the range's, whichever comes first. The
    // callback must write exactly stop - c words from the pointer it gets.
    const int32_t stop = ow - c < end - index ? ow : c + (end - index);
    row(d.output + index, plane, z, r, c, stop, od, oh, ow);
    index += stop - c;
    c = 0;
    if (++r == oh) {
      r = 0;
      if (++z == od) {
        z = 0;
        ++plane;
      }
    }
  }
}

}  // namespace

bool ResizeNearestTablesJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const ResizeTablesJobData& d = *static_cast<const ResizeTablesJobData*>(jobData);
  const int32_t axes = TableAxes(d);
  int32_t* out = d.table;
  for (int32_t a = 0; a < axes; ++a) {
    const int32_t sa = AxisStride(d, axes, a);
    for (int32_t j = 0; j < d.outShape[a]; ++j) {
      float x = static_cast<float>(j) * d.scale[a] + d.offset[a];
      // Negative coordinates go to 0, and so does NaN, because its comparison is false.
      x = x > 0.0f ? x : 0.0f;
      int32_t i = 0;
      // Only 2 (floor) and 3 (ceiling) look at x; any other rounding leaves the index at 0. For x
      // = 1.5 they give 1 and 2.
      if (d.rounding == 2) i = TruncToInt(MathFloorf(x));
      else if (d.rounding == 3) i = TruncToInt(MathCeilf(x));
      // The upper bound is applied before the lower one, so an empty source axis, whose last index
      // is -1, still yields 0.
      i = i < d.inShape[a] - 1 ? i : d.inShape[a] - 1;
      if (i < 1) i = 0;
      *out++ = i * sa;
    }
  }
  return false;
}

bool ResizeLinearTablesJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const ResizeTablesJobData& d = *static_cast<const ResizeTablesJobData*>(jobData);
  const int32_t axes = TableAxes(d);
  int32_t* out = d.table;
  for (int32_t a = 0; a < axes; ++a) {
    const int32_t n = d.outShape[a];
    const int32_t sa = AxisStride(d, axes, a);
    const int32_t last = d.inShape[a] - 1;
    // With 4 source elements, scale 0.5 and offset -0.25, j = 3 gives x = 1.25: indices 1 and 2,
    // fraction 0.25. At j = 7, x = 3.25 and both indices are 3, so the leftover fraction blends an
    // element with itself.
    for (int32_t j = 0; j < n; ++j) {
      float x = static_cast<float>(j) * d.scale[a] + d.offset[a];
      x = x > 0.0f ? x : 0.0f;
      // x is not negative here, so truncation equals the floor used for the fraction below.
      const int32_t h = TruncToInt(x);
      out[j] = sa * (h < last ? h : last);
      out[n + j] = sa * (h + 1 < last ? h + 1 : last);
      out[2 * n + j] = static_cast<int32_t>(BitsOfFloat(x - MathFloorf(x)));
    }
    out += 3 * n > 0 ? 3 * n : 0;
  }
  return false;
}

bool ResizeNearestJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const ResizeGatherJobData& d = *static_cast<const ResizeGatherJobData*>(jobData);
    const bool twoAxes = d.rank == 2;
    ForEachOutputRow(d, begin, end,
                     [&](uint32_t* out, int32_t plane, int32_t z, int32_t r, int32_t c, int32_t stop, int32_t od,
                         int32_t oh, int32_t ow) {
                       // The tables lie back to back in the order the table job wrote them: depth,
                       // height, width, with no depth part for two axes.
                       const int32_t* tD = d.tables;
                       const int32_t* tH = twoAxes ? d.tables : tD + od;
                       const int32_t* tW = tH + oh;
                       const uint32_t* row = d.input + static_cast<int64_t>(plane) * d.inPlane + tH[r] +
                                             (twoAxes ? 0 : tD[z]);
                       for (int32_t x = c; x < stop; ++x) *out++ = row[tW[x]];
                     });
  });
}

bool ResizeLinearJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const ResizeGatherJobData& d = *static_cast<const ResizeGatherJobData*>(jobData);
    const bool twoAxes = d.rank == 2;
    ForEachOutputRow(d, begin, end, [&](uint32_t* outWords, int32_t plane, int32_t z, int32_t r, int32_t c,
                                        int32_t stop, int32_t od, int32_t oh, int32_t ow) {
      float* out = reinterpret_cast<float*>(outWords);
      const float* base = reinterpret_cast<const float*>(d.input) + static_cast<int64_t>(plane) * d.inPlane;
      // With two axes this view merely overlaps the height table and is never read.
      const LinearTable tD = LinearAt(d.tables, od);
      const LinearTable tH = LinearAt(twoAxes ? d.tables : d.tables + 3 * od, oh);
      const LinearTable tW = LinearAt(tH.index0 + 3 * oh, ow);
      const float fy = tH.Fraction(r);
      if (twoAxes) {
        const float* top = base + tH.index0[r];
        const float* bottom = base + tH.index1[r];
        for (int32_t x = c; x < stop; ++x) {
          const int32_t x0 = tW.index0[x], x1 = tW.index1[x];
          const float fx = tW.Fraction(x), w = 1.0f - fx;
          // The bottom row is blended inside the next expression, as (bottom - t) * fy + t. With
          // top 10, 20, bottom 30, 40, fx = 0.25 and fy = 0.5, t is 12.5 and the result 22.5.
          // Regrouping the terms can change the rounding.
          const float t = top[x1] * fx + top[x0] * w;
          *out++ = ((w * bottom[x0] - t) + fx * bottom[x1]) * fy + t;
        }
        return;
      }
      const float v = 1.0f - fy, fz = tD.Fraction(z);
      // The first digit picks the depth index, the second the height index.
      const float* r00 = base + tD.index0[z] + tH.index0[r];
      const float* r01 = base + tD.index0[z] + tH.index1[r];
      const float* r10 = base + tD.index1[z] + tH.index0[r];
      const float* r11 = base + tD.index1[z] + tH.index1[r];
      for (int32_t x = c; x < stop; ++x) {
        const int32_t x0 = tW.index0[x], x1 = tW.index1[x];
        const float fx = tW.Fraction(x), w = 1.0f - fx;
        auto along = [&](const float* row) { return row[x1] * fx + row[x0] * w; };
        // front is the bilinear value on the index0 depth plane; the other plane's value minus
        // front is then scaled by fz.
        const float front = along(r01) * fy + along(r00) * v;
        *out++ = ((along(r10) * v - front) + along(r11) * fy) * fz + front;
      }
    });
  });
}

bool ResizeAxisJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const ResizeAxisJobData& d = *static_cast<const ResizeAxisJobData*>(jobData);
    if (d.mode < 0 || d.mode > 2) return;
    const int32_t last = d.inAxis - 1;
    for (int32_t k = begin; k < end; ++k) {
      // The output is laid out as (m, o, inner). With inner = 2 and outAxis = 4, k = 13 gives m =
      // 1, o = 2, inner = 1.
      const int32_t m = k / d.inner / d.outAxis;
      const int32_t o = (k / d.inner) % d.outAxis;
      const int32_t inner = k % d.inner;
      const float u = static_cast<float>(o) * d.scale + d.offset;
      const float* column = d.input + static_cast<int64_t>(m) * d.inAxis * d.inner + inner;
      if (d.mode == 2) {
        // u is not clamped, only the indices are. For u = -0.25 both neighbours clamp to element
        // 0, so b - a is zero and the edge value comes out for finite data.
        const float f = MathFloorf(u);
        const int32_t i = TruncToInt(f);
        const float a = column[static_cast<int64_t>(Clamp(i, 0, last)) * d.inner];
        const float b = column[static_cast<int64_t>(Clamp(i + 1, 0, last)) * d.inner];
        d.output[k] = (b - a) * (u - f) + a;
      } else {
        const float f = d.mode == 1 ? MathFloorf(u) : MathCeilf(u);
        d.output[k] = column[static_cast<int64_t>(Clamp(TruncToInt(f), 0, last)) * d.inner];
      }
    }
  });
}

// Each source element lands in a factorY x factorX block of the output.
bool UpsampleNearest2DJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const UpsampleNearest2DJobData& d = *static_cast<const UpsampleNearest2DJobData*>(jobData);
    const int64_t outRow = static_cast<int64_t>(d.width) * d.factorX;
    // The range counts source elements, not output ones. Blocks of different elements do not
    // overlap, so separate ranges write separate words.
    for (int32_t i = begin; i < end; ++i) {
      const int32_t r = i / d.width, c = i % d.width;
      const uint32_t value = d.input[i];
      // r keeps counting through successive planes, which works because every source row becomes
      // factorY output rows. With width 3 and both factors 2, i = 4 starts at word 14 and fills
      // 14, 15, 20 and 21.
      uint32_t* block = d.output + static_cast<int64_t>(r) * d.factorY * outRow + static_cast<int64_t>(c) * d.factorX;
      for (int32_t y = 0; y < d.factorY; ++y)
        for (int32_t x = 0; x < d.factorX; ++x) block[y * outRow + x] = value;
    }
  });
}

}  // namespace flare::FLARE_VARIANT
