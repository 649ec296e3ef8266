// Resize and grid sampling in both variants on 8 workers: the table jobs' entries, the gathers
// through the tables, one-axis resize in its three modes, upsampling, and grid sampling's padding
// modes, corner alignment and rounding, each against a reference written from the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "guarded_buffer.h"
#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using mathtest::Bits;
using mathtest::FloatFromBits;
using tensortest::Guarded;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Entries are written axis by axis. The nearest job writes outShape[a] entries per axis; the
// linear job writes three times as many: lower indices, upper indices, then fractions. Only the
// first axisCount elements of the arrays are set for use.
struct TablesRecord {
  int32_t* table;
  int32_t axisCount, inShape[3], outShape[3];
  float scale[3], offset[3];
  // 2 rounds the source position down and 3 rounds it up; any other value makes the nearest
  // entries 0. The linear test passes 0 here.
  int32_t rounding;
};
static_assert(sizeof(TablesRecord) == 64);

struct GatherRecord {
  const void* input;
  const int32_t* tables;
  void* output;
  int32_t rank, inPlane, outShape[3];
};

class ResampleJobs : public tensortest::TensorJobs {
 protected:
  // One run with a count of 1 builds the tables of all axes. The record is a copy, so the table
  // pointer set here does not reach the caller's record.
  static std::vector<int32_t> Tables(const VariantPair& v, JobId id, TablesRecord r, size_t entries) {
    Guarded<int32_t> table(entries);
    r.table = table.data();
    RunOnce(v, id, &r, 1);
    EXPECT_TRUE(table.GuardsIntact());
    return table.Values();
  }
};

// The floating-point floor/ceil for the references (the library has its own).
int32_t Trunc(float x) { return std::isnan(x) || std::fabs(x) >= 2147483648.0f ? INT32_MIN : int32_t(x); }

TEST_F(ResampleJobs, NearestTables) {
  struct Row {
    const char* name;
    int32_t rounding;
    float scale, offset;
    int32_t in, out;
    std::vector<int32_t> want;  // in units of the axis stride
  };
  // Source positions are j * scale + offset, rounded and then clamped to the axis. With offset
  // -1.5 they are -1.5, -0.5, 0.5 and 1.5, which round down to -2, -1, 0 and 1 and clamp to 0, 0,
  // 0 and 1.
  const Row rows[] = {
      {"4 to 8, floor", 2, 0.5f, 0.0f, 4, 8, {0, 0, 1, 1, 2, 2, 3, 3}},
      {"4 to 8, ceil", 3, 0.5f, 0.0f, 4, 8, {0, 1, 1, 2, 2, 3, 3, 3}},
      {"offset below zero", 2, 1.0f, -1.5f, 3, 4, {0, 0, 0, 1}},
      {"other rounding", 1, 1.0f, 0.0f, 4, 4, {0, 0, 0, 0}},
  };
  for (const VariantPair& v : Variants())
    for (const Row& r : rows) {
      // Two axes alike: the first's entries carry the stride of the second.
      TablesRecord t{nullptr, 2, {r.in, r.in}, {r.out, r.out}, {r.scale, r.scale}, {r.offset, r.offset}, r.rounding};
      const auto got = Tables(v, JobId::ResizeNearestTablesJob, t, 2 * r.out);
      for (int32_t j = 0; j < r.out; ++j) {
        // The entry is already multiplied by the stride of its axis: from 4 to 8 rounding down,
        // the last entry of the first axis is 3 * 4 = 12 and that of the second is 3.
        EXPECT_EQ(got[j], r.want[j] * r.in) << v.jobs->name << ", " << r.name << " at " << j;
        EXPECT_EQ(got[r.out + j], r.want[j]) << v.jobs->name << ", " << r.name << " at " << j;
      }
    }
}

TEST_F(ResampleJobs, LinearTables) {
  for (const VariantPair& v : Variants()) {
    // Half-pixel 3 to 6 on one axis: offset -0.25 clamps to 0; the right border keeps both indices at 2.
    TablesRecord t{nullptr, 1, {3}, {6}, {0.5f}, {-0.25f}, 0};
    // 18 entries are three groups of 6. For j = 5 the position is 2.25, so the lower index is 2,
    // the upper index 3 is clamped to 2, and the fraction is 0.25.
    const auto got = Tables(v, JobId::ResizeLinearTablesJob, t, 18);
    for (int32_t j = 0; j < 6; ++j) {
      const float x = std::max(0.0f, float(j) * 0.5f + -0.25f);
      EXPECT_EQ(got[j], std::min(int32_t(x), 2)) << j;
      EXPECT_EQ(got[6 + j], std::min(int32_t(x) + 1, 2)) << j;
      // The fraction is kept in the int32 table as the bits of a float, so it must be read back by
      // its bits and not converted.
      EXPECT_EQ(uint32_t(got[12 + j]), Bits(x - std::floor(x))) << j;
    }
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[6], 1);
    EXPECT_EQ(got[12], 0);
    EXPECT_EQ(got[5], 2);
    EXPECT_EQ(got[11], 2);
  }
}

// Nearest and linear gathers over 2 and 3 axes, through tables the table jobs built.
TEST_F(ResampleJobs, GathersThroughTheTables) {
  struct Case {
    int32_t axes, in[3], out[3];
    float scale[3], offset[3];
  };
  const Case cases[] = {{2, {5, 7}, {8, 11}, {0.6f, 0.62f}, {-0.2f, -0.19f}},
                        {3, {3, 4, 5}, {5, 6, 9}, {0.55f, 0.63f, 0.5f}, {-0.2f, -0.1f, -0.25f}}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Case& c : cases) {
    const int planes = 2;
    int32_t inPlane = 1, outPlane = 1;
    for (int a = 0; a < c.axes; ++a) inPlane *= c.in[a], outPlane *= c.out[a];
    std::vector<float> in(planes * inPlane);
    for (float& f : in) f = value(rng);
    const int32_t n = planes * outPlane;
    for (const VariantPair& v : Variants()) {
      TablesRecord t{nullptr, c.axes, {c.in[0], c.in[1], c.in[2]}, {c.out[0], c.out[1], c.out[2]},
                     {c.scale[0], c.scale[1], c.scale[2]}, {c.offset[0], c.offset[1], c.offset[2]}, 2};
      // For two axes the third output size is 0 from the initialiser, so the same sum gives the
      // right entry count in both cases.
      const auto nearest = Tables(v, JobId::ResizeNearestTablesJob, t, c.out[0] + c.out[1] + c.out[2]);
      const auto linear = Tables(v, JobId::ResizeLinearTablesJob, t, 3 * (c.out[0] + c.out[1] + c.out[2]));
      // References: per axis the source offset (nearest) or (index0, index1, fraction).
      std::vector<float> wantNearest(n), wantLinear(n);
      for (int32_t k = 0; k < n; ++k) {
        int32_t co[3], q = k;
        // Peels coordinates off from the innermost axis, leaving the plane number in q. With 8 by
        // 11 outputs, k = 100 gives column 1, row 1 and plane 1.
        for (int a = c.axes - 1; a >= 0; --a) co[a] = q % c.out[a], q /= c.out[a];
        const float* plane = in.data() + q * inPlane;
        int32_t sum = 0, base = 0;
        int32_t i0[3] = {}, i1[3] = {};
        float f[3] = {};
        for (int a = 0; a < c.axes; ++a) {
          // Each entry carries its stride, so the sum over the axes is the offset within the
          // plane. The nearest entries of an axis start at base, the linear ones at 3 * base.
          sum += nearest[base + co[a]];
          i0[a] = linear[3 * (base) + co[a]];
          i1[a] = linear[3 * base + c.out[a] + co[a]];
          f[a] = FloatFromBits(uint32_t(linear[3 * base + 2 * c.out[a] + co[a]]));
          base += c.out[a];
        }
        wantNearest[k] = plane[sum];
        const int X = c.axes - 1, Y = c.axes - 2;
        const float fx = f[X], w = 1.0f - fx;
        // Interpolates along the last axis within the row at rowOffset, the upper neighbour first.
        auto along = [&](int32_t rowOffset) { return plane[rowOffset + i1[X]] * fx + plane[rowOffset + i0[X]] * w; };
        if (c.axes == 2) {
          const float fy = f[Y];
          const float* T = plane + i0[Y];
          const float* B = plane + i1[Y];
          const float top = T[i1[X]] * fx + T[i0[X]] * w;
          // Equals top + (bottom - top) * fy, but top is subtracted between the two products of
          // the bottom row. The results are compared by bits, so this order has to be kept; the
          // three-axis branch uses the same form with front.
          wantLinear[k] = ((w * B[i0[X]] - top) + fx * B[i1[X]]) * fy + top;
        } else {
          const float fy = f[Y], vy = 1.0f - fy, fz = f[0];
          const float front = along(i0[0] + i1[Y]) * fy + along(i0[0] + i0[Y]) * vy;
          wantLinear[k] = ((along(i1[0] + i0[Y]) * vy - front) + along(i1[0] + i1[Y]) * fy) * fz + front;
        }
      }
      for (const Split& s : Splits()) {
        Guarded<float> outN(n), outL(n);
        GatherRecord g{in.data(), nearest.data(), outN.data(), c.axes, inPlane, {c.out[0], c.out[1], c.out[2]}};
        if (c.axes == 2) g.outShape[2] = 0x7fffffff;  // not read
        Run(v, JobId::ResizeNearestJob, &g, n, s);
        // Both gathers share the record layout and differ only in the tables and the output.
        GatherRecord l = g;
        l.tables = linear.data();
        l.output = outL.data();
        Run(v, JobId::ResizeLinearJob, &l, n, s);
        EXPECT_TRUE(outN.GuardsIntact() && outL.GuardsIntact());
        for (int32_t k = 0; k < n; ++k) {
          ASSERT_EQ(Bits(outN[k]), Bits(wantNearest[k])) << tensortest::Describe(v, s) << " nearest at " << k;
          ASSERT_EQ(Bits(outL[k]), Bits(wantLinear[k])) << tensortest::Describe(v, s) << " linear at " << k;
        }
      }
    }
  }
}

// Index k splits into outer, axis and inner positions from inner and outAxis, so the outer extent
// is not stored.
struct AxisRecord {
  const float* input;
  float* output;
  int32_t inner, unused, inAxis, outAxis;
  float scale, offset;
  // 0 takes the element at the position rounded up, 1 the one rounded down, and 2 interpolates
  // between neighbours. For 3 the test expects no writes.
  int32_t mode;
};

// Axis of 4 inside [3][axis][5]; u = o * scale + offset, not clamped below.
TEST_F(ResampleJobs, ResizeAxisModes) {
  const int32_t outer = 3, inAxis = 4, inner = 5, outAxis = 7;
  std::vector<float> in(outer * inAxis * inner);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 13) * 0.37f - 1.0f;
  for (int32_t mode : {0, 1, 2, 3}) {
    // The positions run from -0.4 to 3.2 on an axis of 4, so both ends leave the range and need
    // clamping.
    const float scale = 0.6f, offset = -0.4f;
    const int32_t n = outer * outAxis * inner;
    std::vector<float> want(n);
    for (int32_t k = 0; k < n; ++k) {
      const int32_t m = k / inner / outAxis, o = (k / inner) % outAxis, d = k % inner;
      const float u = float(o) * scale + offset;
      // Clamps the index and not the position. At u = -0.4 linear mode reads elements -1 and 0,
      // both clamped to 0, with the fraction still 0.6.
      auto at = [&](int32_t i) { return in[(m * inAxis + std::clamp(i, 0, inAxis - 1)) * inner + d]; };
      const float f = std::floor(u);
      if (mode == 2) want[k] = (at(Trunc(f) + 1) - at(Trunc(f))) * (u - f) + at(Trunc(f));
      else want[k] = at(Trunc(mode == 1 ? f : std::ceil(u)));
    }
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        Guarded<float> out(n);
        AxisRecord r{in.data(), out.data(), inner, 0, inAxis, outAxis, scale, offset, mode};
        Run(v, JobId::ResizeAxisJob, &r, n, s);
        EXPECT_TRUE(out.GuardsIntact());
        for (int32_t k = 0; k < n; ++k) {
          // The reference still fills want for mode 3, but it is not compared; each output word
          // must hold the guard pattern.
          if (mode == 3) {
            ASSERT_EQ(out.Word(k), tensortest::kGuardWord) << "mode 3 writes nothing";
          } else {
            ASSERT_EQ(Bits(out[k]), Bits(want[k])) << tensortest::Describe(v, s) << " mode " << mode << " at " << k;
          }
        }
      }
  }
  // u = 1.2: rounding up reads element 2, rounding down element 1.
  const float row[4] = {10, 11, 12, 13};
  for (const VariantPair& v : Variants())
    for (int32_t mode : {0, 1}) {
      float out = 0;
      AxisRecord r{row, &out, 1, 0, 4, 1, 1.0f, 1.2f, mode};
      RunOnce(v, JobId::ResizeAxisJob, &r, 1);
      EXPECT_EQ(out, mode == 0 ? 12.0f : 11.0f);
    }
}

TEST_F(ResampleJobs, UpsampleRepeatsWords) {
  const int32_t width = 5, rows = 3;
  std::vector<uint32_t> in(width * rows);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0x7FC00000u + uint32_t(i);  // NaN patterns move unchanged
  for (auto [fy, fx] : {std::pair{2, 2}, std::pair{3, 1}, std::pair{1, 4}, std::pair{2, 3}}) {
    const int32_t n = width * rows * fx * fy;
    std::vector<uint32_t> want(n);
    // The row is found by dividing by the output width and then by fy, the column by dividing the
    // remainder by fx. With width 5 and factors 2 by 3, output 37 is output row 2, column 7, and
    // so input row 1, column 2, element 7.
    for (int32_t i = 0; i < n; ++i) want[i] = in[(i / (width * fx)) / fy * width + (i % (width * fx)) / fx];
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        Guarded<uint32_t> out(n);
        struct { const void* in; void* out; int32_t unused, width, factorY, factorX; } r{in.data(), out.data(), 0, width, fy, fx};
        // The count is the number of input words, not of outputs: each index writes its whole
        // block of factorY by factorX copies.
        Run(v, JobId::UpsampleNearest2DJob, &r, width * rows, s);
        EXPECT_EQ(out.Values(), want) << tensortest::Describe(v, s) << ", factors " << fy << " x " << fx;
        EXPECT_TRUE(out.GuardsIntact());
      }
  }
}

// ---------------------------------------------------------------- grid sampling

struct Grid2DRecord {
  const float* input;
  const float* grid;
  float* output;
  // Padding 0 reads 0 outside the plane, 1 clamps to the border and 2 reflects. bilinear 0 picks
  // the nearest element.
  int32_t padding, unused, bilinear;
  uint8_t alignCorners, pad[3];
  // inPlane is the element count of one input plane, and outSpatialSize is the number of grid
  // points per batch, which all channels share.
  int32_t H, W, inPlane, unused2, channels, outSpatialSize;
};
static_assert(sizeof(Grid2DRecord) == 64);
struct Grid3DRecord {
  const float* input;
  const float* grid;
  float* output;
  int32_t padding, unused, bilinear;
  uint8_t alignCorners, pad[3];
  int32_t D, H, W, inPlane, unused2, channels, outSpatialSize;
};
// The offset is checked rather than the size, because the pointers' alignment pads the struct to
// 72 bytes after this last field.
static_assert(offsetof(Grid3DRecord, outSpatialSize) == 64);

float ReferenceUnnormalise(float g, int32_t padding, bool align, int32_t size) {
  if (padding == 1) {  // a NaN loses both comparisons and becomes 1
    g = g < 1.0f ? g : 1.0f;
    g = g > -1.0f ? g : -1.0f;
  }
  // Reflection has period 4 in u = g - 1, brought into [0, 4) by the two reductions. For g = 1.5,
  // u goes 0.5, 4.5, 0.5, and |0.5 - 2| - 1 is 0.5. For g = -3, u goes -4, 0, 4, 0 and gives 1.
  if (padding == 2) {
    auto reduce = [](float u) { return std::fabs(u) >= 4 ? float(double(u) - 4.0 * std::trunc(double(u) * 0.25)) : u; };
    float u = reduce(g - 1.0f);
    u = reduce(u + 4.0f);
    g = std::fabs(u - 2.0f) - 1.0f;
  }
  // For size 5, corner alignment sends -1 and 1 to 0 and 4, the centres of the end elements;
  // without it they go to -0.5 and 4.5.
  return align ? ((g + 1.0f) * 0.5f) * float(size - 1) : ((g + 1.0f) * 0.5f) * float(size) - 0.5f;
}

// Reference sampler over any axes count (x first); sizes x, y, z.
float ReferenceSample(const float* plane, const float* point, const int32_t* size, int axes, int32_t padding,
                      bool align, bool linear) {
  float x[3];
  for (int a = 0; a < axes; ++a) x[a] = ReferenceUnnormalise(point[a], padding, align, size[a]);
  // Whether the point is inside is decided on the raw indices, while the offset uses clamped ones,
  // so plane[off] is a valid read even for a far or NaN coordinate. With sizes 5 and 4, the index
  // (3, 2) gives 2 * 5 + 3 = 13.
  auto read = [&](const int32_t* idx) {
    bool inside = true;
    int64_t off = 0;
    for (int a = axes - 1; a >= 0; --a) {
      inside = inside && idx[a] >= 0 && idx[a] < size[a];
      off = off * size[a] + std::clamp(idx[a], 0, size[a] - 1);
    }
    return padding == 0 && !inside ? 0.0f : plane[off];
  };
  if (!linear) {
    int32_t idx[3];
    // nearbyint follows the current rounding mode, which by default sends ties to the even
    // neighbour.
    for (int a = 0; a < axes; ++a) idx[a] = Trunc(std::nearbyint(x[a]));
    return read(idx);
  }
  int32_t i0[3] = {};
  float f[3] = {};
  // A NaN coordinate becomes index INT32_MIN, to which a corner bit can be added without overflow,
  // and its NaN fraction makes the interpolated result NaN.
  for (int a = 0; a < axes; ++a) i0[a] = Trunc(std::floor(x[a])), f[a] = x[a] - std::floor(x[a]);
  // Bit a of the argument selects the upper neighbour on axis a, with x as bit 0: corner(2) is the
  // lower x and the upper y.
  auto corner = [&](int bits) {
    int32_t idx[3];
    for (int a = 0; a < axes; ++a) idx[a] = i0[a] + ((bits >> a) & 1);
    return read(idx);
  };
  if (axes == 2) {
    const float left = corner(2) * f[1] + corner(0) * (1 - f[1]);
    const float right = corner(3) * f[1] + (1 - f[1]) * corner(1);
    return right * f[0] + (1 - f[0]) * left;
  }
  // With three axes the interpolation goes along z first, then y, then x. With two it goes along y
  // and then x.
  auto z = [&](int xy) { return corner(xy | 4) * f[2] + corner(xy) * (1 - f[2]); };
  auto y = [&](int xx) { return z(xx | 2) * f[1] + z(xx) * (1 - f[1]); };
  return y(1) * f[0] + (1 - f[0]) * y(0);
}

TEST_F(ResampleJobs, GridSampleAgainstTheReference) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> coordinate(-3.5f, 3.5f), value(-2.0f, 2.0f);
  const int32_t N = 2, C = 3, P = 23;
  for (int axes : {2, 3}) {
    // Sizes are listed x first, the reverse of the record's D, H, W. The third is 1 for two axes
    // so that inPlane comes out as 20.
    const int32_t size[3] = {5, 4, axes == 3 ? 3 : 1};
    const int32_t inPlane = size[0] * size[1] * size[2];
    std::vector<float> in(N * C * inPlane), grid(N * P * axes);
    for (float& f : in) f = value(rng);
    for (float& g : grid) g = coordinate(rng);
    // This is the x of point 0, and the next line sets the x of point 1. Both belong to the first
    // batch.
    grid[0] = kNaN;
    grid[axes] = 1.0f;  // an exact edge
    const int32_t n = N * C * P;
    for (int32_t padding : {0, 1, 2})
      for (bool align : {false, true})
        for (int32_t bilinear : {0, 1}) {
          std::vector<float> want(n);
          for (int32_t k = 0; k < n; ++k) {
            // Outputs are ordered batch, channel, point. With 23 points and 3 channels, k = 100 is
            // point 8 of channel 1 in batch 1, which reads input plane 4 and grid point 31.
            const int32_t p = k % P, c = (k / P) % C, b = k / P / C;
            want[k] = ReferenceSample(in.data() + (c + C * b) * inPlane, grid.data() + (b * P + p) * axes, size, axes,
                                      padding, align, bilinear != 0);
          }
          for (const VariantPair& v : Variants())
            for (const Split& s : Splits()) {
              Guarded<float> out(n);
              if (axes == 2) {
                Grid2DRecord r{in.data(), grid.data(), out.data(), padding, 0, bilinear, uint8_t(align), {},
                               size[1], size[0], inPlane, 0, C, P};
                Run(v, JobId::GridSample2DJob, &r, n, s);
              } else {
                Grid3DRecord r{in.data(), grid.data(), out.data(), padding, 0, bilinear, uint8_t(align), {},
                               size[2], size[1], size[0], inPlane, 0, C, P};
                Run(v, JobId::GridSample3DJob, &r, n, s);
              }
              EXPECT_TRUE(out.GuardsIntact());
              for (int32_t k = 0; k < n; ++k)
                ASSERT_TRUE(tensortest::SameFloat(out[k], want[k]))
                    << tensortest::Describe(v, s) << ", " << axes << " axes, padding " << padding << ", align " << align
                    << ", bilinear " << bilinear << " at " << k << ": " << out[k] << " vs " << want[k];
            }
        }
  }
}

// Reflection folds 1.5 to 0.5 and -3 to 1; nearest rounds 2.5 to 2 (ties to even); without corner
// alignment -1 and 1 reach the outer edges, with it the centres of the end elements.
TEST_F(ResampleJobs, GridSampleNamedPoints) {
  const float row[5] = {10, 20, 30, 40, 50};
  struct Row {
    const char* name;
    float gx;
    int32_t padding, bilinear;
    bool align;
    float want;
  };
  // With zeros padding and x = 4 the upper neighbour lies outside, but its weight is 0, so the
  // last element comes back whole. With border padding at x = -0.5 both neighbours clamp to the
  // first element, which gives 10 instead of 5.
  const Row rows[] = {
      {"reflect 1.5 to 0.5", 1.5f, 2, 0, true, 40},   // 0.5 -> x = 3
      {"reflect -3 to 1", -3.0f, 2, 0, true, 50},     // 1 -> x = 4
      {"nearest 2.5 rounds to 2", 0.2f, 1, 0, false, 30},  // ((0.2 + 1) * 0.5) * 5 - 0.5 = 2.5
      {"aligned -1", -1.0f, 0, 1, true, 10},
      {"aligned 1", 1.0f, 0, 1, true, 50},
      {"edge -1 fades to half", -1.0f, 0, 1, false, 5},  // x = -0.5: half of the first element
      {"border -1", -1.0f, 1, 1, false, 10},
  };
  for (const VariantPair& v : Variants())
    for (const Row& r : rows) {
      // The plane is one row high, and y = 0 maps exactly to row 0 with or without corner
      // alignment, so only x affects the result.
      const float point[2] = {r.gx, 0.0f};
      float out = -1;
      Grid2DRecord rec{row, point, &out, r.padding, 0, r.bilinear, uint8_t(r.align), {}, 1, 5, 5, 0, 1, 1};
      RunOnce(v, JobId::GridSample2DJob, &rec, 1);
      EXPECT_EQ(out, r.want) << v.jobs->name << ", " << r.name;
    }
}

}  // namespace
