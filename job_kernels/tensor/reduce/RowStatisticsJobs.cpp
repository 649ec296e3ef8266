// Row mean and variance, written as (mean, variance) pairs: the layout the normalisations read.
#include "job_kernels/tensor/reduce/RowStatistics.h"

namespace flare::FLARE_VARIANT {

struct RowMeanVarianceJobData {
  const float* input;
  float* stats;
  int32_t rowLength;
};
static_assert(offsetof(RowMeanVarianceJobData, rowLength) == 16);

// Rows of no elements give (0, 0) without reading the input.
bool RowMeanVarianceJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const RowMeanVarianceJobData& d = *static_cast<const RowMeanVarianceJobData*>(jobData);
    const int32_t n = d.rowLength;
    if (n <= 0) {
      for (int32_t r = begin; r < end; ++r) d.stats[2 * static_cast<int64_t>(r)] = d.stats[2 * static_cast<int64_t>(r) + 1] = 0.0f;
      return;
    }
    const float q = 1.0f / static_cast<float>(n);
    for (int32_t r = begin; r < end; ++r) {
      const rowstats::MeanVariance s = rowstats::RowMeanVariance(d.input + static_cast<int64_t>(r) * n, n, q);
      d.stats[2 * static_cast<int64_t>(r)] = s.mean;
      d.stats[2 * static_cast<int64_t>(r) + 1] = s.variance;
    }
  });
}

}  // namespace flare::FLARE_VARIANT
