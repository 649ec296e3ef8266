// What the jobs along one axis share: the record that views a tensor as [outer, axisLength,
// innerSize] (innermost last), the walk of a range of positions (o, j) row by row, and the
// estimated square root of the L2 reductions. Element (o, k, j) lies at (o*axisLength + k)*innerSize
// + j; offsets are formed in 64 bits, which equals the record's 32-bit arithmetic wherever that
// arithmetic does not overflow.
#pragma once
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {

struct AxisReduceJobData {
  const void* input;
  void* output;
  int32_t axisLength;
  int32_t innerSize;
  float reciprocal;  // written by the mean jobs, 4 bytes the player provides for them only
};
static_assert(offsetof(AxisReduceJobData, axisLength) == 16 && offsetof(AxisReduceJobData, reciprocal) == 24);

namespace axis {

inline constexpr float kMostNegative = -3.4028235e38f;
inline constexpr float kMostPositive = 3.4028235e38f;

// Element offset of (o, k, j).
inline int64_t At(int64_t o, int64_t k, int64_t j, int32_t axisLength, int32_t innerSize) {
  return (o * axisLength + k) * innerSize + j;
}

// Positions [begin, end) row by row: fn(o, j, count) for each stretch of one row, from
// j = begin mod innerSize of row begin / innerSize. innerSize must be at least 1.
template <typename Fn>
inline void ForEachRowStretch(int32_t begin, int32_t end, int32_t innerSize, Fn&& fn) {
  int32_t o = begin / innerSize;
  int32_t j = begin % innerSize;
  int32_t left = end - begin;
  while (left > 0) {
    const int32_t count = innerSize - j < left ? innerSize - j : left;
    fn(o, j, count);
    left -= count;
    ++o;
    j = 0;
  }
}

// Stretches of a row cut into runs of 8 positions and single positions: fn.template operator()<8>
// or <1>(j) for each, in ascending j.
template <typename Fn>
inline void ForEachRun(int32_t j, int32_t count, Fn&& fn) {
  int32_t i = 0;
  for (; count - i >= 8; i += 8) fn.template operator()<8>(j + i);
  for (; i < count; ++i) fn.template operator()<1>(j + i);
}

// e^(x_k - m) of 8 consecutive elements as two 4-lane halves, each lane as the 4-lane routine gives
// it; the wider variant takes all 8 in one call of its 8-lane routine, whose lanes are the same.
inline void ExpOfBlock(const float* x, float m, f4& lo, f4& hi) {
#if FLARE_MATH_AVX2
  const f8 e = MathExpf8(_mm256_loadu_ps(x) - _mm256_set1_ps(m));
  lo = _mm256_castps256_ps128(e);
  hi = _mm256_extractf128_ps(e, 1);
#else
  const f4 vm = _mm_set1_ps(m);
  lo = MathExpf4(_mm_loadu_ps(x) - vm);
  hi = MathExpf4(_mm_loadu_ps(x + 4) - vm);
#endif
}

// The square root from the processor's reciprocal-square-root estimate and one correction step:
// a = s*r, (a*r - 3) * (a*(-0.5)), each operation rounded; +0 below the smallest normal, NaN for
// a negative s and for +infinity (the estimate is 0 there).
inline float EstimatedSqrt(float s) {
  if (__builtin_bit_cast(uint32_t, s) << 1 < (0x00800000u << 1)) return 0.0f;
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
  const float a = s * r;
  return (a * r - 3.0f) * (a * -0.5f);
}
inline f4 EstimatedSqrt(f4 s) {
  const f4 r = _mm_rsqrt_ps(s);
  const f4 a = s * r;
  const f4 v = (a * r - 3.0f) * (a * -0.5f);
  const i4 normal = ((i4)s & 0x7fffffff) >= 0x00800000;
  return (f4)((i4)v & normal);
}

}  // namespace axis
}  // namespace flare::FLARE_VARIANT
