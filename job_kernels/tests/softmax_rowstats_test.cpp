// Softmax, log-softmax and row statistics, white-box in both variants on 8 workers: each against
// its formula (the block rule of contiguous rows with the 4-lane exponential, ascending order
// elsewhere) over contiguous and strided shapes and every split, in place and with an output one
// element after the input, the stated values, and the variance clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using tensortest::SameFloat;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct AxisRecord {
  const void* input;
  void* output;
  int32_t axisLength;
  // Distance between neighbours along the axis. With 1 the axis is a contiguous row; otherwise
  // innerSize independent positions are interleaved.
  int32_t innerSize;
  float reciprocal;
};

using Routines = mathtest::Variant;

// One position, on the real arrays (so that an output overlapping the input is followed exactly):
// the maximum, the exponentials stored as computed (softmax) and their sum, then the outputs.
void SoftmaxReference(const Routines& m, bool logSoftmax, const float* x, float* out, int32_t n, int32_t stride,
                      bool blocked) {
  const mathtest::FloatRoutine* exp = mathtest::FindFloat(m, "MathExp");
  // Starts at the lowest finite float, not at -infinity. For a row of -infinity the differences
  // below are then -infinity with exponential 0, where starting at -infinity would subtract
  // infinity from itself.
  float mx = -3.4028235e38f;
  // A comparison with NaN is false and takes x, so a NaN enters the maximum but is replaced by the
  // element after it.
  for (int32_t k = 0; k < n; ++k) mx = mx > x[k * stride] ? mx : x[k * stride];
  float s = 0.0f;
  int32_t k = 0;
  if (blocked) {
    float a[4] = {}, b[4] = {};
    for (; n - k >= 8; k += 8) {
      float d[8], e[8];
      // All eight inputs are read before any of the block's outputs is stored.
      for (int l = 0; l < 8; ++l) d[l] = x[k + l] - mx;
      exp->lanes4(d, nullptr, e);
      exp->lanes4(d + 4, nullptr, e + 4);
      // Log-softmax stores nothing yet: its last loop needs the original inputs again, which an
      // in-place run would have overwritten.
      for (int l = 0; l < 8 && !logSoftmax; ++l) out[k + l] = e[l];
      for (int l = 0; l < 4; ++l) a[l] = a[l] + e[l], b[l] = b[l] + e[4 + l];
    }
    float t[4];
    for (int l = 0; l < 4; ++l) t[l] = a[l] + b[l];
    // Float addition is not associative, so the order in which the lanes are joined is part of the
    // expected bits.
    s = (t[1] + t[3]) + (t[0] + t[2]);
  }
  // Continues from the blocks' k and sum: with 37 elements, four blocks cover 32 and five are
  // added here. Without blocks it handles the whole axis.
  for (; k < n; ++k) {
    const float e = exp->scalar1(x[k * stride] - mx);
    if (!logSoftmax) out[k * stride] = e;
    s = s + e;
  }
  if (logSoftmax) {
    // A zero sum is given -infinity without calling the logarithm routine. Subtracting that from
    // an input of -infinity then yields NaN.
    const float L = mx + (s == 0.0f ? -kInf : mathtest::FindFloat(m, "MathLog")->scalar1(s));
    for (int32_t i = 0; i < n; ++i) out[i * stride] = x[i * stride] - L;
  } else {
    // One rounded reciprocal multiplies every output; dividing each by s could differ in the last
    // bit.
    const float u = 1.0f / s;
    for (int32_t i = 0; i < n; ++i) out[i * stride] = out[i * stride] * u;
  }
}

struct Shape {
  int32_t outer, axis, inner;
};
// Axis lengths 7, 8 and 9 lie around the block size, 37 leaves a remainder of five after four
// blocks, and the last two shapes are strided.
const Shape kShapes[] = {{3, 1, 1}, {3, 7, 1}, {3, 8, 1}, {3, 9, 1}, {2, 37, 1}, {2, 9, 3}, {2, 5, 11}};

struct SoftmaxJob {
  const char* name;
  JobId id;
  bool log;
};
const SoftmaxJob kJobs[] = {{"Softmax", JobId::SoftmaxJob, false}, {"LogSoftmax", JobId::LogSoftmaxJob, true}};

class SoftmaxJobs : public tensortest::TensorJobs {};

TEST_F(SoftmaxJobs, FollowTheFormulaForEveryShapeAndSplit) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(-10, 10);
  for (const Shape& shape : kShapes) {
    std::vector<float> x(size_t(shape.outer) * shape.axis * shape.inner);
    for (float& e : x) e = d(rng);
    for (const SoftmaxJob& job : kJobs)
      for (const VariantPair& v : Variants()) {
        std::vector<float> want(x.size());
        for (int32_t o = 0; o < shape.outer; ++o)
          for (int32_t j = 0; j < shape.inner; ++j) {
            // First element of one position. In shape {2, 9, 3}, o = 1 and j = 2 start at 29 and
            // step by 3 up to 53, the last element.
            const size_t base = size_t(o) * shape.axis * shape.inner + j;
            SoftmaxReference(*v.math, job.log, x.data() + base, want.data() + base, shape.axis, shape.inner,
                             shape.inner == 1 && shape.axis >= 8);
          }
        for (const Split& s : Splits()) {
          // Both buffers are made anew for each split; the in-place run destroys its input, so it
          // needs a fresh copy of x.
          std::vector<float> out(x.size(), 9.0f), inPlace = x;
          AxisRecord r{x.data(), out.data(), shape.axis, shape.inner, 0};
          AxisRecord p{inPlace.data(), inPlace.data(), shape.axis, shape.inner, 0};
          // The work is counted in positions, outer * inner, each a whole axis, so a split never
          // divides one softmax.
          Run(v, job.id, &r, shape.outer * shape.inner, s);
          Run(v, job.id, &p, shape.outer * shape.inner, s);
          for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(Bits(out[i]), Bits(want[i])) << job.name << " " << tensortest::Describe(v, s) << " at " << i;
            ASSERT_EQ(Bits(inPlace[i]), Bits(want[i])) << job.name << " in place " << tensortest::Describe(v, s);
          }
        }
      }
  }
}

// An output one element after the input takes every element one at a time, as the one-at-a-time
// description over the shared memory gives it.
TEST_F(SoftmaxJobs, OutputJustAfterTheInputRunsOneAtATime) {
  for (const VariantPair& v : Variants())
    for (const SoftmaxJob& job : kJobs) {
      std::vector<float> memory(41), want;
      for (size_t i = 0; i < memory.size(); ++i) memory[i] = std::sin(float(i)) * 3.0f;
      want = memory;
      // Softmax stores each exponential over the next input, so its reference must go singly.
      // Log-softmax only reads during that pass and may still sum in blocks; its last loop then
      // feeds each output into the next subtraction.
      SoftmaxReference(*v.math, job.log, want.data(), want.data() + 1, 37, 1, job.log);
      AxisRecord r{memory.data(), memory.data() + 1, 37, 1, 0};
      RunOnce(v, job.id, &r, 1);
      for (size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(Bits(memory[i]), Bits(want[i])) << job.name << " at " << i;
    }
}

TEST_F(SoftmaxJobs, StatedValues) {
  for (const VariantPair& v : Variants()) {
    const float log9 = mathtest::FindFloat(*v.math, "MathLog")->scalar1(9.0f);
    struct Case {
      std::vector<float> row;
      float softmax, logSoftmax;
    };
    // Nine equal values give exponentials of 1 and a sum of 9. With +infinity in the row, infinity
    // minus the maximum is NaN, which spreads through the sum to every output. With only -infinity
    // the sum is 0, and 0 times its infinite reciprocal is NaN.
    const Case cases[] = {
        {std::vector<float>(9, 2.5f), 1.0f / 9.0f, 2.5f - (2.5f + log9)},
        {{1, kInf, 2}, kNaN, kNaN},
        {{-kInf, -kInf, -kInf}, kNaN, kNaN},
    };
    for (const Case& c : cases) {
      std::vector<float> out(c.row.size());
      AxisRecord r{c.row.data(), out.data(), int32_t(c.row.size()), 1, 0};
      RunOnce(v, JobId::SoftmaxJob, &r, 1);
      for (float o : out) EXPECT_TRUE(SameFloat(o, c.softmax)) << o;
      RunOnce(v, JobId::LogSoftmaxJob, &r, 1);
      for (float o : out) EXPECT_TRUE(SameFloat(o, c.logSoftmax)) << o;
    }
  }
}

// ---------------------------------------------------------------- row mean and variance

struct RowRecord {
  const float* input;
  // Two floats per row: the mean at 2 * row and the variance right after it.
  float* stats;
  int32_t rowLength;
};

// The block rule (S = B + A, T = D + C), the rest in order, then the one-pass variance, clamped.
std::pair<float, float> RowReference(const float* x, int32_t n, bool clamp = true) {
  float sum = 0, sumSq = 0;
  int32_t k = 0;
  // Shorter rows skip the lanes and are summed purely in order by the loop further down.
  if (n >= 8) {
    float a[4] = {}, b[4] = {}, c[4] = {}, d[4] = {};
    for (; n - k >= 8; k += 8)
      for (int l = 0; l < 4; ++l) {
        a[l] = a[l] + x[k + l], b[l] = b[l] + x[k + 4 + l];
        c[l] = c[l] + x[k + l] * x[k + l], d[l] = d[l] + x[k + 4 + l] * x[k + 4 + l];
      }
    float S[4], T[4];
    for (int l = 0; l < 4; ++l) S[l] = b[l] + a[l], T[l] = d[l] + c[l];
    sum = (S[1] + S[3]) + (S[0] + S[2]);
    sumSq = (T[1] + T[3]) + (T[0] + T[2]);
  }
  for (; k < n; ++k) sum = sum + x[k], sumSq = sumSq + x[k] * x[k];
  const float q = 1.0f / float(n);
  const float mean = sum * q;
  // Mean of squares minus squared mean. For 1, 2, 3, 4 that is 30 * 0.25 - 2.5 * 2.5 = 1.25. When
  // the two are nearly equal, rounding can push the difference below zero.
  const float variance = sumSq * q - mean * mean;
  // A NaN variance passes through, since NaN < 0 is false. With clamp off the raw value is
  // returned, which the search for a negative variance relies on.
  return {mean, clamp && variance < 0 ? 0.0f : variance};
}

TEST_F(SoftmaxJobs, RowMeanVarianceFollowsTheBlockRule) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-3, 5);
  for (int32_t n : {1, 4, 7, 8, 9, 37, 64}) {
    const int32_t rows = 13;
    std::vector<float> x(size_t(rows) * n);
    for (float& e : x) e = d(rng);
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        std::vector<float> stats(2 * rows + 2, 7.0f);
        RowRecord r{x.data(), stats.data(), n};
        Run(v, JobId::RowMeanVarianceJob, &r, rows, s);
        for (int32_t row = 0; row < rows; ++row) {
          const auto want = RowReference(x.data() + size_t(row) * n, n);
          ASSERT_EQ(Bits(stats[2 * row]), Bits(want.first)) << n << " " << tensortest::Describe(v, s);
          ASSERT_EQ(Bits(stats[2 * row + 1]), Bits(want.second)) << n << " " << tensortest::Describe(v, s);
        }
        ASSERT_EQ(stats[2 * rows], 7.0f);
      }
  }
  for (const VariantPair& v : Variants()) {
    const float row[4] = {1, 2, 3, 4};
    float stats[2];
    RowRecord r{row, stats, 4};
    RunOnce(v, JobId::RowMeanVarianceJob, &r, 1);
    EXPECT_EQ(stats[0], 2.5f);
    EXPECT_EQ(stats[1], 1.25f);
    // No elements: zero pairs, and the input is not read.
    std::vector<float> zeros(6, 7.0f);
    // A case apart from the formula, where 1 / 0 times a zero sum would give NaN. The null input
    // would fault if it were read.
    RowRecord empty{nullptr, zeros.data(), 0};
    Run(v, JobId::RowMeanVarianceJob, &empty, 3, Splits()[2]);
    for (float z : zeros) EXPECT_EQ(Bits(z), 0u);
  }
}

// Rows of equal values whose one-pass variance rounds below zero come out +0, not negative (the
// normalisations would turn their rows into NaN).
TEST_F(SoftmaxJobs, NegativeVarianceIsClampedToZero) {
  std::vector<float> row;
  // Searches for a row whose unclamped variance is negative, and stops at the first, because the
  // outer condition sees that row is filled.
  for (int i = 1; i < 2000 && row.empty(); ++i)
    for (int32_t n : {3, 5, 7, 11}) {
      const std::vector<float> candidate(size_t(n), 0.1f + 0.0137f * float(i));
      if (RowReference(candidate.data(), n, false).second < 0) {
        row = candidate;
        break;
      }
    }
  // Without such a row the checks below would never exercise the clamp.
  ASSERT_FALSE(row.empty()) << "no row of equal values rounds to a negative variance";
  for (const VariantPair& v : Variants()) {
    float stats[2] = {7, 7};
    RowRecord r{row.data(), stats, int32_t(row.size())};
    RunOnce(v, JobId::RowMeanVarianceJob, &r, 1);
    // Comparing bits also rejects -0, which would pass as equal to 0.
    EXPECT_EQ(Bits(stats[1]), 0u) << stats[1];
    EXPECT_EQ(Bits(stats[0]), Bits(RowReference(row.data(), int32_t(row.size())).first));
  }
}

}  // namespace
