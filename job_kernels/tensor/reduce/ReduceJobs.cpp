// The one-axis reductions. Contiguous rows (innerSize 1) of the float sums and products are summed
// in two 4-lane accumulators over blocks of 8, then t = B + A lane by lane, s = (t1 + t3) + (t0 + t2),
// then the rest in ascending order; maxima, minima and every strided output combine in ascending
// order from the seed. Strided rows are computed 8 outputs at a time where they can be, with the
// same per-output order; only the final steps then take their 4-lane forms.
#include "job_kernels/tensor/reduce/AxisReduce.h"

namespace flare::FLARE_VARIANT {
namespace {
using axis::EstimatedSqrt;
using axis::kMostNegative;
using axis::kMostPositive;

inline float Magnitude(float x) { return __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, x) & 0x7fffffffu); }
inline f4 Magnitude(f4 x) { return (f4)((i4)x & 0x7fffffff); }

// ---- what each reduction combines ----
// A policy: T, Seed(), Combine(s, x) on any lane type, Final(s) for one output and Final4 for four,
// and for the float sums and products kBlocked with Merge(a, b), the combination of two partial
// results (addition, or multiplication for the product).
struct FloatSum {
  using T = float;
  static constexpr bool kBlocked = true;
  static float Seed() { return 0.0f; }
  template <class V> static V Merge(V a, V b) { return a + b; }
  float Final(float s) const { return s; }
  f4 Final4(f4 s) const { return s; }
};
struct SumOf : FloatSum {
  template <class V> static V Combine(V s, V x) { return s + x; }
};
struct L1Of : FloatSum {
  template <class V> static V Combine(V s, V x) { return s + Magnitude(x); }
};
struct SquaresOf : FloatSum {
  template <class V> static V Combine(V s, V x) { return s + x * x; }
};
struct L2Of : SquaresOf {
  float Final(float s) const { return EstimatedSqrt(s); }
  f4 Final4(f4 s) const { return EstimatedSqrt(s); }
};
struct SqrtSumOf : SumOf {
  float Final(float s) const { return EstimatedSqrt(s); }
  f4 Final4(f4 s) const { return EstimatedSqrt(s); }
};
struct LogSumOf : SumOf {
  float Final(float s) const { return MathLogf(s); }
  f4 Final4(f4 s) const { return MathLogf4(s); }
};
template <class Base>
struct MeanOf : Base {
  float reciprocal;
  float Final(float s) const { return s * reciprocal; }
  f4 Final4(f4 s) const { return s * reciprocal; }
};
struct ProductOf {
  using T = float;
  static constexpr bool kBlocked = true;
  static float Seed() { return 1.0f; }
  template <class V> static V Merge(V a, V b) { return a * b; }
  template <class V> static V Combine(V s, V x) { return s * x; }
  float Final(float s) const { return s; }
  f4 Final4(f4 s) const { return s; }
};
struct MaxOf {
  using T = float;
  static constexpr bool kBlocked = false;
  static float Seed() { return kMostNegative; }
  static float Combine(float s, float x) { return s > x ? s : x; }
  float Final(float s) const { return s; }
};
struct MinOf {
  using T = float;
  static constexpr bool kBlocked = false;
  static float Seed() { return kMostPositive; }
  static float Combine(float s, float x) { return s < x ? s : x; }
  float Final(float s) const { return s; }
};

// Integer reductions wrap, so any grouping gives the same result.
template <class Derived>
struct IntReduction {
  using T = int32_t;
  static constexpr bool kBlocked = false;
  int32_t Final(int32_t s) const { return s; }
};
inline uint32_t U(int32_t x) { return static_cast<uint32_t>(x); }
struct IntMax : IntReduction<IntMax> {
  static int32_t Seed() { return INT32_MIN; }
  static int32_t Combine(int32_t s, int32_t x) { return s > x ? s : x; }
};
struct IntMin : IntReduction<IntMin> {
  static int32_t Seed() { return INT32_MAX; }
  static int32_t Combine(int32_t s, int32_t x) { return s < x ? s : x; }
};
struct IntSum : IntReduction<IntSum> {
  static int32_t Seed() { return 0; }
  static int32_t Combine(int32_t s, int32_t x) { return static_cast<int32_t>(U(s) + U(x)); }
};
struct IntProduct : IntReduction<IntProduct> {
  static int32_t Seed() { return 1; }
  static int32_t Combine(int32_t s, int32_t x) { return static_cast<int32_t>(U(s) * U(x)); }
};
struct IntL1 : IntReduction<IntL1> {
  static int32_t Seed() { return 0; }
  static int32_t Combine(int32_t s, int32_t x) { return static_cast<int32_t>(U(s) + (x < 0 ? 0u - U(x) : U(x))); }
};
struct IntSquares : IntReduction<IntSquares> {
  static int32_t Seed() { return 0; }
  static int32_t Combine(int32_t s, int32_t x) { return static_cast<int32_t>(U(s) + U(x) * U(x)); }
};

// ---- the two paths ----

// One contiguous row of n elements.
template <class R>
typename R::T ReduceRow(const R& r, const typename R::T* x, int32_t n) {
  typename R::T s = R::Seed();
  int32_t k = 0;
  if constexpr (R::kBlocked) {
    if (n >= 8) {
      f4 a = _mm_set1_ps(R::Seed()), b = a;
      for (; n - k >= 8; k += 8) {
        a = R::Combine(a, _mm_loadu_ps(x + k));
        b = R::Combine(b, _mm_loadu_ps(x + k + 4));
      }
      const f4 t = R::Merge(b, a);
      s = R::Merge(R::Merge(t[1], t[3]), R::Merge(t[0], t[2]));
    }
  }
  for (; k < n; ++k) s = R::Combine(s, x[k]);
  return r.Final(s);
}

// W consecutive outputs of a strided row (W = 8 or 1), each in ascending order along the axis.
template <int W, class R>
void ReduceColumns(const R& r, const typename R::T* x, typename R::T* out, int32_t n, int32_t innerSize) {
  typename R::T s[W];
  for (int l = 0; l < W; ++l) s[l] = R::Seed();
  for (int32_t k = 0; k < n; ++k) {
    const typename R::T* row = x + static_cast<int64_t>(k) * innerSize;
    for (int l = 0; l < W; ++l) s[l] = R::Combine(s[l], row[l]);
  }
  if constexpr (W == 8 && R::kBlocked) {
    for (int h = 0; h < 8; h += 4) _mm_storeu_ps(out + h, r.Final4(_mm_loadu_ps(s + h)));
  } else {
    for (int l = 0; l < W; ++l) out[l] = r.Final(s[l]);
  }
}

template <class R>
void ReduceRange(const R& r, const AxisReduceJobData& d, int32_t begin, int32_t end) {
  using T = typename R::T;
  const T* input = static_cast<const T*>(d.input);
  T* output = static_cast<T*>(d.output);
  const int32_t n = d.axisLength < 0 ? 0 : d.axisLength;
  const int32_t inner = d.innerSize;
  if (inner <= 0) return;  // no output elements at all
  if (n == 0) {             // the seed through the final step; the input is not touched
    for (int32_t i = begin; i < end; ++i) output[i] = r.Final(R::Seed());
    return;
  }
  if (inner == 1) {
    for (int32_t i = begin; i < end; ++i) output[i] = ReduceRow(r, input + static_cast<int64_t>(i) * n, n);
    return;
  }
  axis::ForEachRowStretch(begin, end, inner, [&](int32_t o, int32_t j, int32_t count) {
    axis::ForEachRun(j, count, [&]<int W>(int32_t jj) {
      ReduceColumns<W>(r, input + axis::At(o, 0, jj, n, inner), output + static_cast<int64_t>(o) * inner + jj, n,
                       inner);
    });
  });
}

template <class R>
bool RunReduce(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    ReduceRange(R{}, *static_cast<const AxisReduceJobData*>(jobData), begin, end);
  });
}

// The mean jobs store 1/axisLength into the record at the start of every range, empty ones too
// (every worker stores the same value; the store is atomic only so that it is a defined one), and
// multiply each finished sum by it.
template <class Base>
bool RunMean(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  AxisReduceJobData* d = static_cast<AxisReduceJobData*>(jobData);
  int32_t begin = 0, end = 0;
  while (GetWorkStealingRange(ranges, jobIndex, &begin, &end)) {
    MeanOf<Base> r;
    r.reciprocal = 1.0f / static_cast<float>(d->axisLength);
    __atomic_store(&d->reciprocal, &r.reciprocal, __ATOMIC_RELAXED);
    if (begin < end) ReduceRange(r, *d, begin, end);
  }
  return false;
}

// ---- log-sum-exp: the row maximum, then the sum of e^(x - m) ----
inline float MaxAlong(const float* x, int32_t n, int64_t stride) {
  float m = kMostNegative;
  for (int32_t k = 0; k < n; ++k) m = MaxOf::Combine(m, x[k * stride]);
  return m;
}

float LogSumExpRow(const float* x, int32_t n) {
  const float m = MaxAlong(x, n, 1);
  float s = 0.0f;
  int32_t k = 0;
  if (n >= 8) {
    f4 a = _mm_setzero_ps(), b = a;
    for (; n - k >= 8; k += 8) {
      f4 lo, hi;
      axis::ExpOfBlock(x + k, m, lo, hi);
      a = a + lo;
      b = b + hi;
    }
    const f4 t = b + a;
    s = (t[1] + t[3]) + (t[0] + t[2]);
  }
  for (; k < n; ++k) s = s + MathExpf(x[k] - m);
  return MathLogf(s) + m;
}

float LogSumExpColumn(const float* x, int32_t n, int32_t innerSize) {
  const float m = MaxAlong(x, n, innerSize);
  float s = 0.0f;
  for (int32_t k = 0; k < n; ++k) s = s + MathExpf(x[static_cast<int64_t>(k) * innerSize] - m);
  return MathLogf(s) + m;
}

}  // namespace

bool ReduceMaxFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<MaxOf>(d, r, i); }
bool ReduceMinFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<MinOf>(d, r, i); }
bool ReduceMaxIntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<IntMax>(d, r, i); }
bool ReduceMinIntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<IntMin>(d, r, i); }
bool ReduceSumFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<SumOf>(d, r, i); }
bool ReduceSumIntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<IntSum>(d, r, i); }
bool ReduceProdFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<ProductOf>(d, r, i); }
bool ReduceProdIntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<IntProduct>(d, r, i); }
bool ReduceL1FloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<L1Of>(d, r, i); }
bool ReduceL1IntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<IntL1>(d, r, i); }
bool ReduceSumSquareFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) {
  return RunReduce<SquaresOf>(d, r, i);
}
bool ReduceSumSquareIntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) {
  return RunReduce<IntSquares>(d, r, i);
}
bool ReduceL2FloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunReduce<L2Of>(d, r, i); }
bool ReduceSqrtSumFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) {
  return RunReduce<SqrtSumOf>(d, r, i);
}
bool ReduceLogSumFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) {
  return RunReduce<LogSumOf>(d, r, i);
}
bool ReduceMeanFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunMean<SumOf>(d, r, i); }
bool ReduceMeanSquareFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) {
  return RunMean<SquaresOf>(d, r, i);
}

bool ReduceLogSumExpFloatJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const AxisReduceJobData& d = *static_cast<const AxisReduceJobData*>(jobData);
    const float* input = static_cast<const float*>(d.input);
    float* output = static_cast<float*>(d.output);
    const int32_t n = d.axisLength < 0 ? 0 : d.axisLength;
    const int32_t inner = d.innerSize;
    if (inner <= 0) return;
    if (n == 0) {
      for (int32_t i = begin; i < end; ++i) output[i] = MathLogf(0.0f) + axis::kMostNegative;
      return;
    }
    if (inner == 1) {
      for (int32_t i = begin; i < end; ++i) output[i] = LogSumExpRow(input + static_cast<int64_t>(i) * n, n);
      return;
    }
    axis::ForEachRowStretch(begin, end, inner, [&](int32_t o, int32_t j, int32_t count) {
      for (int32_t jj = j; jj < j + count; ++jj)
        output[static_cast<int64_t>(o) * inner + jj] = LogSumExpColumn(input + axis::At(o, 0, jj, n, inner), n, inner);
    });
  });
}

}  // namespace flare::FLARE_VARIANT
