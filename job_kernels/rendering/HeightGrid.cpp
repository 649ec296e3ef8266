// A grid of height samples as mesh data: one vertex per sample (position, texture coordinate and
// a normal from the 3 x 3 neighbourhood, clamped at the border) and two triangles per cell whose
// mask bit is set. Each work index is one vertex and, when it starts a cell, that cell's indices.
#include "job_kernels/frame/Job.h"
#include "job_kernels/rendering/Geometry.h"

namespace flare::FLARE_VARIANT {
namespace {

template <typename T>
T Field(void* jobData, int offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(jobData) + offset);
}

}  // namespace

bool HeightGridMeshJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const float* heights = Field<const float*>(jobData, 0);
    const uint8_t* cellMask = Field<const uint8_t*>(jobData, 16);
    const int32_t W = Field<int32_t>(jobData, 32);
    const int32_t H = Field<int32_t>(jobData, 36);
    const float sx = Field<float>(jobData, 40), sy = Field<float>(jobData, 44), sz = Field<float>(jobData, 48);
    float* positions = Field<float*>(jobData, 56);
    float* uvs = Field<float*>(jobData, 72);
    float* normals = Field<float*>(jobData, 88);
    int32_t* indices = Field<int32_t*>(jobData, 104);
    auto h = [&](int32_t r, int32_t c) {
      r = r < 0 ? 0 : (r > H - 1 ? H - 1 : r);
      c = c < 0 ? 0 : (c > W - 1 ? W - 1 : c);
      return heights[static_cast<int64_t>(r) * W + c] * sy;
    };
    for (int32_t v = begin; v < end; ++v) {
      const int32_t c = v % W, r = v / W;
      float* p = positions + 3 * static_cast<int64_t>(v);
      p[0] = static_cast<float>(c) * sx;
      p[1] = h(r, c);
      p[2] = static_cast<float>(r) * sz;
      uvs[2 * static_cast<int64_t>(v)] = static_cast<float>(c) / static_cast<float>(W);
      uvs[2 * static_cast<int64_t>(v) + 1] = static_cast<float>(r) / static_cast<float>(H);
      const float gx = (h(r - 1, c + 1) + 2.0f * h(r, c + 1) + h(r + 1, c + 1)) -
                       (h(r - 1, c - 1) + 2.0f * h(r, c - 1) + h(r + 1, c - 1));
      const float gz = (h(r + 1, c - 1) + 2.0f * h(r + 1, c) + h(r + 1, c + 1)) -
                       (h(r - 1, c - 1) + 2.0f * h(r - 1, c) + h(r - 1, c + 1));
      const float x = -gx / sx, z = -gz / sz;
      const float inv = 1.0f / Sqrt(x * x + z * z + 64.0f);
      float* n = normals + 3 * static_cast<int64_t>(v);
      n[0] = x * inv;
      n[1] = 8.0f * inv;
      n[2] = z * inv;
      if (r < H - 1 && c < W - 1) {
        const int64_t k = static_cast<int64_t>(r) * (W - 1) + c;
        int32_t* out = indices + 6 * k;
        if (cellMask[k] & 1u) {
          const int32_t i = r * W + c;
          const int32_t tri[6] = {i, i + W + 1, i + 1, i, i + W, i + W + 1};
          for (int e = 0; e < 6; ++e) out[e] = tri[e];
        } else {
          for (int e = 0; e < 6; ++e) out[e] = 0;
        }
      }
    }
  });
}

}  // namespace flare::FLARE_VARIANT
