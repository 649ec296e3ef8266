// Non-max suppression, selection step: per (batch, class) row, the boxes by descending score (ties
// by ascending index), each kept when it reaches the score threshold and no box kept before it
// suppresses it, up to maxPerClass boxes.
#include "job_kernels/frame/Job.h"
#include "job_kernels/rendering/Sort.h"

namespace flare::FLARE_VARIANT {

namespace {

struct NmsSelectJobData {
  const uint8_t* marks;  // per batch boxCount*boxCount; (u, v) nonzero: box v suppresses box u
  const float* scores;
  int32_t* order;     // scratch, boxCount per row
  int32_t* selected;  // boxCount per row
  int32_t classes;
  int32_t boxCount;
  int32_t maxPerClass;
  float scoreThreshold;
};
static_assert(offsetof(NmsSelectJobData, classes) == 32 && offsetof(NmsSelectJobData, scoreThreshold) == 44);

// Box a before box b: the higher score, or on equal scores the lower index.
struct ScoreOrder {
  const float* score;
  bool operator()(int32_t a, int32_t b) const { return score[a] > score[b] || (score[a] == score[b] && a < b); }
};

}  // namespace

// A row's list ends with -1 only where it has room left: a list of boxCount kept boxes (or of
// maxPerClass) is full and the entry after it belongs to the next row.
bool NmsSelectBoxesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const NmsSelectJobData& d = *static_cast<const NmsSelectJobData*>(jobData);
    const int32_t n = d.boxCount;
    const int32_t room = d.maxPerClass < n ? d.maxPerClass : n;
    for (int32_t f = begin; f < end; ++f) {
      const int64_t rowStart = static_cast<int64_t>(f) * n;
      const float* score = d.scores + rowStart;
      int32_t* order = d.order + rowStart;
      int32_t* selected = d.selected + rowStart;
      const uint8_t* marks = d.marks + static_cast<int64_t>(f / d.classes) * n * n;
      for (int32_t i = 0; i < n; ++i) order[i] = i;
      IntroSortRange(order, 0, n - 1, IntroSortDepthLimit(n), ScoreOrder{score});
      int32_t kept = 0;
      // Once the list is full, the rest of the scan can change nothing.
      for (int32_t j = 0; j < n && kept < room; ++j) {
        const int32_t u = order[j];
        if (d.scoreThreshold > score[u]) break;  // the rest score lower; a NaN score goes on
        const uint8_t* suppressors = marks + static_cast<int64_t>(u) * n;
        bool suppressed = false;
        for (int32_t s = 0; s < kept && !suppressed; ++s) suppressed = suppressors[selected[s]] != 0;
        if (!suppressed) selected[kept++] = u;
      }
      if (kept < room) selected[kept] = -1;
    }
  });
}

}  // namespace flare::FLARE_VARIANT
