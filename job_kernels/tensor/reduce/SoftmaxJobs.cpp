// Softmax and log-softmax along one axis: the axis maximum m, the sum s of e^(x - m), then
// e^(x - m) * (1/s) or x - (m + ln s). Contiguous rows of 8 or more sum the exponentials of each
// block of 8 in two 4-lane accumulators (t = A + B, s = (t1 + t3) + (t0 + t2)) and the rest in
// ascending order; strided positions go one at a time, in ascending order along the axis.
#include "job_kernels/tensor/reduce/AxisReduce.h"

namespace flare::FLARE_VARIANT {
namespace {

inline float RowMax(const float* x, int32_t n, int64_t stride) {
  float m = axis::kMostNegative;
  for (int32_t k = 0; k < n; ++k) m = m > x[k * stride] ? m : x[k * stride];
  return m;
}

// An output starting 1 to 31 bytes after the input would overwrite elements of a block before it
// reads them.
inline bool StartsJustAfter(const float* in, const float* out) {
  const intptr_t gap = reinterpret_cast<const char*>(out) - reinterpret_cast<const char*>(in);
  return gap >= 1 && gap <= 31;
}

// Sum of e^(x_k - m); the exponentials are also stored into out when Store is set.
template <bool Store>
float BlockedExpSum(const float* x, float* out, int32_t n, float m) {
  f4 a = _mm_setzero_ps(), b = a;
  int32_t k = 0;
  for (; n - k >= 8; k += 8) {
    f4 lo, hi;
    axis::ExpOfBlock(x + k, m, lo, hi);
    if constexpr (Store) {
      _mm_storeu_ps(out + k, lo);
      _mm_storeu_ps(out + k + 4, hi);
    }
    a = a + lo;
    b = b + hi;
  }
  const f4 t = a + b;
  float s = (t[1] + t[3]) + (t[0] + t[2]);
  for (; k < n; ++k) {
    const float e = MathExpf(x[k] - m);
    if constexpr (Store) out[k] = e;
    s = s + e;
  }
  return s;
}

template <bool Store>
float PlainExpSum(const float* x, float* out, int32_t n, int64_t stride, float m) {
  float s = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const float e = MathExpf(x[k * stride] - m);
    if constexpr (Store) out[k * stride] = e;
    s = s + e;
  }
  return s;
}

void SoftmaxPosition(const float* x, float* out, int32_t n, int64_t stride) {
  const float m = RowMax(x, n, stride);
  const bool blocked = stride == 1 && n >= 8 && !StartsJustAfter(x, out);
  const float s = blocked ? BlockedExpSum<true>(x, out, n, m) : PlainExpSum<true>(x, out, n, stride, m);
  const float u = 1.0f / s;
  for (int32_t k = 0; k < n; ++k) out[k * stride] = out[k * stride] * u;
}

void LogSoftmaxPosition(const float* x, float* out, int32_t n, int64_t stride) {
  const float m = RowMax(x, n, stride);
  const float s = stride == 1 && n >= 8 ? BlockedExpSum<false>(x, out, n, m) : PlainExpSum<false>(x, out, n, stride, m);
  const float L = m + (s == 0.0f ? -__builtin_inff() : MathLogf(s));
  for (int32_t k = 0; k < n; ++k) out[k * stride] = x[k * stride] - L;
}

template <void (*Position)(const float*, float*, int32_t, int64_t)>
bool RunSoftmax(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const AxisReduceJobData& d = *static_cast<const AxisReduceJobData*>(jobData);
    const int32_t n = d.axisLength, inner = d.innerSize;
    if (n <= 0 || inner <= 0) return;
    const float* input = static_cast<const float*>(d.input);
    float* output = static_cast<float*>(d.output);
    axis::ForEachRowStretch(begin, end, inner, [&](int32_t o, int32_t j, int32_t count) {
      for (int32_t jj = j; jj < j + count; ++jj) {
        const int64_t base = axis::At(o, 0, jj, n, inner);
        Position(input + base, output + base, n, inner);
      }
    });
  });
}

}  // namespace

bool SoftmaxJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunSoftmax<SoftmaxPosition>(d, r, i); }
bool LogSoftmaxJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) {
  return RunSoftmax<LogSoftmaxPosition>(d, r, i);
}

}  // namespace flare::FLARE_VARIANT
