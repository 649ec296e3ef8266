// Random fills and multinomial sampling. The generators are stateless per element: element i's
// draws come from a hash of seed + i followed by xorshift steps, so the output does not depend on
// how the work is split.
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {

namespace {

struct RandomUniformJobData {
  float* out;
  uint32_t seed;
  float low;
  float high;
};
static_assert(offsetof(RandomUniformJobData, high) == 16);

struct RandomNormalJobData {
  float* out;
  uint32_t seed;
  float mean;
  float scale;
};
static_assert(offsetof(RandomNormalJobData, scale) == 16);

struct BernoulliJobData {
  const float* probs;
  void* out;
  uint32_t seed;
  int32_t outputKind;  // 0 float32 output, 1 int32 output, others write nothing
};
static_assert(offsetof(BernoulliJobData, outputKind) == 20);

struct MultinomialJobData {
  const float* probs;
  const float* uniforms;
  int32_t* out;
  int32_t samplesPerRow;
  int32_t classCount;
};
static_assert(offsetof(MultinomialJobData, classCount) == 28);

// Marsaglia's xorshift step (13, 17, 5).
inline uint32_t Step(uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// The first state of element i: Thomas Wang's hash of seed + i + 62, then one step. The one index
// whose sum would hash to 0 (a state xorshift never leaves) takes 0x8000003D instead.
inline uint32_t FirstState(uint32_t seed, int32_t i) {
  const uint32_t u = seed + static_cast<uint32_t>(i);
  uint32_t x = u == 0xFFFFFFFFu ? 0x8000003Du : u + 62u;
  x = (x ^ 61u) ^ (x >> 16);
  x = x * 9u;
  x = x ^ (x >> 4);
  x = x * 0x27D4EB2Du;
  x = x ^ (x >> 15);
  return Step(x);
}

// A float in [0, 1): the state's top 23 bits as the mantissa of a number in [1, 2), minus 1.
inline float UnitFloat(uint32_t s) { return __builtin_bit_cast(float, (s >> 9) | 0x3F800000u) - 1.0f; }

inline float SqrtOf(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }

// Marsaglia's polar method: pairs of draws until one falls inside the unit circle (and off its
// centre). The normal value is w1 * root; the caller scales w1 first.
struct PolarPoint {
  float w1, root;
};
inline PolarPoint PolarNormal(uint32_t state) {
  for (;;) {
    const float u1 = UnitFloat(state);
    state = Step(state);
    const float u2 = UnitFloat(state);
    state = Step(state);
    const float w1 = (u1 + u1) - 1.0f;
    const float w2 = (u2 + u2) - 1.0f;
    const float s = w2 * w2 + w1 * w1;
    if (s >= 1.0f || s == 0.0f) continue;
    // The logarithm in double precision, rounded to float32.
    const float t = static_cast<float>(MathLogD(static_cast<double>(s))) * -2.0f / s;
    return {w1, SqrtOf(t)};
  }
}

}  // namespace

bool RandomUniformJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const RandomUniformJobData& d = *static_cast<const RandomUniformJobData*>(jobData);
    const float width = d.high - d.low;
    for (int32_t i = begin; i < end; ++i) d.out[i] = UnitFloat(FirstState(d.seed, i)) * width + d.low;
  });
}

bool RandomNormalJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const RandomNormalJobData& d = *static_cast<const RandomNormalJobData*>(jobData);
    for (int32_t i = begin; i < end; ++i) {
      const PolarPoint p = PolarNormal(FirstState(d.seed, i));
      d.out[i] = (p.w1 * d.scale) * p.root + d.mean;
    }
  });
}

// A NaN probability never exceeds the draw: 0.
bool BernoulliJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const BernoulliJobData& d = *static_cast<const BernoulliJobData*>(jobData);
    if (d.outputKind != 0 && d.outputKind != 1) return;
    for (int32_t i = begin; i < end; ++i) {
      const bool hit = UnitFloat(FirstState(d.seed, i)) < d.probs[i];
      if (d.outputKind == 1) static_cast<int32_t*>(d.out)[i] = hit ? 1 : 0;
      else static_cast<float*>(d.out)[i] = hit ? 1.0f : 0.0f;
    }
  });
}

// The class whose running sum of probabilities first reaches the uniform value; the last class
// takes whatever mass remains (the probabilities are not normalised), a NaN uniform included. A
// uniform at or below 0 gives -1, as does every output of a row without classes.
bool MultinomialJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const MultinomialJobData& d = *static_cast<const MultinomialJobData*>(jobData);
    if (d.classCount < 1) {
      FillBytes(d.out + begin, 0xFF, static_cast<uint64_t>(end - begin) * sizeof(int32_t));
      return;
    }
    for (int32_t i = begin; i < end; ++i) {
      const float e = d.uniforms[i];
      int32_t result = -1;
      if (!(e <= 0.0f)) {
        const float* row = d.probs + static_cast<int64_t>(i / d.samplesPerRow) * d.classCount;
        float sum = 0.0f;
        for (int32_t j = 0;; ++j) {
          if (j + 1 >= d.classCount) {
            result = j;
            break;
          }
          sum += row[j];
          if (e <= sum) {
            result = j;
            break;
          }
        }
      }
      d.out[i] = result;
    }
  });
}

}  // namespace flare::FLARE_VARIANT
