// Padded copy of a tensor of 32-bit words in five border modes, walked in segments of one output
// row: the source row is found once per segment, the inside run is one block copy.
#include "job_kernels/tensor/Indexing.h"

namespace flare::FLARE_VARIANT {
namespace {

struct PadJobData {
  const uint32_t* input;
  uint32_t* output;
  int32_t mode;
  uint32_t padValue;
  int32_t inShape[8], outShape[8], inStrides[8], padsBegin[8];
  int32_t rank;
};
static_assert(offsetof(PadJobData, rank) == 152);

enum PadMode : uint32_t { kConstant = 0, kReflect = 1, kEdge = 2, kSymmetric = 3, kWrap = 4 };

// Source index of a coordinate outside [0, n), for n >= 1.
inline int32_t MapOutside(uint32_t mode, int32_t c, int32_t n) {
  switch (mode) {
    case kReflect:
      if (c < 0) return -c < n - 1 ? -c : n - 1;
      return 2 * (n - 1) - c > 0 ? 2 * (n - 1) - c : 0;
    case kEdge:
      return c < 0 ? 0 : n - 1;
    case kSymmetric:
      if (c < 0) return -c - 1 < n - 1 ? -c - 1 : n - 1;
      return 2 * n - c - 1 > 0 ? 2 * n - c - 1 : 0;
    default:
      return ((c % n) + n) % n;
  }
}
inline int32_t Map(uint32_t mode, int32_t c, int32_t n) {
  return static_cast<uint32_t>(c) < static_cast<uint32_t>(n) ? c : MapOutside(mode, c, n);
}

void Fill(uint32_t* out, uint32_t value, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = value;
}

void PadRun(const PadJobData& d, uint32_t mode, int32_t index, int32_t count) {
  const int32_t rank = d.rank < 8 ? d.rank : 8;
  const int32_t rowLength = d.outShape[0];
  if (rowLength <= 0) return;
  // Mapping a coordinate into an empty source axis has no answer (it would take mod 0): outside
  // the constant mode, such a tensor gets nothing written.
  if (mode != kConstant) {
    for (int32_t k = 0; k < (rank > 1 ? rank : 1); ++k)
      if (d.inShape[k] <= 0) return;
  }
  const int32_t n0 = d.inShape[0];
  uint32_t* out = d.output + index;
  while (count > 0) {
    const int32_t x0 = index % rowLength;
    const int32_t s = rowLength - x0 < count ? rowLength - x0 : count;
    int64_t rowOffset = 0;
    bool padRow = false;
    int32_t q = index / rowLength;
    for (int32_t k = 1; k < rank; ++k) {
      const int32_t c = q % d.outShape[k] - d.padsBegin[k];
      q /= d.outShape[k];
      if (mode == kConstant) {
        if (static_cast<uint32_t>(c) >= static_cast<uint32_t>(d.inShape[k])) {
          padRow = true;
          break;
        }
        rowOffset += static_cast<int64_t>(c) * d.inStrides[k];
      } else {
        rowOffset += static_cast<int64_t>(Map(mode, c, d.inShape[k])) * d.inStrides[k];
      }
    }
    if (padRow) {
      Fill(out, d.padValue, s);
    } else {
      const uint32_t* row = d.input + rowOffset;
      int32_t x = x0;
      const int32_t xEnd = x0 + s;
      while (x < xEnd) {
        const int32_t c = x - d.padsBegin[0];
        if (static_cast<uint32_t>(c) < static_cast<uint32_t>(n0)) {
          const int32_t inside = n0 - c < xEnd - x ? n0 - c : xEnd - x;
          CopyBytes(out + (x - x0), row + c, static_cast<uint64_t>(inside) * 4);
          x += inside;
        } else if (mode == kConstant) {
          // Up to the source run (or the segment end) all padding.
          int32_t stop = xEnd;
          if (c < 0 && n0 > 0 && d.padsBegin[0] < stop) stop = d.padsBegin[0];
          Fill(out + (x - x0), d.padValue, stop - x);
          x = stop;
        } else {
          out[x - x0] = row[MapOutside(mode, c, n0)];
          ++x;
        }
      }
    }
    out += s;
    index += s;
    count -= s;
  }
}

}  // namespace

// Any mode outside the five (negative ones included, by the unsigned compare) writes nothing.
bool PadJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const PadJobData& d = *static_cast<const PadJobData*>(jobData);
    const uint32_t mode = static_cast<uint32_t>(d.mode);
    if (mode > kWrap) return;
    PadRun(d, mode, begin, end - begin);
  });
}

}  // namespace flare::FLARE_VARIANT
