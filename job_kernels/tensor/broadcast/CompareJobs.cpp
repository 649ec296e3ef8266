// The broadcast comparison and logic jobs (int32 results 1 or 0, or the bitwise combination), and
// the select job, whose record carries plain strides and which places every element afresh.
#include "job_kernels/tensor/broadcast/BroadcastJob.h"

namespace flare::FLARE_VARIANT {
using namespace broadcast;

// Float comparisons are ordered (false with a NaN) except !=, which is true with a NaN; +0 and -0
// are equal. A comparison's mask is all ones or zero in every lane, so "& 1" gives 1 or 0.
FLARE_BROADCAST_JOB(EqualFloatJob, float, float, int32_t, 8, return (a == b) & 1;)
FLARE_BROADCAST_JOB(NotEqualFloatJob, float, float, int32_t, 8, return (a != b) & 1;)
FLARE_BROADCAST_JOB(GreaterFloatJob, float, float, int32_t, 8, return (a > b) & 1;)
FLARE_BROADCAST_JOB(GreaterEqualFloatJob, float, float, int32_t, 8, return (a >= b) & 1;)
FLARE_BROADCAST_JOB(LessFloatJob, float, float, int32_t, 8, return (a < b) & 1;)
FLARE_BROADCAST_JOB(LessEqualFloatJob, float, float, int32_t, 8, return (a <= b) & 1;)
FLARE_BROADCAST_JOB(EqualIntJob, int32_t, int32_t, int32_t, 8, return (a == b) & 1;)
FLARE_BROADCAST_JOB(NotEqualIntJob, int32_t, int32_t, int32_t, 8, return (a != b) & 1;)
FLARE_BROADCAST_JOB(GreaterIntJob, int32_t, int32_t, int32_t, 8, return (a > b) & 1;)
FLARE_BROADCAST_JOB(GreaterEqualIntJob, int32_t, int32_t, int32_t, 8, return (a >= b) & 1;)
FLARE_BROADCAST_JOB(LessIntJob, int32_t, int32_t, int32_t, 8, return (a < b) & 1;)
FLARE_BROADCAST_JOB(LessEqualIntJob, int32_t, int32_t, int32_t, 8, return (a <= b) & 1;)
FLARE_BROADCAST_JOB(AndIntJob, int32_t, int32_t, int32_t, 8, return a & b;)
FLARE_BROADCAST_JOB(OrIntJob, int32_t, int32_t, int32_t, 8, return a | b;)
FLARE_BROADCAST_JOB(XorIntJob, int32_t, int32_t, int32_t, 8, return a ^ b;)

// The second export of each logic job runs the same body.
bool AndIntAltJob(void* jobData, void* additional, void* patch, WorkStealingRanges* ranges, int32_t jobIndex) {
  return AndIntJob(jobData, additional, patch, ranges, jobIndex);
}
bool OrIntAltJob(void* jobData, void* additional, void* patch, WorkStealingRanges* ranges, int32_t jobIndex) {
  return OrIntJob(jobData, additional, patch, ranges, jobIndex);
}
bool XorIntAltJob(void* jobData, void* additional, void* patch, WorkStealingRanges* ranges, int32_t jobIndex) {
  return XorIntJob(jobData, additional, patch, ranges, jobIndex);
}

// ---------------------------------------------------------------- select

// Tables of eight entries, right-aligned: entries 8 - rank to 7 are in use, the innermost axis at 7.
struct WhereJobData {
  int32_t rank;
  int32_t outShape[8];
  int32_t outDivisor[8];
  int32_t condShape[8];
  int32_t condStrides[8];
  int32_t trueShape[8];
  int32_t trueStrides[8];
  int32_t falseShape[8];
  int32_t falseStrides[8];
  int32_t padding;
  const int32_t* condition;
  const uint32_t* trueValues;
  const uint32_t* falseValues;
  uint32_t* output;
};
static_assert(sizeof(WhereJobData) == 296 && offsetof(WhereJobData, condition) == 264 &&
              offsetof(WhereJobData, output) == 288);

// Each element's operand positions come from its own index: one division and four remainders per
// axis, 32-bit wrapping sums. A rank above 8 reads the eight entries there are.
bool WhereJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const WhereJobData& d = *static_cast<const WhereJobData*>(jobData);
    const int32_t first = d.rank > 8 ? 0 : 8 - d.rank;
    for (int32_t i = begin; i < end; ++i) {
      int32_t pc = 0, pt = 0, pf = 0;
      if (d.rank > 0) {
        for (int32_t j = 7; j >= first; --j) {
          const int32_t c = (i / d.outDivisor[j]) % d.outShape[j];
          pc = WrapAdd32(pc, WrapMul32(c % d.condShape[j], d.condStrides[j]));
          pt = WrapAdd32(pt, WrapMul32(c % d.trueShape[j], d.trueStrides[j]));
          pf = WrapAdd32(pf, WrapMul32(c % d.falseShape[j], d.falseStrides[j]));
        }
      }
      d.output[i] = d.condition[pc] != 0 ? d.trueValues[pt] : d.falseValues[pf];
    }
  });
}

}  // namespace flare::FLARE_VARIANT
