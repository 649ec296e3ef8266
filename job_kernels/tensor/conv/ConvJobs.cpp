// Convolution by im2col: a panel of input patches (64 patch rows x up to 120 output positions)
// times the weights through GemmKernel into an accumulator panel, then bias and the lower clamp.
// Also the scratch release job, col2im and the direct transposed convolution, which compute the
// same in both variants (rounded products and sums, in the loop order written).
#include "job_kernels/tensor/matmul/Gemm.h"

namespace flare::FLARE_VARIANT {
namespace {

// Input, weights and output are dense arrays: x and y hold channel planes of inSpatialSize and
// outSpatialSize floats, and w holds one row of inChannelsPerGroup * kernelSpatialSize weights per
// output channel. The asserts below pin the offsets, so a field may not be added or moved.
struct ConvJobData {
  const float* x;
  const float* w;
  const float* bias;
  float* y;
  uint8_t hasBias, padding[3];
  // How many job indices each batch-and-group pair takes; ConvItem divides the job index by it. It
  // has to cover every tile along the axis ConvItem splits, and surplus tiles return without work.
  int32_t tilesPerGroup;
  int32_t unused40;
  int32_t groups, inChannelsPerGroup, outChannelsPerGroup;
  int32_t spatialRank, inSpatialSize, kernelSpatialSize, outSpatialSize;
  int32_t inShape[3], kernelShape[3], outShape[3], strides[3], padsBegin[3], padsEnd[3], dilations[3];
  float minValue;
  uint64_t unused160;
  // The record's scratch words: not used, so that workers running one record never share panels.
  float* panelColumns;
  float* panelAccum;
};
static_assert(offsetof(ConvJobData, tilesPerGroup) == 36 && offsetof(ConvJobData, inShape) == 72 &&
              offsetof(ConvJobData, dilations) == 144 && offsetof(ConvJobData, minValue) == 156 &&
              offsetof(ConvJobData, panelColumns) == 168 && sizeof(ConvJobData) == 184);

constexpr int32_t kTileChannels = 64;    // output channels per tile, and patch rows per panel
constexpr int32_t kTilePositions = 120;  // output positions per tile
constexpr int32_t kPanelFloats = kTileChannels * kTilePositions;
// One patch panel followed by one accumulator panel, each 64 x 120 = 7680 floats, 61440 bytes
// together. Since 120 is itself a multiple of 8, the padded row width of a tile still fits.
constexpr int64_t kScratchBytes = 2 * kPanelFloats * 4;

// The geometry of one patch row (c, kz, ky, kx) over the output positions, for two or three axes
// (two axes: no depth terms).
struct Geometry {
  bool threeAxes;
  int32_t D, H, W, KH, KW, OH, OW;
  int32_t sd, sh, sw, dd, dh, dw, pd, ph, pw;

  explicit Geometry(const ConvJobData& d) : threeAxes(d.spatialRank >= 3) {
    // With two axes, axis 1 reads entry 0 and axis 2 reads entry 1, while axis 0 falls back to its
    // neutral value: 1 for extents, strides and dilations, 0 for padding.
    const int o = threeAxes ? 0 : -1;  // two axes: entries 0 and 1 are (height, width)
    auto at = [o](const int32_t (&v)[3], int axis, int32_t none) { return axis + o < 0 ? none : v[axis + o]; };
    D = at(d.inShape, 0, 1), H = at(d.inShape, 1, 1), W = at(d.inShape, 2, 1);
    KH = at(d.kernelShape, 1, 1), KW = at(d.kernelShape, 2, 1);
    OH = at(d.outShape, 1, 1), OW = at(d.outShape, 2, 1);
    sd = at(d.strides, 0, 1), sh = at(d.strides, 1, 1), sw = at(d.strides, 2, 1);
    dd = at(d.dilations, 0, 1), dh = at(d.dilations, 1, 1), dw = at(d.dilations, 2, 1);
    pd = at(d.padsBegin, 0, 0), ph = at(d.padsBegin, 1, 0), pw = at(d.padsBegin, 2, 0);
  }
};

// A negative coordinate becomes a large unsigned value, so one compare rejects both ends: -1 turns
// into 4294967295, which is not below the extent.
inline bool Inside(int32_t v, int32_t extent) { return static_cast<uint32_t>(v) < static_cast<uint32_t>(extent); }

// Rows k0 .. k0+kb-1 of the im2col matrix for positions pStart .. pStart+nb-1, row stride nb8, the
// padding columns [nb, nb8) zero. Out-of-range coordinates read 0; in-range runs along an output
// row are copied (unit stride) or gathered.
void PackPatches(const ConvJobData& d, const Geometry& g, const float* xg, float* panel, int32_t k0, int32_t kb,
                 int32_t pStart, int32_t nb, int32_t nb8) {
  const int32_t kss = d.kernelSpatialSize;
  const int64_t plane = int64_t(g.H) * g.W;
  for (int32_t row = 0; row < kb; ++row) {
    float* dst = panel + int64_t(row) * nb8;
    // A patch row number is c * kss + (kz * KH + ky) * KW + kx, the order in which a row of
    // weights is stored. With a 3 x 3 kernel (kss 9), row 14 gives c = 1 and remainder 5, hence kx
    // = 2 and ky = 1.
    const int32_t t = k0 + row;
    const int32_t c = t / kss;
    int32_t rem = t % kss;
    const int32_t kx = rem % g.KW;
    rem /= g.KW;
    const int32_t ky = rem % g.KH;
    // No modulus is needed for kz, because the remainder is already below kss; that is why
    // Geometry holds no kernel depth.
    const int32_t kz = g.threeAxes ? rem / g.KH : 0;
    const float* xc = xg + int64_t(c) * d.inSpatialSize;
    int32_t p = pStart;
    int32_t ox = p % g.OW;
    int32_t oyz = p / g.OW;
    int32_t j = 0;
    while (j < nb) {
      const int32_t oy = g.threeAxes ? oyz % g.OH : oyz;
      const int32_t oz = g.threeAxes ? oyz / g.OH : 0;
      // A run ends at the end of an output row or of the tile, so iy and iz are constant along it.
      // With OW = 50, pStart = 120 and nb = 120, the walk starts at ox = 20 and takes runs of 30,
      // 50 and 40.
      int32_t run = g.OW - ox;
      if (run > nb - j) run = nb - j;
      const int32_t iz = oz * g.sd + kz * g.dd - g.pd;
      const int32_t iy = oy * g.sh + ky * g.dh - g.ph;
      float* out = dst + j;
      // A depth or height outside the input puts the whole run in the padding, and src must not be
      // formed from such coordinates.
      if (!(g.threeAxes ? Inside(iz, g.D) : true) || !Inside(iy, g.H)) {
        for (int32_t e = 0; e < run; ++e) out[e] = 0.0f;
      } else {
        const float* src = xc + (g.threeAxes ? iz * plane : 0) + int64_t(iy) * g.W;
        // The input column for the run's first position; it may be negative. The three loops below
        // share e and cover left padding, input and right padding in turn, which relies on a
        // positive stride. For W = 5, stride 2, pad 1, dilation 1 and three output columns, kx = 0
        // visits -1, 1, 3 (the first is zero) and kx = 2 visits 1, 3, 5 (the last is zero).
        const int32_t base = ox * g.sw + kx * g.dw - g.pw;
        int32_t e = 0;
        for (; e < run && base + e * g.sw < 0; ++e) out[e] = 0.0f;
        if (g.sw == 1) {
          for (; e < run && base + e < g.W; ++e) out[e] = src[base + e];
        } else {
          for (; e < run && base + e * g.sw < g.W; ++e) out[e] = src[base + e * g.sw];
        }
        for (; e < run; ++e) out[e] = 0.0f;
      }
      j += run;
      // If the run stopped at the tile's end instead of a row's end, the loop is over and these
      // values are not used.
      ox = 0;
      ++oyz;
    }
    // GemmKernel is given nb8 columns, so these would otherwise hold leftovers of an earlier
    // panel. Their results land in accumulator columns that ConvTile does not copy out.
    for (int32_t e = nb; e < nb8; ++e) dst[e] = 0.0f;
  }
}

// Computes up to 64 output channels from kStart at up to 120 positions from pStart. The sum over
// the kdim patch rows is taken in slices of at most 64 rows, each packed into the same panel, so a
// slice must be multiplied before the next one is packed. The output is written only after the
// last slice, as the clamp must see the complete sum.
void ConvTile(const ConvJobData& d, const Geometry& g, float* scratch, const float* xg, const float* wg,
              const float* biasG, float* yg, int32_t kStart, int32_t pStart) {
  const int32_t kdim = d.inChannelsPerGroup * d.kernelSpatialSize;
  // The last tile may be short: with 100 output channels, kStart = 64 leaves mb = 36.
  const int32_t mb = d.outChannelsPerGroup - kStart < kTileChannels ? d.outChannelsPerGroup - kStart : kTileChannels;
  const int32_t nb = d.outSpatialSize - pStart < kTilePositions ? d.outSpatialSize - pStart : kTilePositions;
  const int32_t nb8 = gemm::RoundUp8(nb);
  float* panel = scratch;
  float* accum = scratch + kPanelFloats;
  for (int32_t k0 = 0; k0 < kdim; k0 += kTileChannels) {
    const int32_t kb = kdim - k0 < kTileChannels ? kdim - k0 : kTileChannels;
    PackPatches(d, g, xg, panel, k0, kb, pStart, nb, nb8);
    // The weights start at row kStart and column k0 with stride kdim, matching the patch rows just
    // packed. The last argument is false only for the first slice, when accum still holds whatever
    // the previous tile left there.
    gemm::GemmKernel(wg + int64_t(kStart) * kdim + k0, kdim, panel, nb8, accum, nb8, mb, nb8, kb, k0 > 0);
  }
  // The bias is one rounded add after the whole sum; a NaN sum clamps to minValue.
  const float minValue = d.minValue;
  for (int32_t i = 0; i < mb; ++i) {
    const float* s = accum + int64_t(i) * nb8;
    float* out = yg + int64_t(kStart + i) * d.outSpatialSize + pStart;
    const bool bias = (d.hasBias & 1) != 0;
    const float b = bias ? biasG[kStart + i] : 0.0f;
    for (int32_t j = 0; j < nb; ++j) {
      const float v = bias ? s[j] + b : s[j];
      out[j] = v > minValue ? v : minValue;
    }
  }
}

// One job index is one tile of one group of one batch entry. With tilesPerGroup = 3 and groups =
// 2, index 10 gives ng = 3 and tile = 1, so gi = 1 in batch entry 1. Input and output are
// addressed by ng, weights and bias by gi, since batch entries share them. Different indices write
// disjoint parts of y.
void ConvItem(const ConvJobData& d, const Geometry& g, gemm::CallScratch& scratch, int32_t v) {
  const int32_t ng = v / d.tilesPerGroup;
  const int32_t tile = v % d.tilesPerGroup;
  const int32_t gi = ng % d.groups;
  const int32_t kdim = d.inChannelsPerGroup * d.kernelSpatialSize;
  const float* xg = d.x + int64_t(ng) * d.inChannelsPerGroup * d.inSpatialSize;
  const float* wg = d.w + int64_t(gi) * d.outChannelsPerGroup * kdim;
  float* yg = d.y + int64_t(ng) * d.outChannelsPerGroup * d.outSpatialSize;
  const float* biasG = d.bias + int64_t(gi) * d.outChannelsPerGroup;
  float* block = scratch.Get(kScratchBytes);
  // The tiles split the positions when there are more of them than channels, and the channels
  // otherwise; the other axis is looped over here. For 32 channels and 1000 positions, tiles 0 to
  // 8 have work, the last starting at 960 with 40 positions, and tile 9 would start at 1080 and
  // return. tilesPerGroup has to be computed by the same rule.
  if (d.outChannelsPerGroup < d.outSpatialSize) {
    const int32_t pStart = tile * kTilePositions;
    if (pStart >= d.outSpatialSize) return;
    for (int32_t kStart = 0; kStart < d.outChannelsPerGroup; kStart += kTileChannels)
      ConvTile(d, g, block, xg, wg, biasG, yg, kStart, pStart);
  } else {
    const int32_t kStart = tile * kTileChannels;
    if (kStart >= d.outChannelsPerGroup) return;
    for (int32_t pStart = 0; pStart < d.outSpatialSize; pStart += kTilePositions)
      ConvTile(d, g, block, xg, wg, biasG, yg, kStart, pStart);
  }
}

struct FreeBuffersJobData {
  void* block0;
  void* block1;
  int32_t allocator;
};
static_assert(offsetof(FreeBuffersJobData, allocator) == 16);

// Each channel owns columnRows * columnCols values, stored with the kernel axes outermost and the
// column positions innermost. columnPlane must equal colShape[1] * colShape[2], because it is the
// distance skipped for a depth outside the image.
struct Col2ImJobData {
  const float* columns;
  uint64_t unused8;
  const float* bias;
  float* y;
  uint8_t hasBias, padding[3];
  int32_t yOffset;
  int32_t unused40;
  int32_t columnRows, columnCols, imageSize;
  int32_t unused56;
  int32_t imagePlane, columnPlane;
  int32_t colShape[3], kernelShape[3], imageShape[3], strides[3], pads[3], dilations[3];
};
static_assert(offsetof(Col2ImJobData, columnRows) == 44 && offsetof(Col2ImJobData, colShape) == 68 &&
              offsetof(Col2ImJobData, dilations) == 128 && sizeof(Col2ImJobData) == 144);

// inPlane must equal inShape[1] * inShape[2], as it replaces the two inner input loops when a
// depth is skipped; outPlane is the step between depth slices of the output.
struct ConvTransposeJobData {
  const float* x;
  const float* w;
  const float* bias;
  float* y;
  uint8_t hasBias, padding[3];
  int32_t yOffset, xOffset, xPlaneStride, weightsPerChannel, outSize;
  int32_t unused56;
  int32_t channelsPerPlane, outPlane, inPlane;
  int32_t inShape[3], kernelShape[3], outShape[3], strides[3], pads[3], dilations[3];
};
static_assert(offsetof(ConvTransposeJobData, outSize) == 52 && offsetof(ConvTransposeJobData, inShape) == 72 &&
              offsetof(ConvTransposeJobData, dilations) == 132 && sizeof(ConvTransposeJobData) == 144);

// Writes the starting value of every output element. It has to run before the scatter loops, which
// only add to what is there.
inline void FillChannel(float* out, int32_t count, bool hasBias, const float* bias, int32_t channel) {
  const float v = hasBias ? bias[channel] : 0.0f;
  for (int32_t e = 0; e < count; ++e) out[e] = v;
}

}  // namespace

bool ConvJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  // Declared outside the range callback, so all ranges this call processes use one scratch object,
  // while concurrent calls each have their own.
  gemm::CallScratch scratch;
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const ConvJobData& d = *static_cast<const ConvJobData*>(jobData);
    const Geometry g(d);
    for (int32_t v = begin; v < end; ++v) ConvItem(d, g, scratch, v);
  });
}

// Ignores the ranges: every call frees both blocks, and the record keeps its pointers, so it is to
// run once per record.
bool FreeBuffersJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const FreeBuffersJobData& d = *static_cast<const FreeBuffersJobData*>(jobData);
  if (d.block0 != nullptr) Free(d.block0, d.allocator);
  if (d.block1 != nullptr) Free(d.block1, d.allocator);
  return false;
}

// Adds each column value back to the image element its patch position came from; where patches
// overlap, the values sum up. Each index fills only its own imageSize floats of y, so indices can
// run in parallel.
bool Col2ImJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const Col2ImJobData& d = *static_cast<const Col2ImJobData*>(jobData);
    const int32_t KD = d.kernelShape[0], KH = d.kernelShape[1], KW = d.kernelShape[2];
    const int32_t OD = d.colShape[0], OH = d.colShape[1], OW = d.colShape[2];
    const int32_t D = d.imageShape[0], H = d.imageShape[1], W = d.imageShape[2];
    for (int32_t i = begin; i < end; ++i) {
      float* out = d.y + d.yOffset + int64_t(i) * d.imageSize;
      FillChannel(out, d.imageSize, (d.hasBias & 1) != 0, d.bias, i);
      // Tested after the fill, so a channel without columns still comes out as its bias or zero.
      if (KD <= 0 || KH <= 0 || KW <= 0 || OD <= 0 || OH <= 0 || OW <= 0) continue;
      const float* v = d.columns + int64_t(i) * d.columnRows * d.columnCols;
      for (int32_t kz = 0; kz < KD; ++kz)
        for (int32_t ky = 0; ky < KH; ++ky)
          for (int32_t kx = 0; kx < KW; ++kx)
            for (int32_t oz = 0; oz < OD; ++oz) {
              // The same coordinate formula as in PackPatches, used here to write. With stride 2,
              // dilation 1 and pad 1, oz = 0 and kz = 0 give -1, which is dropped, and oz = 2 and
              // kz = 1 give 4.
              const int32_t z = oz * d.strides[0] + kz * d.dilations[0] - d.pads[0];
              if (!Inside(z, D)) {
                v += d.columnPlane;
                continue;
              }
              for (int32_t oy = 0; oy < OH; ++oy) {
                const int32_t y = oy * d.strides[1] + ky * d.dilations[1] - d.pads[1];
                if (!Inside(y, H)) {
                  v += OW;
                  continue;
                }
                float* row = out + int64_t(z) * d.imagePlane + int64_t(y) * W;
                // v advances even when x falls outside the image, as with the skips above;
                // otherwise every later value would land on the wrong element.
                for (int32_t ox = 0; ox < OW; ++ox, ++v) {
                  const int32_t x = ox * d.strides[2] + kx * d.dilations[2] - d.pads[2];
                  if (Inside(x, W)) row[x] = row[x] + *v;
                }
              }
            }
    }
  });
}

// Scatters each input value, times each weight, into the output. Output index i reads a single
// input plane and its own kernel, so nothing is summed across input planes.
bool ConvTransposeJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [jobData](int32_t begin, int32_t end) {
    const ConvTransposeJobData& d = *static_cast<const ConvTransposeJobData*>(jobData);
    const int32_t KD = d.kernelShape[0], KH = d.kernelShape[1], KW = d.kernelShape[2];
    const int32_t Din = d.inShape[0], Hin = d.inShape[1], Win = d.inShape[2];
    const int32_t Dout = d.outShape[0], Hout = d.outShape[1], Wout = d.outShape[2];
    for (int32_t i = begin; i < end; ++i) {
      // Consecutive outputs share an input plane: with channelsPerPlane = 4, i = 6 reads plane 1.
      const int32_t plane = i / d.channelsPerPlane;
      const float* in = d.x + d.xOffset + int64_t(plane) * d.xPlaneStride;
      const float* kernel = d.w + int64_t(i) * d.weightsPerChannel;
      float* out = d.y + d.yOffset + int64_t(i) * d.outSize;
      FillChannel(out, d.outSize, (d.hasBias & 1) != 0, d.bias, i);
      for (int32_t kz = 0; kz < KD; ++kz)
        for (int32_t ky = 0; ky < KH; ++ky)
          for (int32_t kx = 0; kx < KW; ++kx) {
            // Taken once per kernel element, before any skip, so the weights stay in step with kz,
            // ky and kx. The input pointer starts over for each weight.
            const float wv = *kernel++;
            const float* v = in;
            for (int32_t iz = 0; iz < Din; ++iz) {
              const int32_t z = iz * d.strides[0] + kz * d.dilations[0] - d.pads[0];
              if (!Inside(z, Dout)) {
                v += d.inPlane;
                continue;
              }
              for (int32_t iy = 0; iy < Hin; ++iy) {
                const int32_t y = iy * d.strides[1] + ky * d.dilations[1] - d.pads[1];
                if (!Inside(y, Hout)) {
                  v += Win;
                  continue;
                }
                float* row = out + int64_t(z) * d.outPlane + int64_t(y) * Wout;
                for (int32_t ix = 0; ix < Win; ++ix, ++v) {
                  const int32_t x = ix * d.strides[2] + kx * d.dilations[2] - d.pads[2];
                  // The sum's rounding depends on the order of the additions, so reordering these
                  // loops can change the result's last bits.
                  if (Inside(x, Wout)) row[x] = wv * *v + row[x];
                }
              }
            }
          }
    }
  });
}

}  // namespace flare::FLARE_VARIANT
