// What the matrix product and convolution tests share: the MatMulJob record as the player lays it
// out, a problem of random operands with its references (the ascending-k loop, OpenBLAS), the
// allocator slots the jobs call, and the variants' bodies.
#pragma once
#include <cblas.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "host/JobHost.h"
#include "job_kernels/frame/State.h"
#include "unary_job_fixture.h"

namespace gemmtest {

struct BatchOperand {
  int32_t shape[8];
  int32_t strides[8];
  int32_t rank;
  int32_t reserved;
};
struct MatMulRecord {
  BatchOperand batchA, batchB;
  uint64_t unused144;
  const float* a;
  const float* b;
  float* c;
  int32_t m, n, k, lda, ldb, ldc;
  uint8_t transposeA, transposeB, accumulate, padding;
  int32_t unused204;
  int32_t tilesPerBatch, tileM, tileN, tileK;
  float* packA;
  float* packB;
  float* tileC;
};
static_assert(sizeof(MatMulRecord) == 248 && offsetof(MatMulRecord, a) == 152 && offsetof(MatMulRecord, tilesPerBatch) == 208);

inline void BindAllocators() {
  for (flare::External e : {flare::External::Malloc, flare::External::Free})
    flare::g_externalSlots[static_cast<int>(e)] = host::JobHost::ExternalFor(flare::kExternalNames[static_cast<int>(e)]);
}

inline std::array<host::JobEntryFn, flare::kJobCount> Bodies(const unarytest::VariantPair& v) {
  void* bodies[flare::kJobCount];
  v.jobs->fillBodies(bodies);
  std::array<host::JobEntryFn, flare::kJobCount> out;
  for (int i = 0; i < flare::kJobCount; ++i) out[i] = reinterpret_cast<host::JobEntryFn>(bodies[i]);
  return out;
}

inline std::vector<float> RandomFloats(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// One batched product with its operands. A batch axis along which an operand is broadcast has
// stride 0 in that operand's descriptor; the others step over whole matrices (carry form).
struct Problem {
  int32_t m, n, k, lda, ldb, ldc;
  bool transposeA, transposeB, accumulate;
  std::vector<int32_t> batch;
  BatchOperand da{}, db{};
  int32_t batchItems = 1;
  std::vector<float> a, b, c, c0;

  Problem(int32_t m_, int32_t n_, int32_t k_, bool tA, bool tB, bool acc, std::vector<int32_t> batch_,
          std::vector<bool> aBroadcast, std::vector<bool> bBroadcast, int32_t extraLd, uint32_t seed)
      : m(m_), n(n_), k(k_), transposeA(tA), transposeB(tB), accumulate(acc), batch(std::move(batch_)) {
    if (!batch.empty()) extraLd = 0;  // batch units are whole dense matrices
    lda = (tA ? m : k) + extraLd;
    ldb = (tB ? k : n) + extraLd;
    ldc = n + extraLd;
    const int32_t countA = Describe(da, aBroadcast), countB = Describe(db, bBroadcast);
    for (int32_t e : batch) batchItems *= e;
    std::mt19937 rng(seed);
    a = RandomFloats(std::max<size_t>(size_t(countA) * m * k, size_t(tA ? k : m) * lda) + 1, rng);
    b = RandomFloats(std::max<size_t>(size_t(countB) * k * n, size_t(tB ? n : k) * ldb) + 1, rng);
    c0 = RandomFloats(std::max<size_t>(size_t(batchItems) * m * n, size_t(m) * ldc), rng);
    c = c0;
  }

  int32_t Describe(BatchOperand& d, const std::vector<bool>& broadcast) {
    int32_t step[8] = {}, count = 1;
    d.rank = int32_t(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      d.shape[i] = batch[i];
      step[i] = broadcast[i] ? 0 : count;
      if (!broadcast[i]) count *= batch[i];
    }
    for (size_t i = 0; i < batch.size(); ++i) d.strides[i] = i == 0 ? step[0] : step[i] - d.shape[i - 1] * step[i - 1];
    return count;
  }
  // The matrix of operand d for batch item q: sum of the digits of q times the steps.
  int64_t MatrixOf(const BatchOperand& d, int32_t q) const {
    int64_t offset = 0;
    for (size_t i = 0; i < batch.size() && q > 0; ++i) {
      offset += int64_t(q) * d.strides[i];
      q /= d.shape[i];
    }
    return offset;
  }

  MatMulRecord Record(int32_t tileM, int32_t tileN, int32_t tileK) {
    MatMulRecord r{};
    r.batchA = da, r.batchB = db;
    r.a = a.data(), r.b = b.data(), r.c = c.data();
    r.m = m, r.n = n, r.k = k, r.lda = lda, r.ldb = ldb, r.ldc = ldc;
    r.transposeA = transposeA, r.transposeB = transposeB, r.accumulate = accumulate;
    r.tileM = tileM, r.tileN = tileN, r.tileK = tileK;
    r.tilesPerBatch = n > m ? (n + tileN - 1) / tileN : (m + tileM - 1) / tileM;
    return r;
  }

  float A(int32_t q, int32_t i, int32_t t) const {
    const size_t base = size_t(MatrixOf(da, q) * m * k);
    return transposeA ? a[base + size_t(t) * lda + i] : a[base + size_t(i) * lda + t];
  }
  float B(int32_t q, int32_t t, int32_t j) const {
    const size_t base = size_t(MatrixOf(db, q) * k * n);
    return transposeB ? b[base + size_t(j) * ldb + t] : b[base + size_t(t) * ldb + j];
  }
  size_t CIndex(int32_t q, int32_t i, int32_t j) const { return size_t(q) * m * n + size_t(i) * ldc + j; }

  // Every element summed in ascending t from 0 or its old value; everything else as it was.
  std::vector<float> Naive(bool fused) const {
    std::vector<float> out = c0;
    for (int32_t q = 0; q < batchItems; ++q) {
      for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < n; ++j) {
          float s = accumulate ? c0[CIndex(q, i, j)] : 0.0f;
          for (int32_t t = 0; t < k; ++t) s = fused ? std::fma(A(q, i, t), B(q, t, j), s) : s + A(q, i, t) * B(q, t, j);
          out[CIndex(q, i, j)] = s;
        }
      }
    }
    return out;
  }

  std::vector<float> Blas() const {
    std::vector<float> out = c0;
    for (int32_t q = 0; q < batchItems && k > 0; ++q) {
      cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans, m, n,
                  k, 1.0f, a.data() + MatrixOf(da, q) * m * k, lda, b.data() + MatrixOf(db, q) * k * n, ldb,
                  accumulate ? 1.0f : 0.0f, out.data() + CIndex(q, 0, 0), ldc);
    }
    return out;
  }
};

}  // namespace gemmtest
