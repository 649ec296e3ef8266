// Level-of-detail state of instanced renderers: a LOD group's tables and culling record when it is
// added or changed, the distance part when its transform or size changes, the per-instance
// cross-fade bytes advanced once a frame, and the engine's light-probe interpolation in batches
// of eight instances. Updates and instances are disjoint per work index; the one shared word is
// the cross-fade renderer total.
#include <xmmintrin.h>

#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/DebugCheck.h"

namespace flare::FLARE_VARIANT {
namespace {


struct LodGroupRecord {
  uint8_t valid;
  uint8_t unused[3];
  int32_t lodCount;
  int32_t crossFadeRendererCount;
  float transitionHeight[kMostLevels];
  float transitionWidth[kMostLevels];
};
static_assert(sizeof(LodGroupRecord) == 76 && offsetof(LodGroupRecord, transitionWidth) == 44);

// The tables hold eight levels: a larger count is stored as given but only eight are walked, so
// that it cannot run into the neighbouring fields.
int32_t LevelsToWalk(int32_t lodCount) { return lodCount < kMostLevels ? lodCount : kMostLevels; }

// The distance over which level k fades out: size / h_k - size / ((h_prev - h_k) * w_k + h_k),
// at least 0 (a NaN gives 0).
float FadeWidth(float size, float height, float previousHeight, float width) {
  const float v = size / height - size / ((previousHeight - height) * width + height);
  return v > 0.0f ? v : 0.0f;
}

float SquaredLevelEnd(float size, float height) {
  const float end = size / height;
  return end * end;
}

template <typename T>
const T* Array(const void* jobData, int offset) {
  return ReadField<const T*>(jobData, offset);
}

void UpdateLodGroup(const void* d, int32_t i) {
  const int32_t g = Array<int32_t>(d, 0)[i];
  const int32_t f = Array<int32_t>(d, 32)[i];
  const int32_t n = Array<int32_t>(d, 48)[i];
  const int32_t fadeMode = Array<int32_t>(d, 64)[i];
  const float* reference = Array<float>(d, 80) + 3 * static_cast<int64_t>(i);
  const float S = Array<float>(d, 96)[i];
  const int16_t rendererCount = Array<int16_t>(d, 112)[i];
  const uint8_t modeFlags = Array<uint8_t>(d, 128)[i];
  const uint8_t forcedLevelMask = Array<uint8_t>(d, 144)[i];
  const int16_t* levelKind = Array<int16_t>(d, 176) + f;
  const float* height = Array<float>(d, 192) + f;
  const float* width = Array<float>(d, 208) + f;
  const bool crossFadeSupported = ReadField<uint8_t>(d, 224) != 0;
  LodGroupRecord& record = ReadField<LodGroupRecord*>(d, 232)[g];
  LodGroupCullingRecord& culling = ReadField<LodGroupCullingRecord*>(d, 248)[g];
  int32_t* total = ReadField<int32_t*>(d, 264);
  FLARE_DEBUG_CHECK(g >= 0 && f >= 0);

  const bool noFade = fadeMode == 0 || !crossFadeSupported;
  record.valid = 1;
  record.lodCount = n;
  record.crossFadeRendererCount = noFade ? 0 : rendererCount;
  culling.center[0] = reference[0];
  culling.center[1] = reference[1];
  culling.center[2] = reference[2];
  culling.size = S;
  culling.forcedLevelMask = forcedLevelMask;
  culling.lodCount = n;
  FetchAdd(total, record.crossFadeRendererCount);

  const int32_t levels = LevelsToWalk(n);
  const int32_t lastBlended = n >= 2 && levelKind[n - 1] == 1 && (modeFlags & 1) != 0 ? n - 2 : n - 1;
  for (int32_t k = 0; k < levels; ++k) {
    record.transitionHeight[k] = height[k];
    record.transitionWidth[k] = 0.0f;
    culling.squaredLevelEnd[k] = SquaredLevelEnd(S, height[k]);
    culling.perLevelFade[k] = fadeMode == 2 && k < lastBlended ? 1 : 0;
    culling.fadeWidth[k] = 0.0f;
    if (!noFade && culling.perLevelFade[k] == 0) {
      record.transitionWidth[k] = width[k];
      culling.fadeWidth[k] = FadeWidth(S, height[k], k == 0 ? 1.0f : height[k - 1], width[k]);
    }
  }
}

void RefreshLodGroupDistance(const void* d, int32_t i) {
  const auto* map = ReadField<const ConcurrentHashMap*>(d, 0);
  const int32_t id = static_cast<int32_t>(Array<uint32_t>(d, 16)[i]);
  const int32_t entry = HashMapFind(map, id, BucketOf<KeyHash::Identity>(map, id));
  if (entry < 0) return;
  const int32_t g = map->values[entry];
  const float* reference = Array<float>(d, 32) + 3 * static_cast<int64_t>(i);
  const float S = Array<float>(d, 48)[i];
  const bool crossFadeSupported = ReadField<uint8_t>(d, 65) != 0;
  const LodGroupRecord& record = ReadField<const LodGroupRecord*>(d, 72)[g];
  LodGroupCullingRecord& culling = ReadField<LodGroupCullingRecord*>(d, 80)[g];
  FLARE_DEBUG_CHECK(g >= 0);

  culling.size = S;
  culling.center[0] = reference[0];
  culling.center[1] = reference[1];
  culling.center[2] = reference[2];
  const int32_t levels = LevelsToWalk(record.lodCount);
  for (int32_t k = 0; k < levels; ++k) {
    const float h = record.transitionHeight[k];
    culling.squaredLevelEnd[k] = SquaredLevelEnd(S, h);
    culling.fadeWidth[k] = !crossFadeSupported || culling.perLevelFade[k] == 1
                               ? 0.0f
                               : FadeWidth(S, h, k == 0 ? 1.0f : record.transitionHeight[k - 1], record.transitionWidth[k]);
  }
}

// One frame's step of a fade: a third of a second crosses one half (127 values).
uint8_t FadeStep(float deltaTime) {
  const float steps = (deltaTime / 0.333f) * 127.0f;
  return static_cast<uint8_t>(_mm_cvttss_si32(_mm_set_ss(steps)) & 0xFF);
}

uint8_t AdvanceFade(uint8_t v, uint8_t s) {
  if (v == 255) return v;
  const uint8_t n = static_cast<uint8_t>(v + s);
  // Past the end of its half (127 for the lower, 255 for the upper): the fade is over.
  return ((static_cast<uint8_t>(n + 1) ^ v) & 0x80) != 0 ? 255 : n;
}

}  // namespace

bool LodGroupDataJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) UpdateLodGroup(jobData, i);
  });
}

bool LodGroupDistanceJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) RefreshLodGroupDistance(jobData, i);
  });
}

bool LodCrossFadeJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint8_t s = FadeStep(ReadField<float>(jobData, 0));
    uint8_t* values = ReadField<uint8_t*>(jobData, 8);
    for (int32_t i = begin; i < end; ++i) values[i] = AdvanceFade(values[i], s);
  });
}

bool LightProbeUpdateJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const int32_t count = ReadField<int32_t>(jobData, 0);
    const uint64_t query = ReadField<uint64_t>(jobData, 8);
    auto* positions = ReadField<uint8_t*>(jobData, 24);
    auto* tetrahedra = ReadField<int32_t*>(jobData, 40);
    auto* probes = ReadField<uint8_t*>(jobData, 56);
    auto* occlusion = ReadField<uint8_t*>(jobData, 72);
    for (int32_t b = begin; b < end; ++b) {
      const int64_t first = 8 * static_cast<int64_t>(b);
      const int64_t last = first + 8 < count ? first + 8 : count;
      FLARE_DEBUG_CHECK(first < count);
      CalculateInterpolatedLightAndOcclusionProbes(query, positions + 12 * first, tetrahedra + first,
                                                   probes + 108 * first, occlusion + 16 * first,
                                                   static_cast<int32_t>(last - first));
    }
  });
}

}  // namespace flare::FLARE_VARIANT
