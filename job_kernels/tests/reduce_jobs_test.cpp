// The one-axis reductions, white-box in both variants on 8 workers: every job against its formula
// (the block rule of contiguous float rows, ascending order elsewhere, the estimated square root
// from this processor's own estimate instruction) over contiguous and strided shapes and every split,
// the stated edge values, and records with empty extents.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using mathtest::FloatFromBits;
using tensortest::SameFloat;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The lowest finite float, not minus infinity, so a maximum over nothing but -inf returns this
// seed.
const float kMostNegative = -3.4028235e38f;

// The input is laid out as [outer][axisLength][innerSize] and the output as [outer][innerSize].
// The outer extent is not stored; it follows from the number of outputs the job is run over.
struct AxisRecord {
  const void* input;
  void* output;
  int32_t axisLength;
  int32_t innerSize;
  // Written by the mean jobs themselves as 1 / axisLength, whatever the caller put here.
  float reciprocal;
};
static_assert(sizeof(AxisRecord) == 32);

enum class Kind { Max, Min, Sum, Prod, L1, SumSquare, L2, SqrtSum, Mean, MeanSquare, LogSum, LogSumExp };
struct FloatReduction {
  const char* name;
  JobId id;
  Kind kind;
};
const FloatReduction kFloatJobs[] = {
    {"ReduceMaxFloat", JobId::ReduceMaxFloatJob, Kind::Max},
    {"ReduceMinFloat", JobId::ReduceMinFloatJob, Kind::Min},
    {"ReduceSumFloat", JobId::ReduceSumFloatJob, Kind::Sum},
    {"ReduceProdFloat", JobId::ReduceProdFloatJob, Kind::Prod},
    {"ReduceL1Float", JobId::ReduceL1FloatJob, Kind::L1},
    {"ReduceSumSquareFloat", JobId::ReduceSumSquareFloatJob, Kind::SumSquare},
    {"ReduceL2Float", JobId::ReduceL2FloatJob, Kind::L2},
    {"ReduceSqrtSumFloat", JobId::ReduceSqrtSumFloatJob, Kind::SqrtSum},
    {"ReduceMeanFloat", JobId::ReduceMeanFloatJob, Kind::Mean},
    {"ReduceMeanSquareFloat", JobId::ReduceMeanSquareFloatJob, Kind::MeanSquare},
    {"ReduceLogSumFloat", JobId::ReduceLogSumFloatJob, Kind::LogSum},
    {"ReduceLogSumExpFloat", JobId::ReduceLogSumExpFloatJob, Kind::LogSumExp},
};

// ---- the formulas ----
using Routines = mathtest::Variant;
// The references call the variant's own scalar routines, so a difference in the result points at
// the reduction and not at the exponential or logarithm.
float Exp(const Routines& m, float x) { return mathtest::FindFloat(m, "MathExp")->scalar1(x); }
float Log(const Routines& m, float x) { return mathtest::FindFloat(m, "MathLog")->scalar1(x); }

// a = s*r, (a*r - 3) * (a*(-0.5)) with r this processor's reciprocal-square-root estimate.
float EstimatedSqrt(float s) {
  // Zero and subnormal sums must leave here: the estimate for 0 is infinite, and 0 times infinity
  // is NaN. A negative sum of normal size passes on and gives NaN, and so does +inf, whose
  // estimate is 0.
  if (std::fabs(s) < 1.1754944e-38f) return 0.0f;
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
  const float a = s * r;
  // One Newton step on the estimate. For s = 4 and r = 0.5, a is 2 and the result is (1 - 3) *
  // (-1) = 2.
  return (a * r - 3.0f) * (a * -0.5f);
}

float Seed(Kind k) { return k == Kind::Max ? kMostNegative : k == Kind::Min ? -kMostNegative : k == Kind::Prod ? 1.0f : 0.0f; }
float Combine(Kind k, float s, float x) {
  switch (k) {
    // The order of the operands decides what NaN does. The comparison is false when either side is
    // NaN, so x is taken: a NaN enters the result and the next element then replaces it.
    case Kind::Max: return s > x ? s : x;
    case Kind::Min: return s < x ? s : x;
    case Kind::Prod: return s * x;
    case Kind::L1: return s + std::fabs(x);
    case Kind::SumSquare: case Kind::L2: case Kind::MeanSquare: return s + x * x;
    default: return s + x;
  }
}

// One output of the reduction of n elements at stride `stride`; contiguous rows take the block rule.
float Reference(const Routines& m, Kind k, const float* x, int32_t n, int32_t stride, float reciprocal) {
  const bool contiguous = stride == 1;
  if (k == Kind::LogSumExp) {
    float mx = kMostNegative;
    // The maximum is found first, in ascending order for every stride. Subtracting it makes the
    // largest exponent 0, so finite inputs of any size cannot overflow the exponential.
    for (int32_t i = 0; i < n; ++i) mx = mx > x[i * stride] ? mx : x[i * stride];
    float s = 0.0f;
    int32_t i = 0;
    // The block rule: lanes a take elements 0 to 3 of each block of 8 and lanes b take 4 to 7. The
    // lanes are folded together before the tail is added, so the tail goes onto the finished block
    // sum.
    if (contiguous && n >= 8) {
      float a[4] = {}, b[4] = {};
      for (; n - i >= 8; i += 8)
        for (int l = 0; l < 4; ++l) a[l] = a[l] + Exp(m, x[i + l] - mx), b[l] = b[l] + Exp(m, x[i + 4 + l] - mx);
      float t[4];
      for (int l = 0; l < 4; ++l) t[l] = b[l] + a[l];
      s = (t[1] + t[3]) + (t[0] + t[2]);
    }
    for (; i < n; ++i) s = s + Exp(m, x[i * stride] - mx);
    return Log(m, s) + mx;
  }
  float s = Seed(k);
  int32_t i = 0;
  // Max and Min stay a plain ascending fold, since without NaN the grouping does not change which
  // value wins. Rows shorter than 8 are also folded in order from the seed.
  if (contiguous && n >= 8 && k != Kind::Max && k != Kind::Min) {
    float a[4], b[4], t[4];
    for (int l = 0; l < 4; ++l) a[l] = b[l] = Seed(k);
    for (; n - i >= 8; i += 8)
      for (int l = 0; l < 4; ++l) a[l] = Combine(k, a[l], x[i + l]), b[l] = Combine(k, b[l], x[i + 4 + l]);
    // The lanes are joined as b with a, then 1 with 3 and 0 with 2, then the two halves. Any other
    // pairing could round differently.
    if (k == Kind::Prod) {
      for (int l = 0; l < 4; ++l) t[l] = b[l] * a[l];
      s = (t[1] * t[3]) * (t[0] * t[2]);
    } else {
      for (int l = 0; l < 4; ++l) t[l] = b[l] + a[l];
      s = (t[1] + t[3]) + (t[0] + t[2]);
    }
  }
  // Continues from wherever the blocks stopped: a row of 37 has four blocks and five elements left
  // here, while a strided line starts at i = 0 and takes all of its elements here.
  for (; i < n; ++i) s = Combine(k, s, x[i * stride]);
  switch (k) {
    case Kind::L2: case Kind::SqrtSum: return EstimatedSqrt(s);
    // Multiplying by the reciprocal is not the same as dividing. For a sum of 5 over 3 elements
    // the product is 0x3FD55556, where 5 / 3 would round to 0x3FD55555.
    case Kind::Mean: case Kind::MeanSquare: return s * reciprocal;
    case Kind::LogSum: return Log(m, s);
    default: return s;
  }
}

struct Shape {
  int32_t outer, axis, inner;
};
// Contiguous rows around the block of 8, strided rows with runs of 8 outputs and single ones.
const Shape kShapes[] = {{4, 1, 1}, {5, 7, 1}, {5, 8, 1}, {4, 9, 1}, {3, 37, 1}, {3, 7, 3}, {2, 9, 11}, {2, 5, 19}, {1, 12, 8}};

std::vector<float> RandomValues(size_t n, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

class ReduceJobs : public tensortest::TensorJobs {
 protected:
  // One contiguous row through a job, on one range.
  static std::vector<float> Row(const VariantPair& v, JobId id, std::vector<float> x, AxisRecord* record = nullptr) {
    std::vector<float> out(1, 12345.0f);
    AxisRecord r{x.data(), out.data(), int32_t(x.size()), 1, 0.0f};
    RunOnce(v, id, &r, 1);
    if (record) *record = r;
    return out;
  }
};

TEST_F(ReduceJobs, FloatJobsFollowTheirFormulaForEveryShapeAndSplit) {
  for (const Shape& shape : kShapes) {
    const std::vector<float> x = RandomValues(size_t(shape.outer) * shape.axis * shape.inner, 7 + shape.axis, 2.0f);
    const int32_t outputs = shape.outer * shape.inner;
    for (const FloatReduction& job : kFloatJobs)
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          // Four extra elements keep the fill value and show a write past the last output.
          std::vector<float> out(size_t(outputs) + 4, 12345.0f);
          // The reciprocal starts at -1, a value no axis length gives, so the check below proves
          // that the mean jobs stored their own.
          AxisRecord r{x.data(), out.data(), shape.axis, shape.inner, -1.0f};
          Run(v, job.id, &r, outputs, s);
          const float reciprocal = 1.0f / float(shape.axis);
          for (int32_t o = 0; o < shape.outer; ++o)
            for (int32_t j = 0; j < shape.inner; ++j) {
              // Output (o, j) starts at o * axis * inner + j and steps by inner. For shape 2x9x11,
              // output (1, 2) reads elements 101, 112, 123 and so on.
              const float want = Reference(*v.math, job.kind, x.data() + size_t(o) * shape.axis * shape.inner + j,
                                           shape.axis, shape.inner, reciprocal);
              // Values between -2 and 2 often have negative sums, for which the square root and
              // logarithm jobs give NaN, so equality of floats would not do here.
              ASSERT_TRUE(SameFloat(out[size_t(o) * shape.inner + j], want))
                  << job.name << " " << tensortest::Describe(v, s) << " shape " << shape.outer << "x" << shape.axis
                  << "x" << shape.inner << " at " << o << "," << j << ": " << out[size_t(o) * shape.inner + j]
                  << " want " << want;
            }
          for (int g = 0; g < 4; ++g) ASSERT_EQ(out[size_t(outputs) + g], 12345.0f) << job.name << " wrote past the end";
          if (job.kind == Kind::Mean || job.kind == Kind::MeanSquare) {
            EXPECT_EQ(Bits(r.reciprocal), Bits(reciprocal));
          }
        }
  }
}

TEST_F(ReduceJobs, IntJobsWrapInAnyOrder) {
  struct IntJob {
    const char* name;
    JobId id;
    // Seeds and steps are 64-bit so that a step such as |INT_MIN| or x * x cannot overflow in the
    // reference itself; the result is cut to 32 bits afterwards.
    int64_t seed;
    int64_t (*combine)(int64_t s, int64_t x);
  };
  const IntJob jobs[] = {
      {"ReduceMaxInt", JobId::ReduceMaxIntJob, INT_MIN, [](int64_t s, int64_t x) { return std::max(s, x); }},
      {"ReduceMinInt", JobId::ReduceMinIntJob, INT_MAX, [](int64_t s, int64_t x) { return std::min(s, x); }},
      {"ReduceSumInt", JobId::ReduceSumIntJob, 0, [](int64_t s, int64_t x) { return s + x; }},
      {"ReduceProdInt", JobId::ReduceProdIntJob, 1, [](int64_t s, int64_t x) { return int64_t(uint64_t(s) * uint64_t(x)); }},
      {"ReduceL1Int", JobId::ReduceL1IntJob, 0, [](int64_t s, int64_t x) { return s + (x < 0 ? -x : x); }},
      {"ReduceSumSquareInt", JobId::ReduceSumSquareIntJob, 0, [](int64_t s, int64_t x) { return s + x * x; }},
  };
  std::mt19937 rng(3);
  for (const Shape& shape : kShapes) {
    std::vector<int32_t> x(size_t(shape.outer) * shape.axis * shape.inner);
    for (int32_t& e : x) e = int32_t(rng());
    // The one int32 whose magnitude does not fit in an int32 is placed in every shape.
    x[0] = INT_MIN;
    const int32_t outputs = shape.outer * shape.inner;
    for (const IntJob& job : jobs)
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          std::vector<int32_t> out(size_t(outputs), 12345);
          AxisRecord r{x.data(), out.data(), shape.axis, shape.inner, 0};
          Run(v, job.id, &r, outputs, s);
          for (int32_t o = 0; o < shape.outer; ++o)
            for (int32_t j = 0; j < shape.inner; ++j) {
              int64_t acc = job.seed;
              // Cutting to 32 bits after each step gives the same answer as cutting once at the
              // end for sums and products, since both are exact modulo 2^32. That is why the jobs
              // may combine elements in any order.
              for (int32_t k = 0; k < shape.axis; ++k)
                acc = int32_t(uint32_t(uint64_t(job.combine(acc, x[(size_t(o) * shape.axis + k) * shape.inner + j]))));
              ASSERT_EQ(out[size_t(o) * shape.inner + j], int32_t(acc)) << job.name << " " << tensortest::Describe(v, s);
            }
        }
  }
}

TEST_F(ReduceJobs, StatedEdgeValues) {
  struct Edge {
    const char* what;
    JobId id;
    std::vector<float> row;
    float want;
  };
  // The sums start at +0, and +0 plus -0 is +0. The square of 3e38 is infinite, its root estimate
  // is 0, and their product is NaN. With +inf as the maximum, inf - inf is NaN. With only -inf the
  // maximum stays at the finite seed, every exponential is 0, and the logarithm of 0 is -inf.
  const Edge edges[] = {
      {"max of -inf keeps the seed", JobId::ReduceMaxFloatJob, {-kInf, -kInf, -kInf}, kMostNegative},
      {"min of +inf keeps the seed", JobId::ReduceMinFloatJob, {kInf, kInf}, -kMostNegative},
      {"a NaN is replaced by the next element", JobId::ReduceMaxFloatJob, {1, kNaN, 0.5f}, 0.5f},
      {"a last NaN stays", JobId::ReduceMaxFloatJob, {1, 0.5f, kNaN}, kNaN},
      {"a last NaN stays in the minimum", JobId::ReduceMinFloatJob, {1, 0.5f, kNaN}, kNaN},
      {"seven -0 sum to +0", JobId::ReduceSumFloatJob, std::vector<float>(7, -0.0f), 0.0f},
      // Nine elements: the block rule over the first 8 ((0 + 2) + (2 + 2)), then the ninth; seven
      // elements are summed in order, where 1e8 swallows the ones.
      {"row of 9 by the block rule", JobId::ReduceSumFloatJob, {1, 1e8f, 1, 1, 1, -1e8f, 1, 1, 0.5f}, 6.5f},
      {"row of 7 in ascending order", JobId::ReduceSumFloatJob, {1, 1e8f, 1, 1, 1, -1e8f, 1}, 1.0f},
      {"L2 of zeros", JobId::ReduceL2FloatJob, {0, -0.0f, 0}, 0.0f},
      {"L2 of an overflowing sum", JobId::ReduceL2FloatJob, {3e38f, 3e38f}, kNaN},
      {"square root of a negative sum", JobId::ReduceSqrtSumFloatJob, {-4, 1}, kNaN},
      {"log of a zero sum", JobId::ReduceLogSumFloatJob, {1, -1}, -kInf},
      {"log-sum-exp with +inf", JobId::ReduceLogSumExpFloatJob, {1, kInf, 2}, kNaN},
      {"log-sum-exp of -inf", JobId::ReduceLogSumExpFloatJob, {-kInf, -kInf}, -kInf},
      {"mean of (1, 2, 2) multiplies by 1/3", JobId::ReduceMeanFloatJob, {1, 2, 2}, FloatFromBits(0x3fd55556u)},
  };
  for (const Edge& e : edges)
    for (const VariantPair& v : Variants())
      EXPECT_TRUE(SameFloat(Row(v, e.id, e.row)[0], e.want)) << e.what << " " << v.jobs->name << ": " << Row(v, e.id, e.row)[0];

  // The magnitude of INT_MIN is 2^31, which wraps back to INT_MIN, so the absolute sum of this
  // single element is negative.
  const int32_t intMin[1] = {INT_MIN};
  for (const VariantPair& v : Variants())
    for (JobId id : {JobId::ReduceL1IntJob, JobId::ReduceSumIntJob}) {
      int32_t out = 0;
      AxisRecord r{intMin, &out, 1, 1, 0};
      RunOnce(v, id, &r, 1);
      EXPECT_EQ(out, INT_MIN);
    }
}

// An empty axis gives the seed through the final step; an empty inner extent means no outputs at
// all, and nothing is written (and nothing divided by it). No input at all: nothing may read it.
TEST_F(ReduceJobs, EmptyExtentsWriteTheSeedOrNothing) {
  for (const VariantPair& v : Variants())
    for (const FloatReduction& job : kFloatJobs) {
      std::vector<float> out(6, 12345.0f);
      AxisRecord r{nullptr, out.data(), 0, 3, 0};
      Run(v, job.id, &r, 6, Splits()[2]);
      // An axis length of 0 makes the reciprocal infinite, so both means want 0 * inf = NaN. The
      // sums and roots want 0, the product wants 1, and the two logarithm jobs want -inf.
      const float want = Reference(*v.math, job.kind, nullptr, 0, 3, 1.0f / 0.0f);
      for (float o : out) EXPECT_TRUE(SameFloat(o, want)) << job.name << " " << o << " want " << want;

      std::fill(out.begin(), out.end(), 12345.0f);
      // The run still asks for 6 outputs, so the job itself has to notice the empty inner extent
      // before it divides by it to find the outer position.
      AxisRecord none{nullptr, out.data(), 4, 0, 0};
      Run(v, job.id, &none, 6, Splits()[2]);
      for (float o : out) EXPECT_EQ(o, 12345.0f) << job.name;
    }
}

}  // namespace
