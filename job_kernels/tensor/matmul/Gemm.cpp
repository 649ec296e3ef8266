// GemmKernel and the packing routines. Register tiles: x64_sse2 2x16 (8 four-lane accumulators,
// tails of 8 columns and 1 row); avx2 4x24 with fused multiply-add (12 eight-lane accumulators,
// tails of 16 and 8 columns and of 3, 2 and 1 rows). When more than one row tile shares a column
// strip, the strip of B is first copied into a contiguous stack buffer, a depth chunk at a time,
// so that the inner loop streams it from the first-level cache whatever B's row stride. A single
// row (a matrix-vector product) streams B along its rows instead.
#include "job_kernels/tensor/matmul/Gemm.h"

#include <immintrin.h>

namespace flare::FLARE_VARIANT {
namespace gemm {
namespace {

#if FLARE_VARIANT_WIDE
using Vec = __m256;
constexpr int kLanes = 8;
constexpr int kTileRows = 4;
constexpr int kTileVectors = 3;
inline Vec Load(const float* p) { return _mm256_loadu_ps(p); }
inline void Store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
inline Vec Zero() { return _mm256_setzero_ps(); }
inline Vec Splat(const float* p) { return _mm256_broadcast_ss(p); }
inline Vec MulAdd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
#else
using Vec = __m128;
constexpr int kLanes = 4;
constexpr int kTileRows = 2;
constexpr int kTileVectors = 4;
inline Vec Load(const float* p) { return _mm_loadu_ps(p); }
inline void Store(float* p, Vec v) { _mm_storeu_ps(p, v); }
inline Vec Zero() { return _mm_setzero_ps(); }
inline Vec Splat(const float* p) { return _mm_set1_ps(*p); }
inline Vec MulAdd(Vec a, Vec b, Vec c) { return _mm_add_ps(c, _mm_mul_ps(a, b)); }
#endif

constexpr int kStripColumns = kTileVectors * kLanes;
// Depth of one packed strip: 128 rows of 24 floats (avx2) stay well inside the first-level cache
// next to the A rows they meet.
constexpr int kDepthChunk = 128;

template <int R, int V>
inline void Tile(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc, int32_t depth,
                 bool accumulate) {
  Vec acc[R][V];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[r][v] = accumulate ? Load(c + r * ldc + v * kLanes) : Zero();
  }
  for (int32_t t = 0; t < depth; ++t) {
    Vec bv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) bv[v] = Load(b + v * kLanes);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const Vec av = Splat(a + r * lda + t);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r][v] = MulAdd(av, bv[v], acc[r][v]);
    }
    b += ldb;
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) Store(c + r * ldc + v * kLanes, acc[r][v]);
  }
}

// All rows of one column strip of V vectors: full row tiles, then the tails.
template <int V>
inline void Strip(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc, int32_t rows,
                  int32_t depth, bool accumulate) {
  int32_t r = 0;
  for (; rows - r >= kTileRows; r += kTileRows) {
    // The next tile's C rows are on their way while this one computes.
    for (int i = kTileRows; i < 2 * kTileRows && r + i < rows; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(c + (r + i) * ldc), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(c + (r + i) * ldc + V * kLanes - 1), _MM_HINT_T0);
    }
    Tile<kTileRows, V>(a + r * lda, lda, b, ldb, c + r * ldc, ldc, depth, accumulate);
  }
  const int32_t left = rows - r;
#if FLARE_VARIANT_WIDE
  if (left == 3) Tile<3, V>(a + r * lda, lda, b, ldb, c + r * ldc, ldc, depth, accumulate);
  else if (left == 2) Tile<2, V>(a + r * lda, lda, b, ldb, c + r * ldc, ldc, depth, accumulate);
  else if (left == 1) Tile<1, V>(a + r * lda, lda, b, ldb, c + r * ldc, ldc, depth, accumulate);
#else
  if (left == 1) Tile<1, V>(a + r * lda, lda, b, ldb, c + r * ldc, ldc, depth, accumulate);
#endif
}

inline void CopyStrip(const float* b, int64_t ldb, float* dst, int32_t width, int32_t depth) {
  for (int32_t t = 0; t < depth; ++t, b += ldb, dst += width) {
    for (int32_t j = 0; j < width; j += kLanes) Store(dst + j, Load(b + j));
  }
}

// A single row: B streamed row by row along its length, the partial sums kept in the C row (which
// stays in the first-level cache), one multiply-add per element and depth step in ascending order.
void SingleRow(const float* a, const float* b, int32_t ldb, float* c, int32_t cols, int32_t depth, bool accumulate) {
  const int32_t width = cols & ~7;  // as for several rows, a remainder below 8 columns is left
  for (int32_t t = 0; t < depth; ++t, b += ldb) {
    const Vec av = Splat(a + t);
    if (t == 0 && !accumulate) {
      for (int32_t j = 0; j < width; j += kLanes) Store(c + j, MulAdd(av, Load(b + j), Zero()));
    } else {
      for (int32_t j = 0; j < width; j += kLanes) Store(c + j, MulAdd(av, Load(b + j), Load(c + j)));
    }
  }
}

}  // namespace

void GemmKernel(const float* a, int32_t lda, const float* b, int32_t ldb, float* c, int32_t ldc, int32_t rows,
                int32_t cols, int32_t depth, bool accumulate) {
  if (rows == 1) return SingleRow(a, b, ldb, c, cols, depth, accumulate);
  float strip[kDepthChunk * kStripColumns];
  const bool pack = rows > kTileRows;
  for (int32_t d0 = 0; d0 < depth; d0 += kDepthChunk) {
    const int32_t dc = depth - d0 < kDepthChunk ? depth - d0 : kDepthChunk;
    const bool seeded = accumulate || d0 > 0;
    const float* ad = a + d0;
    for (int32_t j0 = 0; j0 + 8 <= cols;) {
      const int32_t left = cols - j0;
      const int32_t width = left >= kStripColumns ? kStripColumns : (left >= 16 ? 16 : 8);
      const float* bs = b + static_cast<int64_t>(d0) * ldb + j0;
      int64_t bStride = ldb;
      if (pack) {
        CopyStrip(bs, ldb, strip, width, dc);
        bs = strip;
        bStride = width;
      }
      float* cs = c + j0;
#if FLARE_VARIANT_WIDE
      if (width == 24) Strip<3>(ad, lda, bs, bStride, cs, ldc, rows, dc, seeded);
      else if (width == 16) Strip<2>(ad, lda, bs, bStride, cs, ldc, rows, dc, seeded);
      else Strip<1>(ad, lda, bs, bStride, cs, ldc, rows, dc, seeded);
#else
      if (width == 16) Strip<4>(ad, lda, bs, bStride, cs, ldc, rows, dc, seeded);
      else Strip<2>(ad, lda, bs, bStride, cs, ldc, rows, dc, seeded);
#endif
      j0 += width;
    }
  }
}

void PackRows(int32_t rows, int32_t count, const float* src, int32_t srcStride, float* dst, int32_t dstStride,
              bool zeroTail) {
  const int32_t padded = RoundUp8(count);
  for (int32_t r = 0; r < rows; ++r, src += srcStride, dst += dstStride) {
    CopyBytes(dst, src, static_cast<uint64_t>(count) * sizeof(float));
    if (zeroTail) {
      for (int32_t j = count; j < padded; ++j) dst[j] = 0.0f;
    }
  }
}

void PackTransposed(int32_t rows, int32_t count, const float* src, int32_t srcStride, float* dst, int32_t dstStride,
                    bool zeroTail) {
  const int32_t padded = RoundUp8(count);
  if (zeroTail) {
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t j = count; j < padded; ++j) dst[static_cast<int64_t>(r) * dstStride + j] = 0.0f;
    }
  }
  // Four destination rows at a time by 4x4 register transposes, then one at a time.
  int32_t r = 0;
  if (count >= 4) {
    for (; rows - r >= 4; r += 4) {
      float* d = dst + static_cast<int64_t>(r) * dstStride;
      int32_t j = 0;
      for (; count - j >= 4; j += 4) {
        const float* s = src + r + static_cast<int64_t>(j) * srcStride;
        __m128 v0 = _mm_loadu_ps(s), v1 = _mm_loadu_ps(s + srcStride);
        __m128 v2 = _mm_loadu_ps(s + 2 * static_cast<int64_t>(srcStride)), v3 = _mm_loadu_ps(s + 3 * static_cast<int64_t>(srcStride));
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        _mm_storeu_ps(d + j, v0);
        _mm_storeu_ps(d + dstStride + j, v1);
        _mm_storeu_ps(d + 2 * static_cast<int64_t>(dstStride) + j, v2);
        _mm_storeu_ps(d + 3 * static_cast<int64_t>(dstStride) + j, v3);
      }
      for (; j < count; ++j) {
        for (int q = 0; q < 4; ++q) d[q * static_cast<int64_t>(dstStride) + j] = src[r + q + static_cast<int64_t>(j) * srcStride];
      }
    }
  }
  for (; r < rows; ++r) {
    float* d = dst + static_cast<int64_t>(r) * dstStride;
    for (int32_t j = 0; j < count; ++j) d[j] = src[r + static_cast<int64_t>(j) * srcStride];
  }
}

}  // namespace gemm
}  // namespace flare::FLARE_VARIANT
