// The pad job in both variants on 8 workers: the five modes on one axis, reflect past the source,
// cropping, the empty source axis, a fill word that must arrive bit for bit, and a three-axis
// tensor in every mode against a coordinate-by-coordinate reference.
#include <gtest/gtest.h>

#include <vector>

#include "guarded_buffer.h"
#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using tensortest::Guarded;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

struct PadRecord {
  const void* input;
  void* output;
  int32_t mode;
  uint32_t padValue;
  int32_t inShape[8], outShape[8], inStrides[8], padsBegin[8];
  int32_t rank;
};


// Source coordinate of c in an axis of n >= 1, or -1 for the fill word.
int64_t SourceCoordinate(int32_t mode, int64_t c, int64_t n) {
  if (c >= 0 && c < n) return c;
  switch (mode) {
    case 0: return -1;
    case 1: return c < 0 ? std::min(-c, n - 1) : std::max(2 * (n - 1) - c, int64_t(0));
    case 2: return c < 0 ? 0 : n - 1;
    case 3: return c < 0 ? std::min(-c - 1, n - 1) : std::max(2 * n - c - 1, int64_t(0));
    default: return ((c % n) + n) % n;
  }
}

class PadJobs : public tensortest::TensorJobs {
 protected:
  static std::vector<uint32_t> RunPad(const VariantPair& v, const Split& s, PadRecord rec,
                                      const std::vector<uint32_t>& in, int32_t n, bool* guardsIntact) {
    Guarded<uint32_t> out(n, 0xA5A5A5A5u);
    rec.input = in.data();
    rec.output = out.data();
    Run(v, JobId::PadJob, &rec, n, s);
    *guardsIntact = out.GuardsIntact();
    return out.Values();
  }
};

TEST_F(PadJobs, OneAxisInEveryMode) {
  struct Row {
    const char* name;
    int32_t mode, before, after;
    std::vector<uint32_t> want;
  };
  const Row rows[] = {
      {"constant", 0, 2, 2, {0, 0, 1, 2, 3, 0, 0}},
      {"reflect", 1, 2, 2, {3, 2, 1, 2, 3, 2, 1}},
      {"edge", 2, 2, 2, {1, 1, 1, 2, 3, 3, 3}},
      {"symmetric", 3, 2, 2, {2, 1, 1, 2, 3, 3, 2}},
      {"wrap", 4, 2, 2, {2, 3, 1, 2, 3, 1, 2}},
      {"reflect past the source", 1, 4, 0, {3, 3, 3, 2, 1, 2, 3}},
      {"wrap past the source", 4, 7, 0, {3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
      {"cropped", 2, -1, 1, {2, 3, 3}},
      {"mode 5", 5, 2, 2, {}},
      {"mode -1", -1, 2, 2, {}},
  };
  const std::vector<uint32_t> in = {1, 2, 3};
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits())
      for (const Row& r : rows) {
        PadRecord rec{};
        rec.mode = r.mode;
        rec.inShape[0] = 3;
        rec.outShape[0] = 3 + r.before + r.after;
        rec.padsBegin[0] = r.before;
        rec.rank = 1;
        bool intact = false;
        const auto got = RunPad(v, s, rec, in, rec.outShape[0], &intact);
        const auto want = r.want.empty() ? std::vector<uint32_t>(rec.outShape[0], 0xA5A5A5A5u) : r.want;
        EXPECT_EQ(got, want) << tensortest::Describe(v, s) << ", " << r.name;
        EXPECT_TRUE(intact);
      }
}

// An empty source axis: the constant mode writes the fill word everywhere (a NaN pattern, bit for
// bit), the mapping modes write nothing instead of taking a remainder by zero.
TEST_F(PadJobs, EmptySourceAxis) {
  const uint32_t fill = 0x7FA00001u;
  for (const VariantPair& v : Variants())
    for (int32_t mode = 0; mode <= 4; ++mode) {
      PadRecord rec{};
      rec.mode = mode;
      rec.padValue = fill;
      rec.inShape[0] = 3;
      rec.inShape[1] = 0;
      rec.outShape[0] = 3;
      rec.outShape[1] = 4;
      rec.inStrides[1] = 3;
      rec.padsBegin[1] = 2;
      rec.rank = 2;
      bool intact = false;
      const auto got = RunPad(v, Splits()[2], rec, {1, 2, 3}, 12, &intact);
      EXPECT_EQ(got, std::vector<uint32_t>(12, mode == 0 ? fill : 0xA5A5A5A5u)) << v.jobs->name << " mode " << mode;
      EXPECT_TRUE(intact);
    }
}

// Source [3][4][5] inside a strided buffer, padded and cropped on every axis.
TEST_F(PadJobs, ThreeAxesEveryModeEverySplit) {
  const int32_t inShape[3] = {5, 4, 3}, outShape[3] = {11, 3, 8}, pads[3] = {3, -1, 4};
  const int32_t strides[3] = {1, 7, 31};
  std::vector<uint32_t> in(3 * 31);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0x1000u + uint32_t(i);
  const int32_t n = outShape[0] * outShape[1] * outShape[2];
  for (int32_t mode = 0; mode <= 4; ++mode) {
    std::vector<uint32_t> want(n);
    for (int32_t p = 0; p < n; ++p) {
      int64_t offset = 0;
      bool fill = false;
      for (int k = 0, q = p; k < 3; ++k) {
        const int64_t c = SourceCoordinate(mode, q % outShape[k] - pads[k], inShape[k]);
        q /= outShape[k];
        fill = fill || c < 0;
        offset += c * strides[k];
      }
      want[p] = fill ? 0xFFC0FFEEu : in[offset];
    }
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        PadRecord rec{};
        rec.mode = mode;
        rec.padValue = 0xFFC0FFEEu;
        for (int k = 0; k < 3; ++k) {
          rec.inShape[k] = inShape[k];
          rec.outShape[k] = outShape[k];
          rec.inStrides[k] = k == 0 ? 0x7fffffff : strides[k];  // entry 0 is not read
          rec.padsBegin[k] = pads[k];
        }
        rec.rank = 3;
        bool intact = false;
        EXPECT_EQ(RunPad(v, s, rec, in, n, &intact), want) << tensortest::Describe(v, s) << ", mode " << mode;
        EXPECT_TRUE(intact);
      }
  }
}

}  // namespace
