// Region-of-interest align: each box of a feature map resampled into outHeight x outWidth cells,
// each cell the average or the maximum of its bilinear samples.
#include "job_kernels/tensor/Indexing.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {
using indexing::TruncToInt;

struct RoiAlignJobData {
  float spatialScale;
  int32_t unused;
  int32_t channels, inHeight, inWidth, channelStride, batchStride, outHeight, outWidth;
  float sampleDensityHeight, sampleDensityWidth;
  int32_t samplingRatio, mode;
  uint8_t halfPixel;
  uint8_t padding[3];
  const float* input;
  const float* rois;
  const int32_t* batchIndices;
  float* output;
};
static_assert(sizeof(RoiAlignJobData) == 88 && offsetof(RoiAlignJobData, input) == 56 &&
              offsetof(RoiAlignJobData, output) == 80);

// size / count from the processor's reciprocal estimate with one correction step.
inline float EstimatedQuotient(float size, int32_t count) {
  const float divisor = static_cast<float>(count);
  const float rc = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(divisor)));
  const float q = size * rc;
  return (size - divisor * q) * rc + q;
}

struct Box {
  bool empty;  // no samples (or no valid batch item): every output of the box is +0.0
  const float* batch;
  float startY, startX, binH, binW, stepY, stepX, weight;
  int32_t ny, nx;
};

Box MakeBox(const RoiAlignJobData& d, int32_t r) {
  Box b{};
  const float* roi = d.rois + 4 * static_cast<int64_t>(r);
  const float off = d.halfPixel ? 0.5f : 0.0f;
  const float x1 = roi[0] * d.spatialScale, y1 = roi[1] * d.spatialScale;
  const float x2 = roi[2] * d.spatialScale, y2 = roi[3] * d.spatialScale;
  b.startY = y1 - off;
  b.startX = x1 - off;
  float h = y2 - y1, w = x2 - x1;
  if (!d.halfPixel) {
    h = h > 1.0f ? h : 1.0f;
    w = w > 1.0f ? w : 1.0f;
  }
  b.binH = EstimatedQuotient(h, d.outHeight);
  b.binW = EstimatedQuotient(w, d.outWidth);
  if (d.samplingRatio > 0) {
    b.ny = b.nx = d.samplingRatio;
  } else {
    b.ny = TruncToInt(MathCeilf(h * d.sampleDensityHeight));
    b.nx = TruncToInt(MathCeilf(w * d.sampleDensityWidth));
  }
  // The record carries no batch count, so only a negative batch item can be told apart from a
  // valid one; it would address memory before the feature map.
  const int32_t item = d.batchIndices[r];
  b.empty = b.ny <= 0 || b.nx <= 0 || item < 0;
  if (b.empty) return b;
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(b.ny) * static_cast<uint32_t>(b.nx));
  b.weight = 1.0f / static_cast<float>(n > 1 ? n : 1);
  b.stepY = 1.0f / static_cast<float>(b.ny);
  b.stepX = 1.0f / static_cast<float>(b.nx);
  b.batch = d.input + static_cast<int64_t>(d.batchStride) * item;
  return b;
}

// A coordinate's two neighbours and weights; false when the sample lies outside [-1, size).
struct Corner {
  int32_t i0, i1;
  float l, h;
};
inline bool Locate(float s, int32_t size, Corner* c) {
  if (!(s < static_cast<float>(size) && s >= -1.0f)) return false;  // NaN fails too
  s = s > 0.0f ? s : 0.0f;
  int32_t i0 = TruncToInt(s);
  int32_t i1;
  if (i0 >= size - 1) {
    i0 = i1 = size - 1;
    s = static_cast<float>(size - 1);
  } else {
    i1 = i0 + 1;
  }
  c->i0 = i0;
  c->i1 = i1;
  c->l = s - static_cast<float>(i0);
  c->h = 1.0f - c->l;
  return true;
}

float Cell(const RoiAlignJobData& d, const Box& b, const float* plane, int32_t y, int32_t x) {
  const float yBase = static_cast<float>(y) * b.binH + b.startY;
  const float xBase = static_cast<float>(x) * b.binW + b.startX;
  float acc = 0.0f;
  for (int32_t iy = 0; iy < b.ny; ++iy) {
    const float ys = ((static_cast<float>(iy) + 0.5f) * b.binH) * b.stepY + yBase;
    Corner cy{};
    if (!Locate(ys, d.inHeight, &cy)) continue;  // the row's samples still count in n
    for (int32_t ix = 0; ix < b.nx; ++ix) {
      const float xs = ((static_cast<float>(ix) + 0.5f) * b.binW) * b.stepX + xBase;
      Corner cx{};
      if (!Locate(xs, d.inWidth, &cx)) continue;
      const float* r0 = plane + static_cast<int64_t>(cy.i0) * d.inWidth;
      const float* r1 = plane + static_cast<int64_t>(cy.i1) * d.inWidth;
      const float v00 = r0[cx.i0], v01 = r0[cx.i1], v10 = r1[cx.i0], v11 = r1[cx.i1];
      if (d.mode == 0) {
        acc = (acc + ((v01 * cx.l + v00 * cx.h) * cy.h)) + ((v11 * cx.l + v10 * cx.h) * cy.l);
      } else {
        const float terms[4] = {(cx.h * cy.h) * v00, (cy.h * cx.l) * v01, (cx.h * cy.l) * v10, (cx.l * cy.l) * v11};
        for (float t : terms) acc = acc > t ? acc : t;
      }
    }
  }
  return d.mode == 0 ? acc * b.weight : acc;
}

}  // namespace

// Outputs ((box * C + c) * outHeight + y) * outWidth + x, walked x, y, channel, box; a box's
// parameters are formed when the walk reaches it.
bool RoiAlignJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const RoiAlignJobData& d = *static_cast<const RoiAlignJobData*>(jobData);
    if (d.mode != 0 && d.mode != 1) return;
    int32_t x = begin % d.outWidth;
    int32_t t = begin / d.outWidth;
    int32_t y = t % d.outHeight;
    t /= d.outHeight;
    int32_t c = t % d.channels;
    int32_t r = t / d.channels;
    Box box = MakeBox(d, r);
    for (int32_t i = begin; i < end; ++i) {
      d.output[i] = box.empty ? 0.0f : Cell(d, box, box.batch + static_cast<int64_t>(d.channelStride) * c, y, x);
      if (++x < d.outWidth) continue;
      x = 0;
      if (++y < d.outHeight) continue;
      y = 0;
      if (++c < d.channels) continue;
      c = 0;
      if (i + 1 < end) box = MakeBox(d, ++r);
    }
  });
}

}  // namespace flare::FLARE_VARIANT
