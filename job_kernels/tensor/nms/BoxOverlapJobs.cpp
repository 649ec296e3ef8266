// Non-max suppression, first and last steps: the pair marks of every two boxes of a batch whose
// intersection over union exceeds the threshold, and the (batch, class, box) triples of the
// selected box lists.
#include "job_kernels/frame/Job.h"

namespace flare::FLARE_VARIANT {

namespace {

struct NmsBoxIouJobData {
  const float* boxes;
  uint8_t* out;
  int32_t boxCount;
  float threshold;
  int32_t encoding;  // 0 corners, 1 centre and extent
};
static_assert(offsetof(NmsBoxIouJobData, boxCount) == 16 && offsetof(NmsBoxIouJobData, encoding) == 24);

struct NmsSelectedIndicesJobData {
  const int32_t* selected;
  int32_t* out;
  int32_t* outCount;
  int32_t batches;
  int32_t classes;
  int32_t listStride;
  int32_t limit;
  int32_t maxPerClass;
};
static_assert(offsetof(NmsSelectedIndicesJobData, batches) == 24 && offsetof(NmsSelectedIndicesJobData, maxPerClass) == 40);

constexpr const char* kArgumentOutOfRange = "System.ArgumentOutOfRangeException";

inline float Lesser(float a, float b) { return a < b ? a : b; }
inline float Greater(float a, float b) { return a > b ? a : b; }

// A box as spans on its two axes (values 0/2 and 1/3) and its area.
struct Spans {
  float lo0, hi0, lo1, hi1, area;
};
inline Spans SpansOf(const float* b, bool centre) {
  if (centre) {
    return {b[0] - b[2] * 0.5f, b[0] + b[2] * 0.5f, b[1] - b[3] * 0.5f, b[1] + b[3] * 0.5f, b[3] * b[2]};
  }
  const float lo0 = Lesser(b[0], b[2]), hi0 = Greater(b[0], b[2]);
  const float lo1 = Lesser(b[1], b[3]), hi1 = Greater(b[1], b[3]);
  return {lo0, hi0, lo1, hi1, (hi1 - lo1) * (hi0 - lo0)};
}

// Touching boxes (an empty intersection) go on to the ratio, which is then 0.
inline uint8_t Mark(const Spans& row, const Spans& column, float threshold) {
  const float start0 = Greater(row.lo0, column.lo0), end0 = Lesser(row.hi0, column.hi0);
  if (start0 > end0) return 0;
  const float start1 = Greater(row.lo1, column.lo1), end1 = Lesser(row.hi1, column.hi1);
  if (start1 > end1) return 0;
  const float intersection = (end1 - start1) * (end0 - start0);
  const float unionArea = column.area + row.area - intersection;
  return intersection / unionArea > threshold ? 1 : 0;
}

}  // namespace

// Position p = (batch*boxCount + row)*boxCount + column; a range may start inside a row and run on
// into the next rows and batches. An unknown encoding aborts in the first range, before any mark.
bool NmsBoxIouJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const NmsBoxIouJobData& d = *static_cast<const NmsBoxIouJobData*>(jobData);
    if (d.encoding != 0 && d.encoding != 1) Abort(kArgumentOutOfRange, "");
    const bool centre = d.encoding == 1;
    const int64_t n = d.boxCount;
    int64_t rowBox = begin / n;  // batch*boxCount + row
    int64_t column = begin % n;
    const float* batchBoxes = d.boxes + 4 * (rowBox - rowBox % n);
    Spans row = SpansOf(d.boxes + 4 * rowBox, centre);
    for (int64_t p = begin; p < end; ++p) {
      d.out[p] = Mark(row, SpansOf(batchBoxes + 4 * column, centre), d.threshold);
      if (++column == n && p + 1 < end) {
        column = 0;
        ++rowBox;
        if (rowBox % n == 0) batchBoxes += 4 * n;
        row = SpansOf(d.boxes + 4 * rowBox, centre);
      }
    }
  });
}

// Lists are copied in (batch, class) order while fewer than `limit` triples are written; a list
// once started is copied whole. A list ends at its first negative entry, after maxPerClass entries,
// or at the end of its room (listStride entries), whichever comes first.
bool NmsSelectedIndicesJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const NmsSelectedIndicesJobData& d = *static_cast<const NmsSelectedIndicesJobData*>(jobData);
  if (d.batches <= 0 || d.classes <= 0 || d.maxPerClass <= 0) return false;
  const int32_t length = d.maxPerClass < d.listStride ? d.maxPerClass : d.listStride;
  int32_t written = 0;
  for (int32_t b = 0; b < d.batches; ++b) {
    for (int32_t c = 0; c < d.classes; ++c) {
      if (written >= d.limit) return false;
      const int32_t* list = d.selected + (static_cast<int64_t>(b) * d.classes + c) * d.listStride;
      for (int32_t m = 0; m < length && list[m] >= 0; ++m) {
        int32_t* triple = d.out + 3 * static_cast<int64_t>(written);
        triple[0] = b;
        triple[1] = c;
        triple[2] = list[m];
        *d.outCount = ++written;
      }
    }
  }
  return false;
}

}  // namespace flare::FLARE_VARIANT
