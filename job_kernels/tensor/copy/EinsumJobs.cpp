// Einsum in its two forms: one operand summed over the contracted positions, or the sum of the
// products of two operands. float32 accumulation in the order of the contracted positions, no
// fused multiply-add in either variant.
#include "job_kernels/tensor/Indexing.h"

namespace flare::FLARE_VARIANT {
namespace {

// The sum tables split a contracted position and the out tables an output position, both
// right-aligned. The a strides say how far each coordinate moves in the operand.
struct EinsumSingleJobData {
  int32_t sumRank, sumCount, outRank;
  int32_t sumShape[8], sumDivisor[8], aSumStrides[8];
  int32_t outShape[8], outDivisor[8], aOutStrides[8];
  int32_t unused;
  const float* a;
  float* out;
};
static_assert(offsetof(EinsumSingleJobData, a) == 208 && offsetof(EinsumSingleJobData, out) == 216);

// Shares its field names with the single record, which lets the Einsum template read either one.
struct EinsumPairJobData {
  int32_t sumRank, sumCount, outRank;
  int32_t sumShape[8], sumDivisor[8], aSumStrides[8], bSumStrides[8];
  int32_t outShape[8], outDivisor[8], aOutStrides[8], bOutStrides[8];
  int32_t unused;
  const float* a;
  const float* b;
  float* out;
};
static_assert(offsetof(EinsumPairJobData, a) == 272 && offsetof(EinsumPairJobData, out) == 288);

// Offsets of position i of a right-aligned index space (entries 8 - rank .. 7) in up to two operands.
inline void Offsets(int32_t i, int32_t rank, const int32_t* shape, const int32_t* divisor, const int32_t* stridesA,
                    const int32_t* stridesB, int64_t* a, int64_t* b) {
  *a = 0;
  *b = 0;
  // Rank 0 gives 8, so no entry is visited and both offsets stay 0.
  const int32_t first = rank > 8 ? 0 : 8 - rank;
  for (int32_t j = first; j < 8 && rank > 0; ++j) {
    // With shape {2, 3} and divisors {3, 1}, i = 5 splits into 1 and 2; strides {4, 1} then give
    // offset 6.
    const int32_t c = (i / divisor[j]) % shape[j];
    *a += static_cast<int64_t>(c) * stridesA[j];
    if (stridesB) *b += static_cast<int64_t>(c) * stridesB[j];
  }
}

template <class Record, bool Pair>
void Einsum(const Record& d, const float* b, const int32_t* bSum, const int32_t* bOut, int32_t begin, int32_t end) {
  // An empty sum is 0, so the range is cleared without touching the operands.
  if (d.sumCount <= 0) {
    FillBytes(d.out + begin, 0, static_cast<uint64_t>(end - begin) * 4);
    return;
  }
  for (int32_t i = begin; i < end; ++i) {
    int64_t baseA, baseB;
    // The base offsets stay fixed for one output element; the inner loop only adds the contracted
    // part.
    Offsets(i, d.outRank, d.outShape, d.outDivisor, d.aOutStrides, bOut, &baseA, &baseB);
    float sum = 0.0f;
    for (int32_t j = 0; j < d.sumCount; ++j) {
      int64_t offA = 0, offB = 0;
      // With sumRank 0 the offsets stay 0, so a sumCount of 1 gives the plain element or product.
      if (d.sumRank > 0) Offsets(j, d.sumRank, d.sumShape, d.sumDivisor, d.aSumStrides, bSum, &offA, &offB);
      const float term = Pair ? d.a[baseA + offA] * b[baseB + offB] : d.a[baseA + offA];
      // One running sum per output element, always from j = 0, so rounding does not depend on how
      // outputs are split into ranges.
      sum = sum + term;
    }
    d.out[i] = sum;
  }
}

}  // namespace

bool EinsumSingleJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const EinsumSingleJobData& d = *static_cast<const EinsumSingleJobData*>(jobData);
    // The null pointers are never dereferenced: Pair is false, and Offsets skips null strides.
    Einsum<EinsumSingleJobData, false>(d, nullptr, nullptr, nullptr, begin, end);
  });
}

bool EinsumPairJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const EinsumPairJobData& d = *static_cast<const EinsumPairJobData*>(jobData);
    Einsum<EinsumPairJobData, true>(d, d.b, d.bSumStrides, d.bOutStrides, begin, end);
  });
}

}  // namespace flare::FLARE_VARIANT
