// Per-instance data for the GPU buffers: the instances whose transform must go up, appended to the
// upload list with their packed matrices, world bounds and (on request) bounding spheres, while the
// transform-update and mirrored-transform bits follow; and fixed-width parameter rows copied into a
// component's part of an upload buffer.
//
// A range is taken in blocks of at most 64 items from its start, each with its own selection mask
// and its own reservation of output slots, so no item shifts past bit 63 of a mask whatever ranges
// the player hands out.
#include <xmmintrin.h>

#include "job_kernels/rendering/Bits.h"
#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/Geometry.h"

namespace flare::FLARE_VARIANT {
namespace {

struct UploadJob {
  bool uploadAll, writeSpheres;
  const uint32_t* handles;
  const float* matrices;
  const float* secondMatrices;
  int32_t* counter;
  const int32_t* sharedHandleToSlot;
  const float* localBounds;
  const uint8_t* sharedFlags;
  const int32_t* handleToDense;
  const int32_t* denseToSharedHandle;
  uint64_t* mirroredBits;
  float* worldBounds;
  uint64_t* updateBits;
  uint32_t* outHandles;
  float* outMatrices;
  float* outSpheres;
};

UploadJob ReadUploadJob(const void* d) {
  UploadJob j;
  j.uploadAll = ReadField<uint8_t>(d, 0) != 0;
  j.writeSpheres = ReadField<uint8_t>(d, 1) != 0;
  j.handles = ReadField<const uint32_t*>(d, 8);
  j.matrices = ReadField<const float*>(d, 24);
  j.secondMatrices = ReadField<const float*>(d, 40);
  j.counter = ReadField<int32_t*>(d, 56);
  j.sharedHandleToSlot = ListItems(ReadField<GrowableList*>(d, 80));
  j.localBounds = ReadField<const float*>(d, 152);
  j.sharedFlags = ReadField<const uint8_t*>(d, 168);
  j.handleToDense = ListItems(ReadField<GrowableList*>(d, 264));
  j.denseToSharedHandle = ReadField<const int32_t*>(d, 288);
  j.mirroredBits = ReadField<uint64_t*>(d, 312);
  j.worldBounds = ReadField<float*>(d, 336);
  j.updateBits = ReadField<uint64_t*>(d, 376);
  j.outHandles = ReadField<uint32_t*>(d, 488);
  j.outMatrices = ReadField<float*>(d, 504);
  j.outSpheres = ReadField<float*>(d, 520);
  return j;
}

constexpr uint32_t kNoInstance = 0xFFFFFFFFu;
constexpr uint8_t kSharedNoUpdateBit = 2;  // first shared flag byte: the update bit is cleared

// The 12 floats of the top three rows, column by column.
void PackMatrix(const float* m, float* out) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r) out[3 * c + r] = m[4 * c + r];
}

// The world box of a local box under m: centre t + (cz c2 + (cy c1 + cx c0)) and extents
// (|ex c0| + |ey c1|) + |ez c2|, lane by lane (lane 3 unused).
void WorldBox(const float* m, const float* local, float centre[4], float extents[4]) {
  const __m128 c0 = _mm_loadu_ps(m), c1 = _mm_loadu_ps(m + 4), c2 = _mm_loadu_ps(m + 8), t = _mm_loadu_ps(m + 12);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 x = _mm_mul_ps(_mm_set1_ps(local[0]), c0);
  const __m128 y = _mm_mul_ps(_mm_set1_ps(local[1]), c1);
  const __m128 z = _mm_mul_ps(_mm_set1_ps(local[2]), c2);
  _mm_storeu_ps(centre, _mm_add_ps(t, _mm_add_ps(z, _mm_add_ps(y, x))));
  const __m128 ex = _mm_andnot_ps(sign, _mm_mul_ps(_mm_set1_ps(local[3]), c0));
  const __m128 ey = _mm_andnot_ps(sign, _mm_mul_ps(_mm_set1_ps(local[4]), c1));
  const __m128 ez = _mm_andnot_ps(sign, _mm_mul_ps(_mm_set1_ps(local[5]), c2));
  _mm_storeu_ps(extents, _mm_add_ps(_mm_add_ps(ex, ey), ez));
}

struct Item {
  uint32_t handle;
  int32_t dense, slot;  // dense index, shared slot
};

Item ItemOf(const UploadJob& j, uint32_t handle) {
  const int32_t dense = j.handleToDense[handle];
  return {handle, dense, j.sharedHandleToSlot[j.denseToSharedHandle[dense]]};
}

bool SharedNoUpdate(const UploadJob& j, const Item& it) {
  return (j.sharedFlags[2 * static_cast<int64_t>(it.slot)] & kSharedNoUpdateBit) != 0;
}

void UploadItem(const UploadJob& j, int32_t item, int32_t out) {
  const Item it = ItemOf(j, j.handles[item]);
  SetBit64(j.updateBits, it.dense, !SharedNoUpdate(j, it));
  j.outHandles[out] = it.handle;

  const float* m = j.matrices + 16 * static_cast<int64_t>(item);
  float centre[4], extents[4];
  WorldBox(m, j.localBounds + 6 * static_cast<int64_t>(it.slot), centre, extents);
  float* world = j.worldBounds + 6 * static_cast<int64_t>(it.dense);
  for (int a = 0; a < 3; ++a) world[a] = centre[a], world[3 + a] = extents[a];

  if (j.uploadAll) {
    float* packed = j.outMatrices + 24 * static_cast<int64_t>(out);
    PackMatrix(m, packed);
    PackMatrix(j.secondMatrices + 16 * static_cast<int64_t>(item), packed + 12);
  } else {
    PackMatrix(m, j.outMatrices + 12 * static_cast<int64_t>(out));
    SetBit64(j.mirroredBits, it.dense, Determinant3(m) < 0.0f);
  }

  if (j.writeSpheres) {
    float d[3];
    for (int a = 0; a < 3; ++a) d[a] = (centre[a] - extents[a]) - (extents[a] + centre[a]);
    float* sphere = j.outSpheres + 4 * static_cast<int64_t>(out);
    for (int a = 0; a < 3; ++a) sphere[a] = centre[a];
    sphere[3] = 0.5f * Sqrt(d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]));
  }
}

void UploadBlock(const UploadJob& j, int32_t first, int32_t length) {
  uint64_t mask = 0;
  for (int32_t k = 0; k < length; ++k) {
    const uint32_t h = j.handles[first + k];
    if (h == kNoInstance) continue;
    bool take = j.uploadAll;
    if (!take) {
      const Item it = ItemOf(j, h);
      take = !SharedNoUpdate(j, it) && !TestBit64(j.updateBits, it.dense);
    }
    if (take) mask |= uint64_t{1} << k;
  }
  if (mask == 0) return;
  int32_t out = FetchAdd(j.counter, PopCount(mask));
  ForEachSetBit(mask, [&](int32_t k) { UploadItem(j, first + k, out++); });
}

}  // namespace

bool InstanceTransformUploadJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const UploadJob j = ReadUploadJob(jobData);
    ForEachBlock(begin, end, [&](int32_t first, int32_t length) { UploadBlock(j, first, length); });
  });
}

bool UploadInstanceParamsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const bool gather = ReadField<uint8_t>(jobData, 0) != 0;
    const int32_t component = ReadField<int32_t>(jobData, 4);
    const int64_t rowWords = ReadField<int32_t>(jobData, 8);
    const int64_t dstStride = ReadField<int32_t>(jobData, 12);
    const int32_t* componentOffsets = ReadField<const int32_t*>(jobData, 16);
    const int32_t* sourceRow = ReadField<const int32_t*>(jobData, 32);
    const uint32_t* source = ReadField<const uint32_t*>(jobData, 48);
    uint32_t* destination = ReadField<uint32_t*>(jobData, 64) + componentOffsets[component];
    for (int32_t k = begin; k < end; ++k) {
      const int64_t row = gather ? sourceRow[k] : k;
      CopyBytes(destination + k * dstStride, source + row * rowWords, static_cast<uint64_t>(rowWords) * 4);
    }
  });
}

}  // namespace flare::FLARE_VARIANT
