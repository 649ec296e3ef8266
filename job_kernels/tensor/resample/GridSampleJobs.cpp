// Grid sampling of images and volumes at normalised coordinates, nearest or linear, with zeros,
// border or reflection padding. Both variants compute the same values.
#include "job_kernels/tensor/Indexing.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {
using indexing::TruncToInt;

// The 2-D and 3-D records differ only in the shape fields, so one view reads both.
struct GridSampleJobData {
  const float* input;
  const float* grid;
  float* output;
  int32_t padding;
  int32_t unused;
  int32_t bilinear;
  uint8_t alignCorners;
  uint8_t unusedBytes[3];
  int32_t tail[7];  // shape (2 or 3), inPlane, (4 bytes not read), channels, outSpatialSize
};

template <int Axes>
struct Grid {
  const GridSampleJobData* d;
  int32_t size[Axes];  // x, y, z order: W, H, D
  int32_t inPlane, channels, outSpatialSize;
  explicit Grid(const GridSampleJobData* record) : d(record) {
    const int32_t* t = record->tail;
    for (int a = 0; a < Axes; ++a) size[a] = t[Axes - 1 - a];
    inPlane = t[Axes];
    channels = t[Axes + 2];
    outSpatialSize = t[Axes + 3];
  }
};

enum GridPadding { kZeros = 0, kBorder = 1, kReflection = 2 };

inline float Reduce4(float u) {
  if (!(u > -4.0f && u < 4.0f) && u == u) u = static_cast<float>(static_cast<double>(u) - 4.0 * MathTruncD(static_cast<double>(u) * 0.25));
  return u;
}
// A component of a grid point on the padding's terms, then in element coordinates.
inline float Unnormalise(float g, int32_t padding, bool alignCorners, int32_t size) {
  if (padding == kBorder) {  // min then max, the first operand winning its comparison: NaN becomes 1
    g = g < 1.0f ? g : 1.0f;
    g = g > -1.0f ? g : -1.0f;
  } else if (padding == kReflection) {
    float u = Reduce4(g - 1.0f);
    u = Reduce4(u + 4.0f);
    g = __builtin_fabsf(u - 2.0f) - 1.0f;
  }
  if (alignCorners) return ((g + 1.0f) * 0.5f) * static_cast<float>(size - 1);
  return ((g + 1.0f) * 0.5f) * static_cast<float>(size) - 0.5f;
}
inline bool Inside(int32_t i, int32_t size) { return static_cast<uint32_t>(i) < static_cast<uint32_t>(size); }
inline int32_t ClampIndex(int32_t i, int32_t size) { return i < 0 ? 0 : (i > size - 1 ? size - 1 : i); }

template <int Axes>
float SampleNearest(const Grid<Axes>& g, const float* plane, const float* point) {
  int32_t idx[Axes];
  bool inside = true;
  for (int a = 0; a < Axes; ++a) {
    const float x = Unnormalise(point[a], g.d->padding, g.d->alignCorners != 0, g.size[a]);
    idx[a] = TruncToInt(MathRintf(x));
    inside = inside && Inside(idx[a], g.size[a]);
  }
  if (g.d->padding == kZeros && !inside) return 0.0f;
  int64_t offset = 0;
  for (int a = Axes - 1; a >= 0; --a) offset = offset * g.size[a] + ClampIndex(idx[a], g.size[a]);
  return plane[offset];
}

template <int Axes>
float SampleLinear(const Grid<Axes>& g, const float* plane, const float* point) {
  int32_t i0[Axes];
  float f[Axes];
  for (int a = 0; a < Axes; ++a) {
    const float x = Unnormalise(point[a], g.d->padding, g.d->alignCorners != 0, g.size[a]);
    const float fl = MathFloorf(x);
    i0[a] = TruncToInt(fl);
    f[a] = x - fl;
  }
  // Corner value: bit a of the corner selects i0 + 1 on axis a.
  auto corner = [&](int bits) {
    int64_t offset = 0;
    bool inside = true;
    for (int a = Axes - 1; a >= 0; --a) {
      const int32_t i = i0[a] + ((bits >> a) & 1);
      inside = inside && Inside(i, g.size[a]);
      offset = offset * g.size[a] + ClampIndex(i, g.size[a]);
    }
    return g.d->padding == kZeros && !inside ? 0.0f : plane[offset];
  };
  if (Axes == 2) {
    const float fx = f[0], fy = f[1];
    const float left = corner(2) * fy + corner(0) * (1.0f - fy);
    const float right = corner(3) * fy + (1.0f - fy) * corner(1);
    return right * fx + (1.0f - fx) * left;
  }
  const float fx = f[0], fy = f[1], fz = f[Axes - 1];
  auto alongZ = [&](int xy) { return corner(xy | 4) * fz + corner(xy) * (1.0f - fz); };
  auto alongY = [&](int x) { return alongZ(x | 2) * fy + alongZ(x) * (1.0f - fy); };
  return alongY(1) * fx + (1.0f - fx) * alongY(0);
}

template <int Axes>
bool GridSampleJob(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const Grid<Axes> g(static_cast<const GridSampleJobData*>(jobData));
    const bool linear = g.d->bilinear != 0;
    for (int32_t k = begin; k < end; ++k) {
      const int32_t p = k % g.outSpatialSize;
      const int32_t nc = k / g.outSpatialSize;
      const int32_t c = nc % g.channels, n = nc / g.channels;
      const float* point = g.d->grid + (static_cast<int64_t>(n) * g.outSpatialSize + p) * Axes;
      const float* plane = g.d->input + (static_cast<int64_t>(c) + static_cast<int64_t>(g.channels) * n) * g.inPlane;
      g.d->output[k] = linear ? SampleLinear(g, plane, point) : SampleNearest(g, plane, point);
    }
  });
}

}  // namespace

bool GridSample2DJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return GridSampleJob<2>(jobData, ranges, jobIndex);
}
bool GridSample3DJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return GridSampleJob<3>(jobData, ranges, jobIndex);
}

}  // namespace flare::FLARE_VARIANT
