// Index-producing and scan jobs along one axis: arg-max and arg-min (first or last index on ties),
// top-k, hardmax and cumulative sums. Positions are the outer*innerSize pairs (o, j); strided rows
// are walked 8 positions at a time where they can be. An axis, inner extent or k of 0 or less
// leaves the outputs alone: the output then has no elements at those positions, or none at all.
#include "job_kernels/tensor/reduce/AxisReduce.h"

namespace flare::FLARE_VARIANT {
namespace {
using axis::kMostNegative;
using axis::kMostPositive;

inline uint32_t BitsOf(float x) { return __builtin_bit_cast(uint32_t, x); }

// ---- arg reductions: Update<Run>(v, x, t, index) applies one element; Run is true inside 8-runs ----
struct ArgMaxFloatFirst {
  using T = float;
  static float Seed() { return kMostNegative; }
  template <bool Run> static void Update(float& v, float x, int32_t t, int32_t& index) {
    const float next = v > x ? v : x;
    if (BitsOf(next) != BitsOf(v)) index = t;
    v = next;
  }
};
struct ArgMinFloatFirst {
  using T = float;
  static float Seed() { return kMostPositive; }
  template <bool Run> static void Update(float& v, float x, int32_t t, int32_t& index) {
    const float next = v < x ? v : x;
    if (BitsOf(next) != BitsOf(v)) index = t;
    v = next;
  }
};
struct ArgMaxFloatLast {
  using T = float;
  static float Seed() { return kMostNegative; }
  template <bool Run> static void Update(float& v, float x, int32_t t, int32_t& index) {
    if (!(v > x)) index = t;
    v = v > x ? v : x;
  }
};
// One position at a time the test is v >= x, in 8-runs not (v < x): they differ for NaN elements.
struct ArgMinFloatLast {
  using T = float;
  static float Seed() { return kMostPositive; }
  template <bool Run> static void Update(float& v, float x, int32_t t, int32_t& index) {
    if (Run ? !(v < x) : v >= x) index = t;
    v = v < x ? v : x;
  }
};
template <bool Max, bool Last>
struct ArgInt {
  using T = int32_t;
  static int32_t Seed() { return Max ? INT32_MIN : INT32_MAX; }
  template <bool Run> static void Update(int32_t& v, int32_t x, int32_t t, int32_t& index) {
    const bool take = Max ? (Last ? x >= v : x > v) : (Last ? x <= v : x < v);
    if (take) index = t;
    v = Max ? (x > v ? x : v) : (x < v ? x : v);
  }
};

template <int W, class R>
void ArgColumns(const typename R::T* x, int32_t* out, int32_t n, int32_t innerSize) {
  typename R::T v[W];
  int32_t index[W];
  for (int l = 0; l < W; ++l) v[l] = R::Seed(), index[l] = 0;
  for (int32_t t = 0; t < n; ++t) {
    const typename R::T* row = x + static_cast<int64_t>(t) * innerSize;
    for (int l = 0; l < W; ++l) R::template Update<(W > 1)>(v[l], row[l], t, index[l]);
  }
  for (int l = 0; l < W; ++l) out[l] = index[l];
}

template <class R>
bool RunArg(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const AxisReduceJobData& d = *static_cast<const AxisReduceJobData*>(jobData);
    const typename R::T* input = static_cast<const typename R::T*>(d.input);
    int32_t* output = static_cast<int32_t*>(d.output);
    const int32_t n = d.axisLength, inner = d.innerSize;
    if (n <= 0 || inner <= 0) return;
    if (inner == 1) {
      for (int32_t i = begin; i < end; ++i) ArgColumns<1, R>(input + static_cast<int64_t>(i) * n, output + i, n, 1);
      return;
    }
    axis::ForEachRowStretch(begin, end, inner, [&](int32_t o, int32_t j, int32_t count) {
      axis::ForEachRun(j, count, [&]<int W>(int32_t jj) {
        ArgColumns<W, R>(input + axis::At(o, 0, jj, n, inner), output + static_cast<int64_t>(o) * inner + jj, n, inner);
      });
    });
  });
}

// ---- top-k ----
struct TopKJobData {
  const void* input;
  void* values;
  int32_t* indices;
  int32_t axisLength;
  int32_t innerSize;
  int32_t k;
  int32_t sign;  // 1: the largest first, -1: the smallest first
};
static_assert(offsetof(TopKJobData, axisLength) == 24 && offsetof(TopKJobData, sign) == 36);

inline int32_t KeyOf(int32_t x, int32_t sign) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(sign));
}
inline float KeyOf(float x, int32_t sign) { return x * static_cast<float>(sign); }

// The list of at most k entries lives in the output slots of ranks 0 .. n-1, best key first; a new
// entry goes in at rank n-1 (over the worst one when the list is full) and moves up past every
// entry whose key is not at least its own, so ties keep the smaller index first.
template <class T>
void TopKPosition(const TopKJobData& d, int64_t inBase, int64_t outBase) {
  const T* x = static_cast<const T*>(d.input) + inBase;
  T* values = static_cast<T*>(d.values) + outBase;
  int32_t* indices = d.indices + outBase;
  const int64_t inner = d.innerSize;
  const int32_t k = d.k, sign = d.sign;
  values[0] = x[0];
  indices[0] = 0;
  if (d.axisLength == 1) return;
  int32_t n = 1;
  T worst = KeyOf(x[0], sign);
  for (int32_t i = 1; i < d.axisLength; ++i) {
    const T xi = x[i * inner];
    const T key = KeyOf(xi, sign);
    if (!(n < k || key > worst)) continue;
    n = n + 1 < k ? n + 1 : k;
    int64_t r = n - 1;
    values[r * inner] = xi;
    indices[r * inner] = i;
    for (; r > 0 && !(KeyOf(values[(r - 1) * inner], sign) >= key); --r) {
      const T v = values[(r - 1) * inner];
      const int32_t ix = indices[(r - 1) * inner];
      values[(r - 1) * inner] = values[r * inner];
      indices[(r - 1) * inner] = indices[r * inner];
      values[r * inner] = v;
      indices[r * inner] = ix;
    }
    worst = KeyOf(values[static_cast<int64_t>(n - 1) * inner], sign);
  }
}

template <class T>
bool RunTopK(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const TopKJobData& d = *static_cast<const TopKJobData*>(jobData);
    if (d.axisLength <= 0 || d.innerSize <= 0 || d.k <= 0) return;
    axis::ForEachRowStretch(begin, end, d.innerSize, [&](int32_t o, int32_t j, int32_t count) {
      for (int32_t jj = j; jj < j + count; ++jj)
        TopKPosition<T>(d, axis::At(o, 0, jj, d.axisLength, d.innerSize), axis::At(o, 0, jj, d.k, d.innerSize));
    });
  });
}

// ---- hardmax: each output element is zeroed before the input element of its index is read ----
void HardmaxPosition(const float* x, float* out, int32_t n, int64_t inner) {
  int32_t p = 0;
  float v = kMostNegative;
  for (int32_t t = 0; t < n; ++t) {
    out[t * inner] = 0.0f;
    const float xt = x[t * inner];
    if (v < xt || xt != xt) p = t;
    v = xt > v ? xt : v;
  }
  out[p * inner] = 1.0f;
}

// ---- cumulative sums ----
struct CumSumJobData {
  const void* input;
  void* output;
  int32_t axisLength;
  int32_t innerSize;
  uint8_t reverse;
  uint8_t exclusive;
};
static_assert(offsetof(CumSumJobData, reverse) == 24 && offsetof(CumSumJobData, exclusive) == 25);

inline float Plus(float s, float x) { return s + x; }
inline int32_t Plus(int32_t s, int32_t x) { return static_cast<int32_t>(static_cast<uint32_t>(s) + static_cast<uint32_t>(x)); }

// W positions side by side, each summed in the visiting order. Each input element is read before
// its output is written, so the inclusive sums may run in place.
template <int W, class T>
void CumSumColumns(const T* x, T* out, int32_t n, int64_t inner, bool reverse, bool exclusive) {
  T s[W];
  for (int l = 0; l < W; ++l) s[l] = T(0);
  for (int32_t step = 0; step < n; ++step) {
    const int64_t at = static_cast<int64_t>(reverse ? n - 1 - step : step) * inner;
    for (int l = 0; l < W; ++l) {
      const T xt = x[at + l];
      if (exclusive) {
        out[at + l] = s[l];
        s[l] = Plus(s[l], xt);
      } else {
        s[l] = Plus(s[l], xt);
        out[at + l] = s[l];
      }
    }
  }
}

template <class T>
bool RunCumSum(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const CumSumJobData& d = *static_cast<const CumSumJobData*>(jobData);
    const int32_t n = d.axisLength, inner = d.innerSize;
    if (n <= 0 || inner <= 0) return;
    const T* input = static_cast<const T*>(d.input);
    T* output = static_cast<T*>(d.output);
    const bool reverse = d.reverse != 0, exclusive = d.exclusive != 0;
    axis::ForEachRowStretch(begin, end, inner, [&](int32_t o, int32_t j, int32_t count) {
      axis::ForEachRun(j, count, [&]<int W>(int32_t jj) {
        const int64_t base = axis::At(o, 0, jj, n, inner);
        CumSumColumns<W>(input + base, output + base, n, inner, reverse, exclusive);
      });
    });
  });
}

}  // namespace

bool ArgMaxFloatFirstJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgMaxFloatFirst>(d, r, i); }
bool ArgMinFloatFirstJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgMinFloatFirst>(d, r, i); }
bool ArgMaxFloatLastJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgMaxFloatLast>(d, r, i); }
bool ArgMinFloatLastJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgMinFloatLast>(d, r, i); }
bool ArgMaxIntFirstJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgInt<true, false>>(d, r, i); }
bool ArgMinIntFirstJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgInt<false, false>>(d, r, i); }
bool ArgMaxIntLastJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgInt<true, true>>(d, r, i); }
bool ArgMinIntLastJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunArg<ArgInt<false, true>>(d, r, i); }
bool TopKIntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunTopK<int32_t>(d, r, i); }
bool TopKFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunTopK<float>(d, r, i); }
bool CumSumIntJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunCumSum<int32_t>(d, r, i); }
bool CumSumFloatJob(void* d, void*, void*, WorkStealingRanges* r, int32_t i) { return RunCumSum<float>(d, r, i); }

bool HardmaxJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const AxisReduceJobData& d = *static_cast<const AxisReduceJobData*>(jobData);
    const int32_t n = d.axisLength, inner = d.innerSize;
    if (n <= 0 || inner <= 0) return;
    const float* input = static_cast<const float*>(d.input);
    float* output = static_cast<float*>(d.output);
    axis::ForEachRowStretch(begin, end, inner, [&](int32_t o, int32_t j, int32_t count) {
      for (int32_t jj = j; jj < j + count; ++jj) {
        const int64_t base = axis::At(o, 0, jj, n, inner);
        HardmaxPosition(input + base, output + base, n, inner);
      }
    });
  });
}

}  // namespace flare::FLARE_VARIANT
