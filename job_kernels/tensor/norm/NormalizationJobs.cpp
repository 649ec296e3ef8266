// Batch, instance, layer and RMS normalisation (statistics given), the per-channel scale and bias,
// and local response normalisation. The avx2 bodies keep the x64_sse2 order of operations (no
// fused multiply-add), so both variants give the same bits; only the power routine of LRN is each
// variant's own.
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {

struct BatchNormalizationJobData {
  float epsilon;
  int32_t channels, inner, padding;
  const float* input;
  const float* scale;
  const float* bias;
  const float* mean;
  const float* variance;
  float* output;
};
static_assert(sizeof(BatchNormalizationJobData) == 64 && offsetof(BatchNormalizationJobData, output) == 56);

struct InstanceNormalizationJobData {
  float epsilon;
  int32_t channels, inner, padding;
  const float* input;
  const float* scale;
  const float* bias;
  const float* stats;
  float* output;
};
static_assert(sizeof(InstanceNormalizationJobData) == 56);

struct ChannelScaleBiasJobData {
  int32_t channels, inner;
  const float* input;
  const float* scale;
  const float* bias;
  float* output;
};
static_assert(sizeof(ChannelScaleBiasJobData) == 40);

struct LayerNormalizationJobData {
  float epsilon;
  int32_t rowLength;
  uint64_t reserved;
  const float* input;
  const float* scale;
  const float* bias;
  const float* stats;
  float* output;
};
static_assert(sizeof(LayerNormalizationJobData) == 56);

struct RmsNormalizationJobData {
  float epsilon;
  int32_t rowLength;
  uint64_t reserved;
  const float* input;
  const float* scale;
  const float* meanSquare;
  float* output;
};
static_assert(sizeof(RmsNormalizationJobData) == 48);

struct LrnJobData {
  int32_t channels, inner, outerStride, before, after;
  float bias, beta, alpha;
  const float* input;
  float* output;
};
static_assert(sizeof(LrnJobData) == 48 && offsetof(LrnJobData, input) == 32);

// The processor's reciprocal square root estimate refined by one Newton step; no guard, so v = 0
// or +inf gives NaN.
inline float RefinedRsqrt(float v) {
  const float r0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
  return (r0 * -0.5f) * ((v * r0) * r0 + -3.0f);
}

#if FLARE_VARIANT_WIDE
constexpr int32_t kChunkStep = 32;        // four 8-lane vectors
constexpr uintptr_t kOverlapBytes = 127;  // an output this close above the input goes one by one
#else
constexpr int32_t kChunkStep = 8;  // two 4-lane vectors
constexpr uintptr_t kOverlapBytes = 31;
#endif

// One chunk of a channel walk: y = op(x) element-wise. Vector steps read a whole step before
// writing it, so an output starting a little above the input goes one element at a time in
// ascending order; both paths apply the same operations.
template <typename Op>
inline void ChannelChunk(const float* x, float* y, int32_t n, Op op) {
  const uintptr_t gap = reinterpret_cast<uintptr_t>(y) - reinterpret_cast<uintptr_t>(x);
  int32_t i = 0;
  if (n >= 8 && !(gap >= 1 && gap <= kOverlapBytes)) {
#if FLARE_VARIANT_WIDE
    // Storing each vector at once is the same as after the step: outside the overlap window no
    // store reaches an input of the step.
    for (; n - i >= 32; i += 32) {
      for (int q = 0; q < 4; ++q) _mm256_storeu_ps(y + i + 8 * q, op(_mm256_loadu_ps(x + i + 8 * q)));
    }
    for (; n - i >= 8; i += 8) _mm256_storeu_ps(y + i, op(_mm256_loadu_ps(x + i)));
#else
    for (; n - i >= 8; i += 8) {
      const f4 lo = op(_mm_loadu_ps(x + i)), hi = op(_mm_loadu_ps(x + i + 4));
      _mm_storeu_ps(y + i, lo);
      _mm_storeu_ps(y + i + 4, hi);
    }
#endif
  }
  for (; i < n; ++i) y[i] = op(x[i]);
}

// Ranges of flat elements cut into per-channel chunks: fn(first element, count, channel).
template <typename Fn>
inline void ChannelWalk(int32_t begin, int32_t end, int32_t channels, int32_t inner, Fn&& fn) {
  int32_t c = (begin / inner) % channels;
  int32_t left = inner - begin % inner;
  int32_t at = begin;
  int32_t rest = end - begin;
  while (rest > 0) {
    const int32_t n = rest < left ? rest : left;
    fn(at, n, c);
    at += n;
    rest -= n;
    c = c + 1 == channels ? 0 : c + 1;
    left = inner;
  }
}

constexpr int32_t kRowBlock = 32;

// A row in blocks of 32 through a stack block, so that the output may be the input: the block's
// first n - n % 8 elements take the lane formula, the rest the single-element one.
template <typename Lanes, typename Single>
inline void RowBlocks(const float* x, float* y, int32_t rowLength, Lanes lanes, Single single) {
  for (int32_t b0 = 0; b0 < rowLength; b0 += kRowBlock) {
    const int32_t n = rowLength - b0 < kRowBlock ? rowLength - b0 : kRowBlock;
    float block[kRowBlock];
    const int32_t vectorPart = n - n % 8;
    for (int32_t k = 0; k < vectorPart; k += 4) _mm_storeu_ps(block + k, lanes(b0 + k, _mm_loadu_ps(x + b0 + k)));
    for (int32_t k = vectorPart; k < n; ++k) block[k] = single(b0 + k, x[b0 + k]);
    CopyBytes(y + b0, block, uint64_t(n) * sizeof(float));
  }
}

}  // namespace

bool BatchNormalizationJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const BatchNormalizationJobData& d = *static_cast<const BatchNormalizationJobData*>(jobData);
    ChannelWalk(begin, end, d.channels, d.inner, [&d](int32_t at, int32_t n, int32_t c) {
      const float k = RefinedRsqrt(d.epsilon + d.variance[c]) * d.scale[c];
      const float mean = d.mean[c], bias = d.bias[c];
      ChannelChunk(d.input + at, d.output + at, n, [=](auto x) { return (x - mean) * k + bias; });
    });
  });
}

bool ChannelScaleBiasJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const ChannelScaleBiasJobData& d = *static_cast<const ChannelScaleBiasJobData*>(jobData);
    ChannelWalk(begin, end, d.channels, d.inner, [&d](int32_t at, int32_t n, int32_t c) {
      const float scale = d.scale[c], bias = d.bias[c];
      ChannelChunk(d.input + at, d.output + at, n, [=](auto x) { return x * scale + bias; });
    });
  });
}

// Correctly rounded square root and division, read afresh for every element; no vector path.
bool InstanceNormalizationJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const InstanceNormalizationJobData& d = *static_cast<const InstanceNormalizationJobData*>(jobData);
    for (int32_t i = begin; i < end; ++i) {
      const int32_t p = i / d.inner;
      const int32_t c = p % d.channels;
      const float mean = d.stats[2 * int64_t(p)], variance = d.stats[2 * int64_t(p) + 1];
      const float s = 1.0f / _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(variance + d.epsilon)));
      d.output[i] = ((d.input[i] * s) - (s * mean)) * d.scale[c] + d.bias[c];
    }
  });
}

bool LayerNormalizationJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const LayerNormalizationJobData& d = *static_cast<const LayerNormalizationJobData*>(jobData);
    if (d.rowLength <= 0) return;
    for (int32_t row = begin; row < end; ++row) {
      const float mean = d.stats[2 * int64_t(row)];
      const float r = RefinedRsqrt(d.epsilon + d.stats[2 * int64_t(row) + 1]);
      const int64_t at = int64_t(row) * d.rowLength;
      RowBlocks(
          d.input + at, d.output + at, d.rowLength,
          [&](int32_t k, f4 x) { return (_mm_loadu_ps(d.scale + k) * r) * (x - mean) + _mm_loadu_ps(d.bias + k); },
          [&](int32_t k, float x) { return ((x - mean) * d.scale[k]) * r + d.bias[k]; });
    }
  });
}

bool RmsNormalizationJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const RmsNormalizationJobData& d = *static_cast<const RmsNormalizationJobData*>(jobData);
    if (d.rowLength <= 0) return;
    for (int32_t row = begin; row < end; ++row) {
      const float r = RefinedRsqrt(d.epsilon + d.meanSquare[row]);
      const int64_t at = int64_t(row) * d.rowLength;
      RowBlocks(
          d.input + at, d.output + at, d.rowLength, [&](int32_t k, f4 x) { return (x * _mm_loadu_ps(d.scale + k)) * r; },
          [&](int32_t k, float x) { return (x * d.scale[k]) * r; });
    }
  });
}

// Positions with the channel fastest; each column segment restarts its window sum with the direct
// sum, then moves it channel by channel, so the last bits depend on where a range begins.
bool LrnJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const LrnJobData& d = *static_cast<const LrnJobData*>(jobData);
    const int32_t C = d.channels;
    const float negBeta = -d.beta;
    int32_t c = begin % C;
    const int32_t t = begin / C;
    int32_t s = t % d.inner;
    int32_t n = t / d.inner;
    int32_t rest = end - begin;
    while (rest > 0) {
      const int32_t cEnd = C < c + rest ? C : c + rest;
      const int64_t column = int64_t(n) * d.outerStride + s;
      const float* x = d.input + column;
      float* y = d.output + column;
      auto at = [&](int32_t j) { return x[int64_t(j) * d.inner]; };
      const int32_t lo = c - d.before > 0 ? c - d.before : 0;
      const int32_t hi = c + d.after < C - 1 ? c + d.after : C - 1;
      float sum = 0.0f;
      for (int32_t j = lo; j <= hi; ++j) sum = sum + at(j) * at(j);
      y[int64_t(c) * d.inner] = MathPowf(d.alpha * sum + d.bias, negBeta) * at(c);
      for (int32_t k = c + 1; k < cEnd; ++k) {
        const bool startHeld = k <= d.before, topHeld = k + d.after > C - 1;
        if (!startHeld && !topHeld) {
          const float e = at(k + d.after), l = at(k - d.before - 1);
          sum = sum + (e * e - l * l);
        } else if (!topHeld) {
          sum = sum + at(k + d.after) * at(k + d.after);
        } else if (!startHeld) {
          sum = sum - at(k - d.before - 1) * at(k - d.before - 1);
        }
        y[int64_t(k) * d.inner] = MathPowf(d.alpha * sum + d.bias, negBeta) * at(k);
      }
      rest -= cEnd - c;
      c = 0;
      if (++s == d.inner) s = 0, ++n;
    }
  });
}

}  // namespace flare::FLARE_VARIANT
