// Batched, broadcast, tiled C = op(A) * op(B) (+ C). A work item is one (batch item, tile) pair:
// the tile selects a strip of columns when n > m and a strip of rows otherwise, and the item walks
// the other dimension's tiles. Operands are used in place unless a copy is needed: A only when
// transposed, B when transposed or when the column tile is not a multiple of 8, C when the column
// tile is not a multiple of 8 (the padding columns are computed into the scratch and never written
// back).
#include "job_kernels/tensor/matmul/Gemm.h"

namespace flare::FLARE_VARIANT {
namespace {

struct MatMulJobData {
  BroadcastOperand batchA;
  BroadcastOperand batchB;
  uint64_t unused144;
  const float* a;
  const float* b;
  float* c;
  int32_t m, n, k;
  int32_t lda, ldb, ldc;
  uint8_t transposeA, transposeB, accumulate, padding;
  int32_t unused204;
  int32_t tilesPerBatch, tileM, tileN, tileK;
  // The host's scratch pointers: not used. Workers running one record at once would share them,
  // so every call brings its own (gemm::CallScratch).
  float* packA;
  float* packB;
  float* tileC;
};
static_assert(offsetof(MatMulJobData, a) == 152 && offsetof(MatMulJobData, m) == 176 &&
              offsetof(MatMulJobData, transposeA) == 200 && offsetof(MatMulJobData, tilesPerBatch) == 208 &&
              offsetof(MatMulJobData, packA) == 224 && sizeof(MatMulJobData) == 248);

struct Scratch {
  gemm::CallScratch packA, packB, tileC;
};

// One (rowStart, colStart) tile of one batch item.
void Tile(const MatMulJobData& d, Scratch& s, const float* A, const float* B, float* C, int32_t rowStart,
          int32_t colStart) {
  const int32_t mb = d.m - rowStart < d.tileM ? d.m - rowStart : d.tileM;
  const int32_t nb = d.n - colStart < d.tileN ? d.n - colStart : d.tileN;
  const int32_t nb8 = gemm::RoundUp8(nb);
  const bool accumulate = (d.accumulate & 1) != 0;
  float* cTile = C + int64_t(rowStart) * d.ldc + colStart;
  if (d.k <= 0) {
    // An empty sum: C stays with accumulate, and is 0 without.
    if (!accumulate) {
      for (int32_t r = 0; r < mb; ++r) FillBytes(cTile + int64_t(r) * d.ldc, 0, uint64_t(nb) * 4);
    }
    return;
  }
  const bool ragged = nb != nb8;
  float* cp = cTile;
  int32_t ldcp = d.ldc;
  if (ragged) {
    cp = s.tileC.Get(int64_t(d.tileM) * d.tileN * 4);
    ldcp = nb8;
    if (accumulate) gemm::PackRows(mb, nb, cTile, d.ldc, cp, nb8, true);
  }
  for (int32_t k0 = 0; k0 < d.k; k0 += d.tileK) {
    const int32_t kb = d.k - k0 < d.tileK ? d.k - k0 : d.tileK;
    const float* ap;
    int32_t ldap;
    if (d.transposeA) {
      float* pack = s.packA.Get(int64_t(d.tileM) * d.tileK * 4);
      gemm::PackTransposed(mb, kb, A + rowStart + int64_t(k0) * d.lda, d.lda, pack, kb, false);
      ap = pack;
      ldap = kb;
    } else {
      ap = A + int64_t(rowStart) * d.lda + k0;
      ldap = d.lda;
    }
    const float* bp;
    int32_t ldbp;
    if (ragged || d.transposeB) {
      float* pack = s.packB.Get(int64_t(d.tileK) * d.tileN * 4);
      if (d.transposeB) gemm::PackTransposed(kb, nb, B + int64_t(colStart) * d.ldb + k0, d.ldb, pack, nb8, ragged);
      else gemm::PackRows(kb, nb, B + int64_t(k0) * d.ldb + colStart, d.ldb, pack, nb8, true);
      bp = pack;
      ldbp = nb8;
    } else {
      bp = B + int64_t(k0) * d.ldb + colStart;
      ldbp = d.ldb;
    }
    gemm::GemmKernel(ap, ldap, bp, ldbp, cp, ldcp, mb, nb8, kb, k0 == 0 ? accumulate : true);
  }
  if (ragged) gemm::PackRows(mb, nb, cp, nb8, cTile, d.ldc, false);
}

void WorkItem(const MatMulJobData& d, Scratch& s, int32_t v) {
  const int32_t q = v / d.tilesPerBatch;
  const int32_t tile = v % d.tilesPerBatch;
  const float* A = d.a;
  const float* B = d.b;
  float* C = d.c;
  if (q > 0) {
    A += int64_t(gemm::BatchOffset(d.batchA, q)) * d.m * d.k;
    B += int64_t(gemm::BatchOffset(d.batchB, q)) * d.k * d.n;
    C += int64_t(q) * d.m * d.n;
  }
  if (d.n > d.m) {
    const int32_t colStart = tile * d.tileN;
    if (colStart >= d.n) return;
    for (int32_t rowStart = 0; rowStart < d.m; rowStart += d.tileM) Tile(d, s, A, B, C, rowStart, colStart);
  } else {
    const int32_t rowStart = tile * d.tileM;
    if (rowStart >= d.m) return;
    for (int32_t colStart = 0; colStart < d.n; colStart += d.tileN) Tile(d, s, A, B, C, rowStart, colStart);
  }
}

}  // namespace

bool MatMulJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  Scratch scratch;
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const MatMulJobData& d = *static_cast<const MatMulJobData*>(jobData);
    for (int32_t v = begin; v < end; ++v) WorkItem(d, scratch, v);
  });
}

}  // namespace flare::FLARE_VARIANT
