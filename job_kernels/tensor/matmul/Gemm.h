// The packed matrix product shared by MatMulJob and ConvJob: GemmKernel (a register-blocked
// product of row-major panels), the two packing routines, the batch-axis offset and the per-call
// scratch. Every C element is summed over t in ascending order, seeded with 0 or its old value;
// x64_sse2 rounds each product and each sum, avx2 fuses them. Splitting the depth or packing B
// into strips changes nothing in that order: a partial sum stored to C and read back is the same
// value.
#pragma once
#include "job_kernels/frame/Job.h"
#include "job_kernels/tensor/broadcast/Broadcast.h"

namespace flare::FLARE_VARIANT {
namespace gemm {

// C[r][j] = (accumulate ? C[r][j] : 0) + sum over t < depth of A[r][t] * B[t][j] for r < rows,
// j < cols; rows >= 1, depth >= 1, cols a positive multiple of 8 (a remainder below 8 columns is
// not computed).
void GemmKernel(const float* a, int32_t lda, const float* b, int32_t ldb, float* c, int32_t ldc, int32_t rows,
                int32_t cols, int32_t depth, bool accumulate);

// Copies `count` floats of each of `rows` rows. With zeroTail, the row's padding up to the next
// multiple of 8 reads 0 afterwards (nothing past that is written, even when count is a multiple of
// 8).
void PackRows(int32_t rows, int32_t count, const float* src, int32_t srcStride, float* dst, int32_t dstStride,
              bool zeroTail);
// dst[r * dstStride + j] = src[r + j * srcStride] for r < rows, j < count; zeroTail as above.
void PackTransposed(int32_t rows, int32_t count, const float* src, int32_t srcStride, float* dst, int32_t dstStride,
                    bool zeroTail);

// Which matrix of a batch operand serves output batch item q (> 0): the carry-form strides times the
// successive quotients of q, until the quotient reaches 0 (the rank word is not read).
inline int32_t BatchOffset(const BroadcastOperand& d, int32_t q) {
  int32_t offset = 0;
  for (int k = 0; q > 0 && k < kBroadcastMaxRank && d.shape[k] > 0; ++k) {
    offset = WrapAdd32(offset, WrapMul32(q, d.strides[k]));
    q /= d.shape[k];
  }
  return offset;
}

// Scratch of one call of a job body: allocated on first need (64-byte aligned, allocator 2) and
// freed before the body returns, so that workers running the same record never share it.
class CallScratch {
 public:
  CallScratch() = default;
  CallScratch(const CallScratch&) = delete;
  CallScratch& operator=(const CallScratch&) = delete;
  ~CallScratch() {
    if (block_ != nullptr) Free(block_, kAllocator);
  }
  // The same size at every call of one body.
  float* Get(int64_t bytes) {
    if (block_ == nullptr) block_ = static_cast<float*>(Malloc(bytes, 64, kAllocator));
    return block_;
  }

 private:
  static constexpr int32_t kAllocator = 2;
  float* block_ = nullptr;
};

inline int32_t RoundUp8(int32_t n) { return (n + 7) & ~7; }

}  // namespace gemm
}  // namespace flare::FLARE_VARIANT
