// LstmJob, white-box in both variants on 8 workers over every split: each activation kind in each
// slot against the step written out here (the vector form of a kind for the first units of a
// chunk rounded down to its group, with this processor's rcpss for the refined reciprocals), the
// coupled forget gate, the clip, and the sequence-length rule.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using tensortest::SameFloat;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

struct LstmRecord {
  const float* peepholes;
  const float* biases;
  const float* recurrentGates;
  const float* inputGates;
  float* y;
  float* cellState;
  float* hiddenState;
  const int32_t* sequenceLengths;
  int32_t step, recurrentStride, yStride, hiddenSize;
  uint8_t coupleInputForget, padding[3];
  float clip;
  int32_t fKind;
  float fAlpha, fBeta;
  int32_t gKind;
  float gAlpha, gBeta;
  int32_t hKind;
  float hAlpha, hBeta;
};
static_assert(offsetof(LstmRecord, clip) == 84 && offsetof(LstmRecord, hBeta) == 120);

float Rcp(float d) {
  const float e = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
  return (1.0f - d * e) * e + e;
}
float Lo(float v, float b) { return v < b ? v : b; }
float Hi(float v, float b) { return v > b ? v : b; }

// One activation of one element; `lane` says whether it falls in the kind's vector part.
float Activate(const mathtest::Variant& m, int32_t kind, float a, float b, float x, bool lane) {
  const auto exp = mathtest::FindFloat(m, "MathExp")->scalar1;
  const auto tanh = mathtest::FindFloat(m, "MathTanh")->scalar1;
  const auto log = mathtest::FindFloat(m, "MathLog")->scalar1;
  switch (kind) {
    case 0: return (std::fabs(x) + x) * 0.5f;
    case 1: return tanh(Hi(Lo(x, 16.0f), -16.0f));
    case 2: {
      const float d = 1.0f + exp(Hi(Lo(-x, 60.0f), -60.0f));
      return lane ? Rcp(d) : 1.0f / d;
    }
    case 3: return x * a + b;
    case 4: return std::fabs(x) * (0.5f - a * 0.5f) + x * (a * 0.5f + 0.5f);
    case 5: return lane ? (x >= a ? x : 0.0f) : (x < a ? 0.0f : x);
    case 6: return tanh(Hi(Lo(x * b, 16.0f), -16.0f)) * a;
    case 7: return Hi(Lo(x * a + b, 1.0f), 0.0f);
    case 8: return x < 0.0f ? (exp(Hi(x, -60.0f)) - 1.0f) * a : x;
    case 9: return lane ? x * Rcp(1.0f + std::fabs(x)) : x / (1.0f + std::fabs(x));
    case 10: return log(exp(Hi(Lo(x, 60.0f), -60.0f)) + 1.0f);
    default: return x;
  }
}
int32_t Group(int32_t kind) { return (kind == 2 || kind == 6 || kind == 8 || kind == 9 || kind == 10) ? 4 : 8; }
void ActivateChunk(const mathtest::Variant& m, float* v, int32_t n, int32_t kind, float a, float b) {
  for (int32_t j = 0; j < n; ++j) v[j] = Activate(m, kind, a, b, v[j], j < n - n % Group(kind));
}

struct Problem {
  int32_t batch, H, recStride, yStride;
  std::vector<float> peep, bias, rec, in, y, cell, hidden;
  std::vector<int32_t> lengths;
  Problem(int32_t batch_, int32_t H_, uint32_t seed) : batch(batch_), H(H_), recStride(4 * H_ + 3), yStride(H_ + 5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    auto fill = [&](size_t n) {
      std::vector<float> v(n);
      for (float& x : v) x = d(rng);
      return v;
    };
    peep = fill(3 * H), bias = fill(8 * H), rec = fill(size_t(batch) * recStride), in = fill(size_t(batch) * 4 * H);
    y = fill(size_t(batch) * yStride), cell = fill(size_t(batch) * H), hidden = fill(size_t(batch) * H);
    for (int32_t r = 0; r < batch; ++r) lengths.push_back(r % 3 == 1 ? 2 : 5);  // rows 1, 4, ... have ended
    // NaN candidates in the first unit (a vector lane) and the last (a scalar one for most H) of
    // the even rows: the clip keeps them and each kind's clamps decide what comes out.
    for (int32_t r = 0; r < batch; r += 2) {
      in[size_t(r) * 4 * H + 3 * H] = std::numeric_limits<float>::quiet_NaN();
      in[size_t(r) * 4 * H + 4 * H - 1] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  LstmRecord Record(int32_t step, bool couple, float clip, const int32_t (&kinds)[3]) {
    LstmRecord r{peep.data(), bias.data(), rec.data(), in.data(), y.data(), cell.data(), hidden.data(), lengths.data(),
                 step, recStride, yStride, H, uint8_t(couple), {}, clip,
                 kinds[0], 0.3f, 0.6f, kinds[1], 1.2f, -0.4f, kinds[2], 0.7f, 1.5f};
    return r;
  }
  // The step written out per row.
  void Reference(const mathtest::Variant& m, const LstmRecord& d) {
    for (int32_t r = 0; r < batch; ++r) {
      float* yRow = y.data() + size_t(r) * yStride;
      if (d.step >= lengths[r]) {
        for (int32_t j = 0; j < H; ++j) yRow[j] = 0.0f;
        continue;
      }
      const float* gin = in.data() + size_t(r) * 4 * H;
      const float* grec = rec.data() + size_t(r) * recStride;
      float* c = cell.data() + size_t(r) * H;
      float* h = hidden.data() + size_t(r) * H;
      auto sum = [&](int g, int32_t u) { return ((gin[g * H + u] + grec[g * H + u]) + bias[g * H + u]) + bias[(4 + g) * H + u]; };
      auto clip = [&](float s) {
        s = d.clip < s ? d.clip : s;
        return -d.clip > s ? -d.clip : s;
      };
      for (int32_t u = 0; u < H; u += 32) {
        const int32_t n = std::min(32, H - u);
        float i[32], f[32], o[32], g[32];
        for (int32_t j = 0; j < n; ++j) i[j] = clip(c[u + j] * peep[u + j] + sum(0, u + j));
        ActivateChunk(m, i, n, d.fKind, d.fAlpha, d.fBeta);
        for (int32_t j = 0; j < n; ++j) f[j] = d.coupleInputForget ? 1.0f - i[j] : clip(c[u + j] * peep[2 * H + u + j] + sum(2, u + j));
        if (!d.coupleInputForget) ActivateChunk(m, f, n, d.fKind, d.fAlpha, d.fBeta);
        for (int32_t j = 0; j < n; ++j) g[j] = clip(sum(3, u + j));
        ActivateChunk(m, g, n, d.gKind, d.gAlpha, d.gBeta);
        for (int32_t j = 0; j < n; ++j) c[u + j] = g[j] * i[j] + c[u + j] * f[j];
        for (int32_t j = 0; j < n; ++j) o[j] = clip(c[u + j] * peep[H + u + j] + sum(1, u + j));
        ActivateChunk(m, o, n, d.fKind, d.fAlpha, d.fBeta);
        for (int32_t j = 0; j < n; ++j) h[u + j] = c[u + j];
        ActivateChunk(m, h + u, n, d.hKind, d.hAlpha, d.hBeta);
        for (int32_t j = 0; j < n; ++j) yRow[u + j] = h[u + j] = h[u + j] * o[j];
      }
    }
  }
};

class LstmJobs : public tensortest::TensorJobs {};

void ExpectAll(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_TRUE(SameFloat(got[i], want[i])) << where << ": element " << i << " " << got[i] << " vs " << want[i];
}

// Every kind (and out-of-range kinds, the identity) in each slot; H = 40 puts units 32-39 in the
// 4-lane group of the 4-group kinds, H = 35 leaves 32-34 to the scalar form, H = 38 splits 32-35
// and 36-37.
TEST_F(LstmJobs, EveryKindInEverySlot) {
  struct Config {
    int32_t H;
    bool couple;
    float clip;
  };
  const Config configs[] = {{40, false, 3.0f}, {35, true, 3.4028235e38f}, {38, false, 1.0f}, {3, false, 2.0f}, {64, false, 0.0f}};
  for (const VariantPair& v : Variants()) {
    for (const Config& cf : configs) {
      for (int32_t kind = -1; kind <= 11; ++kind) {
        const int32_t kinds[3] = {kind, (kind + 4) % 12, (kind + 7) % 12};
        Problem job(7, cf.H, uint32_t(kind + 20)), want = job;
        const Split split = Splits()[2 + (kind + 1) % 3];
        LstmRecord r = job.Record(3, cf.couple, cf.clip, kinds);
        Run(v, JobId::LstmJob, &r, job.batch, split);
        want.Reference(*v.math, want.Record(3, cf.couple, cf.clip, kinds));
        const std::string where = "H " + std::to_string(cf.H) + ", kinds " + std::to_string(kinds[0]) + "/" +
                                  std::to_string(kinds[1]) + "/" + std::to_string(kinds[2]) + ", " +
                                  tensortest::Describe(v, split);
        ExpectAll(job.y, want.y, "y, " + where);
        ExpectAll(job.cell, want.cell, "cell, " + where);
        ExpectAll(job.hidden, want.hidden, "hidden, " + where);
      }
    }
  }
}

// Rows whose sequence has ended (length <= step) get a zero output row and keep both states; a
// clip of 0 gives every gate f(0) and the candidate g(0).
TEST_F(LstmJobs, EndedRowsAndZeroClip) {
  for (const VariantPair& v : Variants()) {
    Problem p(6, 9, 3);
    for (float& x : p.in) x = std::isnan(x) ? 0.0f : x;  // a NaN candidate would survive the clip
    const std::vector<float> cell0 = p.cell, hidden0 = p.hidden;
    const int32_t kinds[3] = {2, 1, 1};
    LstmRecord r = p.Record(2, false, 0.0f, kinds);
    Run(v, JobId::LstmJob, &r, p.batch, Splits()[1]);
    for (int32_t row = 0; row < p.batch; ++row) {
      for (int32_t j = 0; j < p.H; ++j) {
        const size_t s = size_t(row) * p.H + j;
        const float y = p.y[size_t(row) * p.yStride + j];
        if (p.lengths[row] <= 2) {
          EXPECT_EQ(y, 0.0f);
          EXPECT_EQ(p.cell[s], cell0[s]);
          EXPECT_EQ(p.hidden[s], hidden0[s]);
        } else {
          // sigmoid(0) = 0.5 (by the estimate or the division), tanh(0) = 0: C' = 0.5 * C.
          EXPECT_NEAR(p.cell[s], 0.5f * cell0[s], 1e-6f);
          EXPECT_NEAR(y, std::tanh(p.cell[s]) * 0.5f, 1e-5f);
        }
      }
    }
  }
}

}  // namespace
