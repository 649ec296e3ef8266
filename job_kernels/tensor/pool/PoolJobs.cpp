// Average and max pooling over two or three spatial axes. A 2-D pool is a 3-D pool with one slice
// of depth 1, so one walk serves all four jobs. The order in which a window's elements are visited
// (slices, rows, columns, each increasing) fixes the rounding of sums and which NaN survives a max.
#include "job_kernels/tensor/Indexing.h"

namespace flare::FLARE_VARIANT {
namespace {
using indexing::FloatFromBits;
using indexing::kLowestFloat;

struct Pool2DJobData {
  const float* input;
  float* output;
  int32_t inHeight, inWidth, outHeight, outWidth;
  int32_t kernelHeight, kernelWidth, strideHeight, strideWidth, padTop, padLeft;
};
static_assert(sizeof(Pool2DJobData) == 56);

struct Pool3DJobData {
  const float* input;
  float* output;
  int32_t inDepth, inHeight, inWidth, outDepth, outHeight, outWidth;
  int32_t kernelDepth, kernelHeight, kernelWidth, strideDepth, strideHeight, strideWidth;
  int32_t padFront, padTop, padLeft;
  int32_t padding;
};
static_assert(sizeof(Pool3DJobData) == 80 && offsetof(Pool3DJobData, padLeft) == 72);

// One pooling problem with depth; the 2-D record becomes depth 1.
struct Pool {
  const float* input;
  float* output;
  int32_t in[3], out[3], kernel[3], stride[3], pad[3];  // depth, rows, columns
};

Pool FromRecord(const Pool2DJobData& d) {
  return {d.input, d.output, {1, d.inHeight, d.inWidth}, {1, d.outHeight, d.outWidth},
          {1, d.kernelHeight, d.kernelWidth}, {1, d.strideHeight, d.strideWidth}, {0, d.padTop, d.padLeft}};
}
Pool FromRecord(const Pool3DJobData& d) {
  return {d.input, d.output, {d.inDepth, d.inHeight, d.inWidth}, {d.outDepth, d.outHeight, d.outWidth},
          {d.kernelDepth, d.kernelHeight, d.kernelWidth}, {d.strideDepth, d.strideHeight, d.strideWidth},
          {d.padFront, d.padTop, d.padLeft}};
}

struct Span {
  int32_t lo, count;
};
inline Span Clip(int32_t start, int32_t kernel, int32_t size) {
  const int32_t lo = start > 0 ? start : 0;
  const int32_t end = start + kernel;
  const int32_t hi = end < size ? end : size;
  return {lo, hi - lo};
}

// maxps gives its first operand when that one is greater and the second otherwise (a NaN on either
// side included): exactly the running maximum's (m > e) ? m : e.
struct Average {
  static constexpr bool kAverage = true;
  static float Seed() { return 0.0f; }
  static float Take(float s, float e) { return s + e; }
  static __m128 Take(__m128 s, __m128 e) { return _mm_add_ps(s, e); }
};
struct Maximum {
  static constexpr bool kAverage = false;
  static float Seed() { return kLowestFloat; }
  static float Take(float m, float e) { return m > e ? m : e; }
  static __m128 Take(__m128 m, __m128 e) { return _mm_max_ps(m, e); }
};

// Elements j, j + s, j + 2s, j + 3s of a row for s = 1 or 2, reading nothing past j + 3s.
inline __m128 FourColumns(const float* row, int32_t stride) {
  if (stride == 1) return _mm_loadu_ps(row);
  const __m128 lo = _mm_loadu_ps(row);      // j .. j + 3
  const __m128 hi = _mm_loadu_ps(row + 3);  // j + 3 .. j + 6
  return _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 2, 0));
}

// Sum of one window row of w elements into the running sum: blocks of 8 into two 4-lane partial
// sums (the running sum in lane 0 of the first), folded (V1 + V3) + (V0 + V2), then the rest singly.
inline float AddRow(float sum, const float* row, int32_t w) {
  int32_t j = 0;
  if (w >= 8) {
    float p[4] = {sum, 0.0f, 0.0f, 0.0f};
    float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (; j + 8 <= w; j += 8) {
      for (int l = 0; l < 4; ++l) p[l] = p[l] + row[j + l];
      for (int l = 0; l < 4; ++l) q[l] = q[l] + row[j + 4 + l];
    }
    float v[4];
    for (int l = 0; l < 4; ++l) v[l] = p[l] + q[l];
    sum = (v[1] + v[3]) + (v[0] + v[2]);
  }
  for (; j < w; ++j) sum = sum + row[j];
  return sum;
}

// The outputs [x, xEnd) of one output row of a plane whose depth and row spans are non-empty.
template <class Op>
void PoolStretch(const Pool& p, const float* plane, Span depth, Span rows, int32_t x, int32_t xEnd, float* out) {
  const int32_t sliceSize = p.in[1] * p.in[2];
  const int32_t inWidth = p.in[2], kernelWidth = p.kernel[2], strideWidth = p.stride[2];
  while (x < xEnd) {
    const int32_t start = x * strideWidth - p.pad[2];
    if (xEnd - x >= 4 && (strideWidth == 1 || strideWidth == 2) && start >= 0 &&
        start + 3 * strideWidth + kernelWidth <= inWidth) {
      // Four neighbouring windows wholly inside the row, one lane each, sequential per lane. All
      // the groups of four that follow and qualify too are taken in one pass per window row, the
      // outputs holding the running values meanwhile.
      const int32_t fitting = (inWidth - kernelWidth - 3 * strideWidth - start) / (4 * strideWidth) + 1;
      const int32_t groups = (xEnd - x) / 4 < fitting ? (xEnd - x) / 4 : fitting;
      const int32_t groupStep = 4 * strideWidth;
      const __m128 seed = _mm_set1_ps(Op::Seed());
      for (int32_t g = 0; g < groups; ++g) _mm_storeu_ps(out + 4 * g, seed);
      for (int32_t z = depth.lo; z < depth.lo + depth.count; ++z) {
        for (int32_t y = rows.lo; y < rows.lo + rows.count; ++y) {
          const float* row = plane + z * sliceSize + y * inWidth + start;
          int32_t j = 0;
          if (strideWidth == 2) {
            // Columns j and j + 1 of four windows at stride 2 are the even and odd elements of
            // eight; the last read, j + 7, stays inside the windows' row.
            for (; j + 1 < kernelWidth; j += 2) {
              for (int32_t g = 0; g < groups; ++g) {
                const float* column = row + j + g * groupStep;
                const __m128 a = _mm_loadu_ps(column), b = _mm_loadu_ps(column + 4);
                __m128 m = _mm_loadu_ps(out + 4 * g);
                m = Op::Take(m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                m = Op::Take(m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
                _mm_storeu_ps(out + 4 * g, m);
              }
            }
          }
          for (; j < kernelWidth; ++j) {
            const float* column = row + j;
            for (int32_t g = 0; g < groups; ++g)
              _mm_storeu_ps(out + 4 * g,
                            Op::Take(_mm_loadu_ps(out + 4 * g), FourColumns(column + g * groupStep, strideWidth)));
          }
        }
      }
      if (Op::kAverage) {
        const __m128 factor = _mm_set1_ps(1.0f / static_cast<float>(kernelWidth * rows.count * depth.count));
        for (int32_t g = 0; g < groups; ++g) _mm_storeu_ps(out + 4 * g, _mm_mul_ps(_mm_loadu_ps(out + 4 * g), factor));
      }
      out += 4 * groups;
      x += 4 * groups;
      continue;
    }
    const Span cols = Clip(start, kernelWidth, inWidth);
    float value;
    if (cols.count <= 0) {
      value = Op::kAverage ? 0.0f : kLowestFloat;
    } else {
      float acc = Op::Seed();
      for (int32_t z = depth.lo; z < depth.lo + depth.count; ++z) {
        for (int32_t y = rows.lo; y < rows.lo + rows.count; ++y) {
          const float* row = plane + z * sliceSize + y * inWidth + cols.lo;
          if (Op::kAverage) {
            acc = AddRow(acc, row, cols.count);
          } else {
            for (int32_t j = 0; j < cols.count; ++j) acc = Op::Take(acc, row[j]);
          }
        }
      }
      value = Op::kAverage ? acc * (1.0f / static_cast<float>(cols.count * rows.count * depth.count)) : acc;
    }
    *out++ = value;
    ++x;
  }
}

// The range as stretches of one output row: index ((plane * outDepth + z) * outHeight + y) * outWidth + x.
template <class Op, class Record>
bool PoolJob(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const Pool p = FromRecord(*static_cast<const Record*>(jobData));
    const int32_t outWidth = p.out[2];
    int32_t x = begin % outWidth;
    int32_t t = begin / outWidth;
    int32_t y = t % p.out[1];
    t /= p.out[1];
    int32_t z = t % p.out[0];
    int32_t plane = t / p.out[0];
    const int32_t volume = p.in[0] * p.in[1] * p.in[2];
    float* out = p.output + begin;
    int32_t remaining = end - begin;
    while (remaining > 0) {
      const int32_t xEnd = outWidth - x < remaining ? outWidth : x + remaining;
      const Span depth = Clip(z * p.stride[0] - p.pad[0], p.kernel[0], p.in[0]);
      const Span rows = Clip(y * p.stride[1] - p.pad[1], p.kernel[1], p.in[1]);
      if (depth.count <= 0 || rows.count <= 0) {
        const float fill = Op::kAverage ? FloatFromBits(0xFFC00000u) : kLowestFloat;
        for (int32_t i = x; i < xEnd; ++i) out[i - x] = fill;
      } else {
        PoolStretch<Op>(p, p.input + static_cast<int64_t>(plane) * volume, depth, rows, x, xEnd, out);
      }
      out += xEnd - x;
      remaining -= xEnd - x;
      x = 0;
      if (++y == p.out[1]) {
        y = 0;
        if (++z == p.out[0]) {
          z = 0;
          ++plane;
        }
      }
    }
  });
}

}  // namespace

bool AveragePool2DJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return PoolJob<Average, Pool2DJobData>(jobData, ranges, jobIndex);
}
bool AveragePool3DJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return PoolJob<Average, Pool3DJobData>(jobData, ranges, jobIndex);
}
bool MaxPool2DJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return PoolJob<Maximum, Pool2DJobData>(jobData, ranges, jobIndex);
}
bool MaxPool3DJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return PoolJob<Maximum, Pool3DJobData>(jobData, ranges, jobIndex);
}

}  // namespace flare::FLARE_VARIANT
