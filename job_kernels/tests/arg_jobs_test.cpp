// Arg reductions, top-k, hardmax and cumulative sums, white-box in both variants on 8 workers:
// each against its formula over contiguous and strided shapes and every split, the stated ties,
// NaN and wrapping cases, and records with empty extents (nothing written, nothing read).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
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

// Shared special values. kMostNegative is the lowest finite float rather than -infinity, so a
// maximum seeded with it is not replaced by -infinity: a row of nothing but -infinity leaves the
// index at its initial 0.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kMostNegative = -3.4028235e38f;

// Parameter block for the arg, hardmax and softmax runs, handed over by address, so field order
// and widths are part of the contract. One output index stands for one column, a pair of outer and
// inner positions. The tests here set reciprocal to 0 throughout.
struct AxisRecord {
  const void* input;
  void* output;
  int32_t axisLength;
  int32_t innerSize;
  float reciprocal;
};
// Parameter block for top-k. The values and indices arrays have the same shape, with k taking the
// place of axisLength. A sign of 1 ranks the largest first and -1 the smallest first, because
// elements are ranked by their product with sign.
struct TopKRecord {
  const void* input;
  void* values;
  int32_t* indices;
  int32_t axisLength, innerSize, k, sign;
};
// Three 8-byte pointers and four 4-byte integers give 24 + 16 = 40 bytes without padding. A
// changed or reordered field that alters the size stops the build instead of shifting what the job
// reads.
static_assert(sizeof(TopKRecord) == 40);
// The two flags are single bytes placed directly after the integers. Widening them to int or
// moving them would change the offsets that the job is given.
struct CumSumRecord {
  const void* input;
  void* output;
  int32_t axisLength, innerSize;
  uint8_t reverse, exclusive;
};

// Extents of a three-level array. Element (o, t, j) lies at (o * axis + t) * inner + j, so
// neighbours along the reduced axis are inner elements apart, and an inner of 1 makes a row
// contiguous.
struct Shape {
  int32_t outer, axis, inner;
};
// The first three shapes are contiguous and the others strided. Inner sizes sit on both sides of
// the run length of 8: 3 is below one run, 11 is one run and 3 singles, 19 is two runs and 3
// singles, 16 is exactly two runs. The axis of length 1 covers a reduction with nothing to
// compare.
const Shape kShapes[] = {{4, 1, 1}, {3, 7, 1}, {3, 9, 1}, {2, 6, 3}, {2, 9, 11}, {2, 4, 19}, {1, 5, 16}};

class ArgJobs : public tensortest::TensorJobs {
 protected:
  // Runs one top-k job and compares every column with TopKReference. A failing ASSERT returns from
  // this function alone, so the loops of the calling test go on to their next combination.
  template <class T>
  static void CheckTopK(const VariantPair& v, const Split& s, JobId id, const std::vector<T>& x, const Shape& shape,
                        int32_t k, int32_t sign);
};

// ---------------------------------------------------------------- arg reductions

// Per element: the index rule, then the running value, as the job's table gives them; `run` is
// set for positions computed inside a run of 8.
struct ArgJob {
  const char* name;
  JobId id;
  bool isInt;
  // Running value before the first element. The minimum jobs use the negated constant, the largest
  // finite float, for the same reason as the maximum jobs use the lowest.
  float seed;
  void (*update)(float& v, float x, int32_t t, int32_t& index, bool run);
};
// Bit pattern of a float. Comparing patterns tells 0.0 from -0.0, which == would call equal, and
// lets a NaN match an identical NaN.
uint32_t B(float x) { return Bits(x); }
// The First rules move the index when the bits of the running value change, so an equal element
// leaves it alone but a zero of the other sign moves it. The Last rules also move it on a tie.
// When a comparison with NaN fails, the running value becomes the new element, so a NaN is taken
// over and then replaced by its successor. Entry 3 is addressed by position in the run-of-8 test,
// so keep the order.
const ArgJob kArgJobs[] = {
    {"ArgMaxFloatFirst", JobId::ArgMaxFloatFirstJob, false, kMostNegative,
     [](float& v, float x, int32_t t, int32_t& i, bool) { float n = v > x ? v : x; if (B(n) != B(v)) i = t; v = n; }},
    {"ArgMinFloatFirst", JobId::ArgMinFloatFirstJob, false, -kMostNegative,
     [](float& v, float x, int32_t t, int32_t& i, bool) { float n = v < x ? v : x; if (B(n) != B(v)) i = t; v = n; }},
    {"ArgMaxFloatLast", JobId::ArgMaxFloatLastJob, false, kMostNegative,
     [](float& v, float x, int32_t t, int32_t& i, bool) { if (!(v > x)) i = t; v = v > x ? v : x; }},
    {"ArgMinFloatLast", JobId::ArgMinFloatLastJob, false, -kMostNegative,
     [](float& v, float x, int32_t t, int32_t& i, bool run) { if (run ? !(v < x) : v >= x) i = t; v = v < x ? v : x; }},
};
struct IntArgJob {
  const char* name;
  JobId id;
  bool max, last;
};
// The two flags select the comparison in the integer test: max gives the direction, last decides
// whether an equal element takes the index.
const IntArgJob kIntArgJobs[] = {{"ArgMaxIntFirst", JobId::ArgMaxIntFirstJob, true, false},
                                 {"ArgMinIntFirst", JobId::ArgMinIntFirstJob, false, false},
                                 {"ArgMaxIntLast", JobId::ArgMaxIntLastJob, true, true},
                                 {"ArgMinIntLast", JobId::ArgMinIntLastJob, false, true}};

// Folds one column through the job's update rule. The caller points x at the column's first
// element and passes the inner size as stride; run selects the NaN behaviour for rules that depend
// on it.
int32_t ArgReference(const ArgJob& job, const float* x, int32_t n, int32_t stride, bool run) {
  float v = job.seed;
  int32_t index = 0;
  for (int32_t t = 0; t < n; ++t) job.update(v, x[t * stride], t, index, run);
  return index;
}

// Ties, signed zeros and infinities; NaNs only where the split cannot matter (every job but
// ArgMinFloatLast, which tests NaNs differently inside and outside runs of 8).
std::vector<float> ArgValues(size_t n, uint32_t seed, bool withNaN) {
  // Repeated values produce ties. NaN has to stay the last entry, since drawing modulo 10 instead
  // of 11 is what leaves it out.
  const float pool[] = {0.0f, -0.0f, 1.0f, 1.0f, -2.0f, 3.0f, 3.0f, kInf, -kInf, 0.5f, kNaN};
  // A fixed seed gives the same data on each run, so a reported position can be reproduced.
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = pool[rng() % (withNaN ? 11 : 10)];
  return v;
}

TEST_F(ArgJobs, FloatArgJobsFollowTheirRuleForEveryShapeAndSplit) {
  for (const Shape& shape : kShapes)
    for (const ArgJob& job : kArgJobs) {
      // A split can change which positions fall inside a run of 8, and with them this job's answer
      // for NaN, so its data here has none.
      const bool nan = job.id != JobId::ArgMinFloatLastJob;
      const std::vector<float> x = ArgValues(size_t(shape.outer) * shape.axis * shape.inner, shape.axis, nan);
      const int32_t outputs = shape.outer * shape.inner;
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          // No valid index is negative, so a slot that the job skipped still holds -9 and fails
          // the comparison.
          std::vector<int32_t> out(size_t(outputs), -9);
          AxisRecord r{x.data(), out.data(), shape.axis, shape.inner, 0};
          Run(v, job.id, &r, outputs, s);
          for (int32_t o = 0; o < shape.outer; ++o)
            for (int32_t j = 0; j < shape.inner; ++j)
              ASSERT_EQ(out[size_t(o) * shape.inner + j],
                        ArgReference(job, x.data() + size_t(o) * shape.axis * shape.inner + j, shape.axis, shape.inner,
                                     false))
                  << job.name << " " << tensortest::Describe(v, s) << " at " << o << "," << j;
        }
    }
}

// In one range, a row of 11 positions has one run of 8 (j < 8) and three single positions.
TEST_F(ArgJobs, ArgMinFloatLastTestsNaNsByRunOrSingle) {
  const Shape shape{2, 6, 11};
  const std::vector<float> x = ArgValues(size_t(shape.outer) * shape.axis * shape.inner, 5, true);
  for (const VariantPair& v : Variants()) {
    std::vector<int32_t> out(22, -9);
    AxisRecord r{x.data(), out.data(), shape.axis, shape.inner, 0};
    // All 22 outputs, two rows of 11, go in one range, so that the border between run and single
    // positions is fixed at j = 8 in both rows.
    RunOnce(v, JobId::ArgMinFloatLastJob, &r, 22);
    for (int32_t o = 0; o < 2; ++o)
      for (int32_t j = 0; j < 11; ++j)
        EXPECT_EQ(out[o * 11 + j], ArgReference(kArgJobs[3], x.data() + o * 66 + j, 6, 11, j < 8)) << o << "," << j;
    // (5, NaN): 0 one position at a time, 1 inside a run.
    const float pair[2] = {5.0f, kNaN};
    // With one position the test is v >= x: the seed >= 5 sets index 0, then 5 >= NaN is false and
    // the index stays. Inside a run the test is !(v < x), which is true for 5 and NaN, so the
    // index becomes 1.
    int32_t single = -9;
    AxisRecord alone{pair, &single, 2, 1, 0};
    RunOnce(v, JobId::ArgMinFloatLastJob, &alone, 1);
    EXPECT_EQ(single, 0);
    // Two rows of eight, all 5 and then all NaN, place the same pair in eight adjacent columns,
    // which fill one whole run.
    std::vector<float> column(16);
    for (int j = 0; j < 8; ++j) column[j] = 5.0f, column[8 + j] = kNaN;
    std::vector<int32_t> run(8, -9);
    AxisRecord eight{column.data(), run.data(), 2, 8, 0};
    RunOnce(v, JobId::ArgMinFloatLastJob, &eight, 8);
    EXPECT_EQ(run, std::vector<int32_t>(8, 1));
  }
}

TEST_F(ArgJobs, IntArgJobsTakeTheFirstOrLastTie) {
  std::mt19937 rng(11);
  for (const Shape& shape : kShapes) {
    std::vector<int32_t> x(size_t(shape.outer) * shape.axis * shape.inner);
    // 16777216 and 16777217 differ as integers but round to the same float, so a job that compared
    // through float would see a tie. The doubled 7 gives true ties, and the two limits equal the
    // starting values of the search.
    const int32_t pool[] = {INT_MIN, INT_MAX, 16777216, 16777217, 7, 7, -3};
    for (int32_t& e : x) e = pool[rng() % 7];
    const int32_t outputs = shape.outer * shape.inner;
    for (const IntArgJob& job : kIntArgJobs)
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          std::vector<int32_t> out(size_t(outputs), -9);
          AxisRecord r{x.data(), out.data(), shape.axis, shape.inner, 0};
          Run(v, job.id, &r, outputs, s);
          for (int32_t o = 0; o < shape.outer; ++o)
            for (int32_t j = 0; j < shape.inner; ++j) {
              int32_t best = job.max ? INT_MIN : INT_MAX, index = 0;
              for (int32_t t = 0; t < shape.axis; ++t) {
                const int32_t e = x[(size_t(o) * shape.axis + t) * shape.inner + j];
                // Strict comparison keeps the first of equal elements, the non-strict one moves on
                // to the last. With a column of INT_MIN, the first-maximum rule takes nothing and
                // returns the initial 0.
                const bool take = job.max ? (job.last ? e >= best : e > best) : (job.last ? e <= best : e < best);
                if (take) index = t, best = e;
              }
              ASSERT_EQ(out[size_t(o) * shape.inner + j], index) << job.name << " " << tensortest::Describe(v, s);
            }
        }
  }
}

TEST_F(ArgJobs, StatedArgValues) {
  struct Case {
    JobId id;
    std::vector<float> row;
    int32_t want;
  };
  // Tracing (1, NaN, 0.5) for the first maximum: 1 sets index 0; 1 > NaN is false, so NaN becomes
  // the running value at index 1; NaN > 0.5 is false too, so 0.5 takes over at index 2. The zeros
  // of opposite sign give 1 in both orders because their bits differ.
  const Case cases[] = {
      {JobId::ArgMaxFloatFirstJob, {0.0f, -0.0f}, 1},  {JobId::ArgMaxFloatFirstJob, {-0.0f, 0.0f}, 1},
      {JobId::ArgMaxFloatFirstJob, {2, 2}, 0},         {JobId::ArgMaxFloatFirstJob, {1, kNaN, 0.5f}, 2},
      {JobId::ArgMaxFloatLastJob, {1, kNaN, 0.5f}, 2}, {JobId::ArgMaxFloatFirstJob, {-kInf, -kInf}, 0},
  };
  for (const VariantPair& v : Variants())
    for (const Case& c : cases) {
      int32_t out = -9;
      AxisRecord r{c.row.data(), &out, int32_t(c.row.size()), 1, 0};
      RunOnce(v, c.id, &r, 1);
      EXPECT_EQ(out, c.want);
    }
  const int32_t ints[2] = {16777216, 16777217}, sevens[2] = {7, 7};
  for (const VariantPair& v : Variants()) {
    int32_t out = -9;
    AxisRecord r{ints, &out, 2, 1, 0};
    RunOnce(v, JobId::ArgMaxIntFirstJob, &r, 1);
    EXPECT_EQ(out, 1);
    r.input = sevens;
    RunOnce(v, JobId::ArgMaxIntLastJob, &r, 1);
    EXPECT_EQ(out, 1);
  }
}

// ---------------------------------------------------------------- top-k

// The k best by key, ties by the smaller index: a stable sort by descending key.
template <class T>
std::vector<int32_t> TopKReference(const std::vector<T>& column, int32_t k, int32_t sign) {
  // Integer keys multiply as unsigned, so INT_MIN times -1 wraps back to INT_MIN instead of
  // overflowing a signed product. It therefore has the lowest key under either sign.
  auto key = [sign](T x) -> T {
    if constexpr (std::is_same_v<T, int32_t>) return int32_t(uint32_t(x) * uint32_t(sign));
    else return x * float(sign);
  };
  std::vector<int32_t> order(column.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability is what breaks ties by smaller index, as the order starts ascending. The comparison
  // needs data without NaN, which would break the ordering that the sort relies on.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key(column[a]) > key(column[b]); });
  // With k beyond the axis length, the result is the whole axis and the caller must expect fewer
  // than k entries.
  order.resize(std::min<size_t>(order.size(), size_t(k)));
  return order;
}

template <class T>
void ArgJobs::CheckTopK(const VariantPair& v, const Split& s, JobId id, const std::vector<T>& x, const Shape& shape,
                        int32_t k, int32_t sign) {
  // Room for k ranks per column even where the axis is shorter, so that ranks past its end can be
  // checked for stray writes.
  const size_t slots = size_t(shape.outer) * k * shape.inner;
  std::vector<T> values(slots, T(-77));
  std::vector<int32_t> indices(slots, -77);
  TopKRecord r{x.data(), values.data(), indices.data(), shape.axis, shape.inner, k, sign};
  // The job's length counts columns, not output slots: each column yields up to k results.
  Run(v, id, &r, shape.outer * shape.inner, s);
  for (int32_t o = 0; o < shape.outer; ++o)
    for (int32_t j = 0; j < shape.inner; ++j) {
      std::vector<T> column;
      for (int32_t t = 0; t < shape.axis; ++t) column.push_back(x[(size_t(o) * shape.axis + t) * shape.inner + j]);
      const std::vector<int32_t> want = TopKReference(column, k, sign);
      for (int32_t rank = 0; rank < k; ++rank) {
        // Same layout as the input, with rank in place of the axis position and k in place of the
        // axis length.
        const size_t at = (size_t(o) * k + rank) * shape.inner + j;
        if (rank < int32_t(want.size())) {
          ASSERT_EQ(indices[at], want[rank]) << "k " << k << " sign " << sign << " " << tensortest::Describe(v, s);
          ASSERT_EQ(values[at], column[want[rank]]);
        } else {
          ASSERT_EQ(indices[at], -77) << "rank " << rank << " beyond the axis was written";
        }
      }
    }
}

TEST_F(ArgJobs, TopKKeepsTheBestKeysWithTiesBySmallerIndex) {
  std::mt19937 rng(21);
  const Shape shapes[] = {{3, 1, 1}, {2, 2, 3}, {3, 5, 1}, {2, 9, 4}};
  for (const Shape& shape : shapes) {
    const size_t n = size_t(shape.outer) * shape.axis * shape.inner;
    std::vector<int32_t> xi(n);
    std::vector<float> xf(n);
    const int32_t ipool[] = {INT_MIN, INT_MAX, 3, 5, 5, 1, -1, 0};
    const float fpool[] = {0.0f, -0.0f, 2.5f, 2.5f, -kInf, kInf, -1.0f, 7.0f};
    for (size_t i = 0; i < n; ++i) xi[i] = ipool[rng() % 8], xf[i] = fpool[rng() % 8];
    // 12 exceeds every axis here and 3 exceeds the axes of length 1 and 2, so both full and partly
    // filled outputs occur.
    for (int32_t k : {1, 3, 12})
      for (int32_t sign : {1, -1})
        for (const VariantPair& v : Variants())
          for (const Split& s : Splits()) {
            CheckTopK(v, s, JobId::TopKIntJob, xi, shape, k, sign);
            CheckTopK(v, s, JobId::TopKFloatJob, xf, shape, k, sign);
          }
  }
  // The stated case: (3, 5, 5, 1), k = 2 gives (5, 5) at (1, 2); with sign -1 INT_MIN ranks last.
  for (const VariantPair& v : Variants()) {
    const int32_t x[4] = {3, 5, 5, 1};
    int32_t values[2], indices[2];
    TopKRecord r{x, values, indices, 4, 1, 2, 1};
    RunOnce(v, JobId::TopKIntJob, &r, 1);
    EXPECT_EQ(std::vector<int32_t>(values, values + 2), (std::vector<int32_t>{5, 5}));
    EXPECT_EQ(std::vector<int32_t>(indices, indices + 2), (std::vector<int32_t>{1, 2}));
    // Under sign -1 the keys are INT_MIN, -4 and 9, so the descending order of positions is 2, 1,
    // 0.
    const int32_t y[3] = {INT_MIN, 4, -9};
    int32_t v3[3], i3[3];
    TopKRecord smallest{y, v3, i3, 3, 1, 3, -1};
    RunOnce(v, JobId::TopKIntJob, &smallest, 1);
    EXPECT_EQ(std::vector<int32_t>(i3, i3 + 3), (std::vector<int32_t>{2, 1, 0}));
  }
}

// ---------------------------------------------------------------- hardmax and cumulative sums

TEST_F(ArgJobs, HardmaxMarksTheFirstMaximumOrTheLastNaN) {
  for (const Shape& shape : kShapes) {
    const std::vector<float> x = ArgValues(size_t(shape.outer) * shape.axis * shape.inner, 40 + shape.axis, true);
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        std::vector<float> out(x.size(), 55.0f);
        AxisRecord r{x.data(), out.data(), shape.axis, shape.inner, 0};
        // Hardmax writes as many elements as it reads, yet its length is still the number of
        // columns, as for the arg jobs.
        Run(v, JobId::HardmaxJob, &r, shape.outer * shape.inner, s);
        for (int32_t o = 0; o < shape.outer; ++o)
          for (int32_t j = 0; j < shape.inner; ++j) {
            int32_t p = 0;
            float best = kMostNegative;
            for (int32_t t = 0; t < shape.axis; ++t) {
              const float e = x[(size_t(o) * shape.axis + t) * shape.inner + j];
              // A NaN takes the position but is not stored as the best value, because e > best is
              // false for it. So (5, NaN, 3) marks position 1, as 3 does not beat the retained 5,
              // while (5, NaN, 7) would mark position 2.
              if (best < e || std::isnan(e)) p = t;
              best = e > best ? e : best;
            }
            for (int32_t t = 0; t < shape.axis; ++t)
              ASSERT_EQ(out[(size_t(o) * shape.axis + t) * shape.inner + j], t == p ? 1.0f : 0.0f)
                  << tensortest::Describe(v, s);
          }
      }
  }
  for (const VariantPair& v : Variants()) {
    const float row[3] = {5, kNaN, 3};
    float out[3];
    AxisRecord r{row, out, 3, 1, 0};
    RunOnce(v, JobId::HardmaxJob, &r, 1);
    EXPECT_EQ(out[1], 1.0f);
  }
}

// Plain sequential sum per column, starting from zero in the direction of travel. The float test
// compares bits, so the order of these additions is part of what is expected.
template <class T>
std::vector<T> CumSumReference(const std::vector<T>& x, const Shape& shape, bool reverse, bool exclusive) {
  std::vector<T> out(x.size());
  for (int32_t o = 0; o < shape.outer; ++o)
    for (int32_t j = 0; j < shape.inner; ++j) {
      T s = T(0);
      // Position visited in the step before; -1 means there is none, which leaves the first
      // exclusive result at zero.
      int32_t previous = -1;
      for (int32_t step = 0; step < shape.axis; ++step) {
        const int32_t t = reverse ? shape.axis - 1 - step : step;
        auto at = [&](int32_t tt) { return (size_t(o) * shape.axis + tt) * shape.inner + j; };
        auto add = [](T a, T b) {
          // Unsigned addition makes integer sums wrap modulo 2^32, where signed overflow would be
          // undefined.
          if constexpr (std::is_same_v<T, int32_t>) return int32_t(uint32_t(a) + uint32_t(b));
          else return a + b;
        };
        // Inclusive sums add the current element before storing, exclusive ones the element
        // visited before it. For (1, 2, 3) reversed and exclusive, position 2 gets 0, position 1
        // gets 3 and position 0 gets 3 + 2 = 5.
        if (!exclusive) s = add(s, x[at(t)]);
        else if (previous >= 0) s = add(s, x[at(previous)]);
        out[at(t)] = s;
        previous = t;
      }
    }
  return out;
}

TEST_F(ArgJobs, CumulativeSumsInEveryDirectionAndMode) {
  std::mt19937 rng(8);
  for (const Shape& shape : kShapes) {
    const size_t n = size_t(shape.outer) * shape.axis * shape.inner;
    std::vector<float> xf(n);
    std::vector<int32_t> xi(n);
    // Multiples of 0.37 are mostly inexact in float, so adding in another order can show up in the
    // last bits. The integers span all 32 bits, which makes sums wrap.
    for (size_t i = 0; i < n; ++i) xf[i] = float(int(rng() % 2001) - 1000) * 0.37f, xi[i] = int32_t(rng());
    for (uint8_t reverse : {0, 1})
      for (uint8_t exclusive : {0, 1})
        for (const VariantPair& v : Variants())
          for (const Split& s : Splits()) {
            std::vector<float> of(n, 0.25f);
            std::vector<int32_t> oi(n, 3);
            CumSumRecord rf{xf.data(), of.data(), shape.axis, shape.inner, reverse, exclusive};
            CumSumRecord ri{xi.data(), oi.data(), shape.axis, shape.inner, reverse, exclusive};
            Run(v, JobId::CumSumFloatJob, &rf, shape.outer * shape.inner, s);
            Run(v, JobId::CumSumIntJob, &ri, shape.outer * shape.inner, s);
            const std::vector<float> wf = CumSumReference(xf, shape, reverse, exclusive);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(Bits(of[i]), Bits(wf[i])) << tensortest::Describe(v, s) << " at " << i;
            ASSERT_EQ(oi, CumSumReference(xi, shape, reverse, exclusive)) << tensortest::Describe(v, s);
            // Inclusive sums may run in place.
            if (!exclusive) {
              // The input doubles as the output here, so it must be a copy: xf is still needed by
              // later combinations. Exclusive sums are left out because, taken in this order, they
              // would read the previous element after a sum had replaced it.
              std::vector<float> inPlace = xf;
              CumSumRecord rp{inPlace.data(), inPlace.data(), shape.axis, shape.inner, reverse, 0};
              Run(v, JobId::CumSumFloatJob, &rp, shape.outer * shape.inner, s);
              ASSERT_EQ(inPlace, wf);
            }
          }
  }
  for (const VariantPair& v : Variants()) {
    const float x[3] = {1, 2, 3};
    float out[3];
    CumSumRecord r{x, out, 3, 1, 1, 1};
    RunOnce(v, JobId::CumSumFloatJob, &r, 1);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{5, 3, 0}));
    r.reverse = r.exclusive = 0;
    RunOnce(v, JobId::CumSumFloatJob, &r, 1);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{1, 3, 6}));
  }
}

// ---------------------------------------------------------------- empty extents

// No input pointer at all: a job that read an element of an empty axis would fault.
TEST_F(ArgJobs, EmptyExtentsWriteAndReadNothing) {
  struct Empty {
    int32_t axis, inner, k;
  };
  // Each entry has one extent that is zero or negative and two that are positive, so each extent's
  // check is exercised by itself.
  const Empty empties[] = {{0, 3, 2}, {-1, 3, 2}, {4, 0, 2}, {4, -2, 2}, {4, 3, 0}, {4, 3, -1}};
  const JobId axisJobs[] = {JobId::ArgMaxFloatFirstJob, JobId::ArgMinIntLastJob, JobId::HardmaxJob,
                            JobId::SoftmaxJob,          JobId::LogSoftmaxJob,    JobId::ArgMinFloatLastJob};
  for (const VariantPair& v : Variants())
    for (const Empty& e : empties) {
      std::vector<int32_t> out(64, 77), idx(64, 77);
      // For entries whose k is the empty extent, axis 4 and inner 3 are real work to these jobs,
      // and they would read through the null input.
      if (e.k > 0) {  // the axis and cumulative-sum jobs have no k
        for (JobId id : axisJobs) {
          AxisRecord r{nullptr, out.data(), e.axis, e.inner, 0};
          // The length stays at 6 although the record is empty, so the job is given outputs to
          // process and has to detect the empty extent from the record itself.
          Run(v, id, &r, 6, Splits()[2]);
        }
        for (JobId id : {JobId::CumSumFloatJob, JobId::CumSumIntJob}) {
          CumSumRecord r{nullptr, out.data(), e.axis, e.inner, 1, 1};
          Run(v, id, &r, 6, Splits()[2]);
        }
      }
      for (JobId id : {JobId::TopKFloatJob, JobId::TopKIntJob}) {
        TopKRecord r{nullptr, out.data(), idx.data(), e.axis, e.inner, e.k, 1};
        Run(v, id, &r, 6, Splits()[2]);
      }
      // Float jobs write into this buffer as well; comparing it as integers detects a change to
      // any of its bits.
      EXPECT_EQ(out, std::vector<int32_t>(64, 77)) << e.axis << " " << e.inner << " " << e.k;
      EXPECT_EQ(idx, std::vector<int32_t>(64, 77));
    }
}

}  // namespace
