// Random fills and multinomial sampling, white-box in both variants on 8 workers: the generator's
// stated first values and its wrap at 0xFFFFFFFF, every split giving the values of a generator
// written here, the distributions' means and variances over 10^6 draws, Bernoulli's edges and
// output kinds, and multinomial's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using mathtest::FloatFromBits;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

// A quiet NaN with a recognisable payload. A NaN is unequal even to itself, so the checks for it
// compare bits.
const float kSentinel = FloatFromBits(0x7FC0DEAD);
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct FillRecord {
  float* out;
  uint32_t seed;
  float a, b;  // low and high, or mean and scale
};
struct BernoulliRecord {
  const float* probs;
  void* out;
  uint32_t seed;
  // 0 stores 1.0f or 0.0f, 1 stores int32 1 or 0.
  int32_t outputKind;
};
// Output i belongs to row i / samplesPerRow and searches the classCount probabilities starting at
// row * classCount. With two samples and two classes, outputs 2 and 3 use probs[2] and probs[3].
struct MultinomialRecord {
  const float* probs;
  const float* uniforms;
  int32_t* out;
  int32_t samplesPerRow;
  int32_t classCount;
};

// The per-element generator: the hashed start, then xorshift draws.
struct Draws {
  uint32_t s;
  Draws(uint32_t seed, uint32_t i) {
    const uint32_t u = seed + i;
    // u + 62 wraps to 61 for this sum alone, and 61 is the one start that the hash turns into 0.
    // Step maps 0 to 0, so every draw would be 0 and NormalReference would reject w1 = w2 = -1
    // forever.
    uint32_t x = u == 0xFFFFFFFFu ? 0x8000003Du : u + 62u;
    x = (x ^ 61u) ^ (x >> 16);
    x *= 9u;
    x ^= x >> 4;
    x *= 0x27D4EB2Du;
    x ^= x >> 15;
    s = Step(x);
  }
  static uint32_t Step(uint32_t v) {
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    return v;
  }
  float Next() {
    // The top 23 bits become the mantissa of a float in [1, 2), and subtracting 1 gives [0, 1).
    // For s = 0x80000000 the bits are 0x3FC00000, which is 1.5, so the draw is 0.5. The value
    // comes from the state before it advances.
    const float r = FloatFromBits((s >> 9) | 0x3F800000u) - 1.0f;
    s = Step(s);
    return r;
  }
};

float UniformReference(uint32_t seed, uint32_t i, float low, float high) {
  return Draws(seed, i).Next() * (high - low) + low;
}
// Polar method: points are drawn in the square [-1, 1) by [-1, 1) until one falls inside the unit
// circle. Each element has its own Draws, so the number of rejections in one element cannot shift
// the values of another.
float NormalReference(const mathtest::Variant& m, uint32_t seed, uint32_t i, float mean, float scale) {
  Draws d(seed, i);
  for (;;) {
    const float u1 = d.Next(), u2 = d.Next();
    const float w1 = (u1 + u1) - 1.0f, w2 = (u2 + u2) - 1.0f;
    const float s = w2 * w2 + w1 * w1;
    // s = 0 must be rejected too, because the next line takes its logarithm and divides by it.
    if (s >= 1.0f || s == 0.0f) continue;
    // The logarithm is the variant's own double routine, narrowed to float before the multiply and
    // divide. Another routine or another order could change the last bit, and the test compares
    // bits.
    const float t = float(mathtest::FindDouble(m, "MathLogD")->scalar(double(s))) * -2.0f / s;
    return (w1 * scale) * std::sqrt(t) + mean;
  }
}

class RandomJobs : public tensortest::TensorJobs {};

TEST_F(RandomJobs, UniformStartsWithTheStatedValuesAndWrapsAtTheLastSum) {
  for (const VariantPair& v : Variants()) {
    std::vector<float> out(2);
    FillRecord r{out.data(), 0, 0.0f, 1.0f};
    RunOnce(v, JobId::RandomUniformJob, &r, 2);
    EXPECT_EQ(Bits(out[0]), 0x3EA0DF90u);
    EXPECT_EQ(Bits(out[1]), 0x3F09D4C0u);
    // Element 5 of seed 0xFFFFFFFA has seed + i = 0xFFFFFFFF: x = 0x8000003D. The wrapped x of 61
    // would hash to 0 and give 0.0.
    std::vector<float> wrap(7);
    FillRecord w{wrap.data(), 0xFFFFFFFAu, 0.0f, 1.0f};
    RunOnce(v, JobId::RandomUniformJob, &w, 7);
    // Element 4 has the sum 0xFFFFFFFE, where u + 62 wraps to 60 on the ordinary branch, so these
    // two checks cover both sides of the special case.
    EXPECT_EQ(Bits(wrap[4]), 0x3DCAD940u);
    EXPECT_EQ(Bits(wrap[5]), 0x3EF9A028u);
  }
}

TEST_F(RandomJobs, EverySplitGivesTheSameDraws) {
  const int32_t n = 1001;
  std::vector<float> probs(n);
  // The probabilities cycle through 0.0, 0.1 and so on to 1.0, so both certain outcomes occur
  // among the 1001 elements.
  for (int32_t i = 0; i < n; ++i) probs[i] = float(i % 11) / 10.0f;
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      std::vector<float> uniform(n + 1, kSentinel), normal(n + 1, kSentinel), bernoulli(n + 1, kSentinel);
      FillRecord u{uniform.data(), 12345, -2.0f, 3.0f};
      FillRecord g{normal.data(), 777, 1.5f, 2.0f};
      BernoulliRecord b{probs.data(), bernoulli.data(), 99, 0};
      Run(v, JobId::RandomUniformJob, &u, n, s);
      Run(v, JobId::RandomNormalJob, &g, n, s);
      Run(v, JobId::BernoulliJob, &b, n, s);
      for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(Bits(uniform[i]), Bits(UniformReference(12345, i, -2.0f, 3.0f))) << i << " " << tensortest::Describe(v, s);
        ASSERT_EQ(Bits(normal[i]), Bits(NormalReference(*v.math, 777, i, 1.5f, 2.0f))) << i << " " << tensortest::Describe(v, s);
        // The comparison is strict: a draw of 0 with probability 0 gives 0, and probability 1
        // gives 1 because draws stay below 1.
        ASSERT_EQ(bernoulli[i], Draws(99, i).Next() < probs[i] ? 1.0f : 0.0f) << i << " " << tensortest::Describe(v, s);
      }
      EXPECT_EQ(Bits(uniform[n]), Bits(kSentinel));
      EXPECT_EQ(Bits(normal[n]), Bits(kSentinel));
      EXPECT_EQ(Bits(bernoulli[n]), Bits(kSentinel));
    }
}

// Mean and variance of 10^6 draws within five standard errors of the distribution's.
TEST_F(RandomJobs, DistributionsHaveTheirMomentsOverAMillionDraws) {
  const int32_t n = 1000000;
  struct Case {
    const char* name;
    JobId id;
    float a, b;
    double mean, variance, fourthCentral;  // the distribution's moments
  };
  const double w = 5.0;  // uniform width
  // The last column is used only for the spread of the sample variance. Bernoulli with p(1 - p) =
  // 0.21 has 0.21 * 0.37 = 0.0777 there, and a normal has three times its squared variance.
  const Case cases[] = {
      {"uniform [-2, 3)", JobId::RandomUniformJob, -2.0f, 3.0f, 0.5, w * w / 12, w * w * w * w / 80},
      {"normal (1.5, 2)", JobId::RandomNormalJob, 1.5f, 2.0f, 1.5, 4.0, 3 * 16.0},
      {"Bernoulli 0.3", JobId::BernoulliJob, 0.3f, 0.0f, 0.3, 0.21, 0.21 * (1 - 3 * 0.21)},
  };
  std::vector<float> probs;
  for (const VariantPair& v : Variants())
    for (const Case& c : cases) {
      std::vector<float> out(n);
      FillRecord f{out.data(), 2024, c.a, c.b};
      // Assigned before b takes the pointer, since assign may reallocate. For the two fill jobs
      // the probabilities are filled but not used.
      probs.assign(n, c.a);
      BernoulliRecord b{probs.data(), out.data(), 2024, 0};
      Run(v, c.id, c.id == JobId::BernoulliJob ? static_cast<void*>(&b) : static_cast<void*>(&f), n, Splits()[2]);
      double sum = 0, sumSq = 0;
      for (float x : out) sum += x;
      const double mean = sum / n;
      for (float x : out) sumSq += (x - mean) * (x - mean);
      const double variance = sumSq / (n - 1);
      const double meanError = std::sqrt(c.variance / n);
      // The standard error of a sample variance is the root of (fourth central moment - variance
      // squared) / n. For the uniform case that is sqrt((7.8125 - 4.3403) / 10^6), about 0.00186,
      // so the tolerance is about 0.0093. The seed is fixed, so a rerun repeats the same draws.
      const double varianceError = std::sqrt((c.fourthCentral - c.variance * c.variance) / n);
      EXPECT_NEAR(mean, c.mean, 5 * meanError) << c.name << " " << v.jobs->name;
      EXPECT_NEAR(variance, c.variance, 5 * varianceError) << c.name << " " << v.jobs->name;
    }
}

TEST_F(RandomJobs, BernoulliEdgesAndOutputKinds) {
  const int32_t n = 64;
  for (const VariantPair& v : Variants()) {
    // Only probability 1 may give 1: no draw is below 0 or -1, and a comparison with NaN is false.
    for (const float p : {0.0f, 1.0f, kNaN, -1.0f}) {
      const std::vector<float> probs(n, p);
      std::vector<int32_t> ints(n + 1, 7);
      BernoulliRecord r{probs.data(), ints.data(), 5, 1};
      Run(v, JobId::BernoulliJob, &r, n, Splits()[3]);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(ints[i], p == 1.0f ? 1 : 0) << p << " at " << i;
      EXPECT_EQ(ints[n], 7);
    }
    // Any other output kind leaves the output as it was.
    const std::vector<float> half(n, 0.5f);
    std::vector<int32_t> untouched(n, 7);
    BernoulliRecord other{half.data(), untouched.data(), 5, 2};
    Run(v, JobId::BernoulliJob, &other, n, Splits()[3]);
    EXPECT_EQ(untouched, std::vector<int32_t>(n, 7));
  }
}

TEST_F(RandomJobs, MultinomialPicksTheFirstClassWhoseRunningSumReachesTheUniform) {
  struct Case {
    const char* name;
    std::vector<float> probs;
    int32_t samplesPerRow, classCount;
    std::vector<float> uniforms;
    std::vector<int32_t> want;
  };
  // In the first case the running sums are 0.2, 0.5 and 1.0, so 0.2 picks class 0 and 0.2000001
  // picks class 1. A uniform of zero or less gives -1. A NaN, or a uniform above the total, ends
  // at the last class. Without classes the answer is -1.
  const Case cases[] = {
      {"sum equal to the uniform", {0.2f, 0.3f, 0.5f}, 7, 3,
       {0.2f, 0.2000001f, 0.5f, 0.9f, 0.0f, -1.0f, kNaN},
       {0, 1, 1, 2, -1, -1, 2}},
      {"the last class takes the rest", {0.1f, 0.1f, 0.1f}, 3, 3, {0.15f, 0.25f, 5.0f}, {1, 2, 2}},
      {"one class", {0.0f}, 3, 1, {0.5f, 1e-30f, 0.0f}, {0, 0, -1}},
      {"rows by samplesPerRow", {1.0f, 0.0f, 0.0f, 1.0f}, 2, 2, {0.5f, 0.9f, 0.5f, 0.9f}, {0, 0, 1, 1}},
      {"no classes", {}, 2, 0, {0.5f, 0.5f, 0.5f}, {-1, -1, -1}},
      {"negative class count", {}, 2, -3, {0.5f, 0.5f}, {-1, -1}},
  };
  for (const Case& c : cases)
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        // The count comes from the uniforms and need not fill whole rows: three outputs at two per
        // row leave the second row half used.
        const int32_t n = int32_t(c.uniforms.size());
        std::vector<int32_t> out(n + 1, 77);
        MultinomialRecord r{c.probs.data(), c.uniforms.data(), out.data(), c.samplesPerRow, c.classCount};
        Run(v, JobId::MultinomialJob, &r, n, s);
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], c.want[i]) << c.name << " at " << i << ", " << tensortest::Describe(v, s);
        EXPECT_EQ(out[n], 77) << c.name;
      }
}

}  // namespace
