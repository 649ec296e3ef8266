// The mean and (population) variance of a float32 row, in the order of evaluation that the row
// statistics job and the normalisation jobs share: blocks of 8 from the row's start summed in four
// 4-lane accumulators (A, B the elements of each half-block, C, D their rounded squares), folded as
// S = B + A, sum = (S1 + S3) + (S0 + S2) (T = D + C likewise), then the rest one at a time.
#pragma once
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Lanes.h"

namespace flare::FLARE_VARIANT {
namespace rowstats {

struct MeanVariance {
  float mean;
  float variance;
};

inline void RowSums(const float* x, int32_t n, float& sum, float& sumSq) {
  sum = 0.0f;
  sumSq = 0.0f;
  int32_t k = 0;
  if (n >= 8) {
    f4 a = _mm_setzero_ps(), b = a, c = a, d = a;
    for (; n - k >= 8; k += 8) {
      const f4 lo = _mm_loadu_ps(x + k), hi = _mm_loadu_ps(x + k + 4);
      a = a + lo;
      b = b + hi;
      c = c + lo * lo;
      d = d + hi * hi;
    }
    const f4 s = b + a, t = d + c;
    sum = (s[1] + s[3]) + (s[0] + s[2]);
    sumSq = (t[1] + t[3]) + (t[0] + t[2]);
  }
  for (; k < n; ++k) {
    sum = sum + x[k];
    sumSq = sumSq + x[k] * x[k];
  }
}

// q is 1/n as a float32 division, computed once by the caller. The one-pass variance can round
// below zero for rows of nearly equal values, and a negative variance turns the normalisations'
// rows into NaN: it is clamped at +0.
inline MeanVariance RowMeanVariance(const float* x, int32_t n, float q) {
  float sum, sumSq;
  RowSums(x, n, sum, sumSq);
  const float mean = sum * q;
  const float variance = sumSq * q - mean * mean;
  return {mean, variance < 0.0f ? 0.0f : variance};
}

}  // namespace rowstats
}  // namespace flare::FLARE_VARIANT
