// MatMulJob, white-box in both variants on 8 workers over every split: bit for bit against a
// plain loop in ascending k (rounded products and sums in x64_sse2, fused in avx2), within a
// tolerance of OpenBLAS's cblas_sgemm, the columns past n untouched, and the scratch the job asks
// the player for.
#include <gtest/gtest.h>
#include <cblas.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gemm_test_support.h"
#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using gemmtest::MatMulRecord;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

struct Case {
  const char* name;
  int32_t m, n, k;
  bool transposeA, transposeB, accumulate;
  int32_t tileM, tileN, tileK;
  // Batch axes, innermost first: output extent, and whether A or B is broadcast along it.
  std::vector<int32_t> batch;
  std::vector<bool> aBroadcast, bBroadcast;
  int32_t extraLd = 0;  // row strides this much past the stored width
};

const Case kCases[] = {
    {"square", 33, 29, 17, false, false, false, 8, 16, 8, {}, {}, {}},
    {"n = 10, tileN = 16", 5, 10, 7, false, false, false, 8, 16, 8, {}, {}, {}, 6},
    {"accumulate into a ragged tile", 9, 10, 5, false, false, true, 4, 16, 4, {}, {}, {}, 6},
    {"k > tileK", 12, 24, 70, false, false, false, 8, 24, 16, {}, {}, {}},
    {"transposed A and B", 19, 21, 23, true, true, false, 8, 16, 8, {}, {}, {}, 3},
    {"transposed B, aligned", 7, 16, 9, false, true, true, 4, 16, 4, {}, {}, {}},
    {"n > m switches the split", 4, 100, 9, false, false, false, 64, 32, 8, {}, {}, {}},
    {"batched", 6, 13, 11, false, false, false, 4, 8, 4, {3}, {false}, {false}},
    {"A broadcast over an axis", 5, 16, 6, false, false, false, 2, 8, 4, {2, 3}, {true, false}, {false, false}},
    {"B broadcast over two axes", 17, 9, 12, true, false, true, 8, 8, 5, {3, 2}, {false, false}, {true, true}},
    {"deep panels", 9, 40, 300, false, false, true, 9, 40, 256, {}, {}, {}, 1},
    {"one row", 1, 50, 40, false, true, true, 1, 48, 16, {}, {}, {}, 2},
    {"register tile tails", 7, 56, 3, false, false, false, 7, 56, 3, {}, {}, {}},
};

class MatMulJobs : public tensortest::TensorJobs {
 protected:
  void SetUp() override {
    TensorJobs::SetUp();
    gemmtest::BindAllocators();
  }
  // Builds the operands of a case, runs the job and checks both references.
  static void RunCase(const VariantPair& v, const Case& c, const Split& split, uint32_t seed) {
    gemmtest::Problem p(c.m, c.n, c.k, c.transposeA, c.transposeB, c.accumulate, c.batch, c.aBroadcast, c.bBroadcast,
                        c.extraLd, seed);
    MatMulRecord r = p.Record(c.tileM, c.tileN, c.tileK);
    Run(v, JobId::MatMulJob, &r, p.batchItems * r.tilesPerBatch, split);
    const bool fused = v.jobs == &flare::avx2::kVariant;
    const std::vector<float> want = p.Naive(fused);
    const std::vector<float> blas = p.Blas();
    const std::string where = std::string(c.name) + ", " + tensortest::Describe(v, split);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(tensortest::SameFloat(p.c[i], want[i])) << where << ": element " << i << " " << p.c[i] << " vs " << want[i];
      ASSERT_NEAR(p.c[i], blas[i], 1e-4f * (1.0f + std::fabs(blas[i]))) << where << ": element " << i;
    }
  }
};

TEST_F(MatMulJobs, EqualTheAscendingLoopAndOpenBlas) {
  for (const VariantPair& v : Variants()) {
    for (const Case& c : kCases) {
      for (const Split& s : Splits()) RunCase(v, c, s, 7);
    }
  }
}

TEST_F(MatMulJobs, RandomShapes) {
  std::mt19937 rng(2024);
  for (const VariantPair& v : Variants()) {
    for (int i = 0; i < 12; ++i) {
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      Case c{"random", pick(1, 40), pick(1, 40), pick(1, 60), pick(0, 1) == 1, pick(0, 1) == 1, pick(0, 1) == 1,
             pick(1, 16), 8 * pick(1, 4), pick(1, 24), {}, {}, {}, pick(0, 3)};
      if (pick(0, 1) == 1) {
        c.batch = {pick(1, 3), pick(1, 2)};
        c.aBroadcast = {pick(0, 1) == 1, false};
        c.bBroadcast = {false, pick(0, 1) == 1};
      }
      RunCase(v, c, Splits()[2 + i % 3], uint32_t(i));
    }
  }
}

// An empty inner dimension: zeros without accumulate, C kept with it; nothing past n written.
TEST_F(MatMulJobs, EmptyInnerDimension) {
  for (const VariantPair& v : Variants()) {
    for (bool accumulate : {false, true}) {
      gemmtest::Problem p(6, 10, 0, false, false, accumulate, {}, {}, {}, 6, 3);
      MatMulRecord r = p.Record(4, 16, 4);
      const std::vector<float> before = p.c;
      Run(v, JobId::MatMulJob, &r, r.tilesPerBatch, Splits()[2]);
      for (int32_t i = 0; i < 6; ++i) {
        for (int32_t j = 0; j < p.ldc; ++j) {
          const float got = p.c[size_t(i) * p.ldc + j];
          const float want = (j < 10 && !accumulate) ? 0.0f : before[size_t(i) * p.ldc + j];
          ASSERT_EQ(mathtest::Bits(got), mathtest::Bits(want)) << i << "," << j;
        }
      }
    }
  }
}

// Scratch: asked for as (bytes, 64, 2) only where a copy is needed, one block of a kind per call,
// every block freed before the call returns; the record's scratch words are left as they were.
TEST_F(MatMulJobs, ScratchIsPerCallAndFreed) {
  struct ScratchCase {
    const char* name;
    int32_t n;
    bool transposeA, transposeB;
    std::vector<int64_t> sizes;  // bytes asked, in the order of first need
  };
  const int32_t tm = 4, tn = 16, tk = 8;
  const ScratchCase cases[] = {
      {"aligned, in place", 16, false, false, {}},
      {"ragged column tile", 10, false, false, {int64_t(tm) * tn * 4, int64_t(tk) * tn * 4}},
      {"transposed A", 16, true, false, {int64_t(tm) * tk * 4}},
      {"transposed B", 16, false, true, {int64_t(tk) * tn * 4}},
  };
  for (const VariantPair& v : Variants()) {
    for (const ScratchCase& sc : cases) {
      host::JobHost::Instance().Reset();
      gemmtest::Problem p(8, sc.n, 12, sc.transposeA, sc.transposeB, false, {}, {}, {}, 0, 5);
      MatMulRecord r = p.Record(tm, tn, tk);
      r.packA = reinterpret_cast<float*>(0x10);  // not the job's to use or change
      host::RunOptions options;
      options.workers = 1;
      const auto bodies = gemmtest::Bodies(v);
      host::JobHost::Instance().RunParallelFor(bodies[int(JobId::MatMulJob)], &r, r.tilesPerBatch, options);
      const auto allocations = host::JobHost::Instance().Allocations();
      ASSERT_EQ(allocations.size(), sc.sizes.size()) << sc.name;
      for (size_t i = 0; i < allocations.size(); ++i) {
        EXPECT_EQ(allocations[i].size, sc.sizes[i]) << sc.name;
        EXPECT_EQ(allocations[i].alignment, 64) << sc.name;
        EXPECT_EQ(allocations[i].allocator, 2) << sc.name;
        EXPECT_FALSE(allocations[i].tracked) << sc.name;
      }
      EXPECT_EQ(host::JobHost::Instance().Frees().size(), sc.sizes.size()) << sc.name;
      EXPECT_EQ(host::JobHost::Instance().LiveBlocks(), 0u) << sc.name;
      EXPECT_TRUE(host::JobHost::Instance().AllocatorErrors().empty()) << sc.name;
      EXPECT_EQ(r.packA, reinterpret_cast<float*>(0x10));
      EXPECT_EQ(r.packB, nullptr);
      EXPECT_EQ(r.tileC, nullptr);
      const std::vector<float> want = p.Naive(v.jobs == &flare::avx2::kVariant);
      for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(tensortest::SameFloat(p.c[i], want[i])) << sc.name;
    }
  }
}

}  // namespace
