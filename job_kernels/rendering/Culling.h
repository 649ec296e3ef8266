// The records that a view's culling set-up writes and the instance culling reads.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "job_kernels/frame/Job.h"

namespace flare::FLARE_VARIANT {

// A field of a host record at a byte offset (the records are laid out by the player, unaligned
// fields included).
template <typename T>
T ReadField(const void* base, int offset) {
  T v;
  CopyBytes(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
  return v;
}

// A plane as float4: normal, distance.
struct Plane {
  float x, y, z, w;
};
static_assert(sizeof(Plane) == 16);

// A split's bounding sphere in light space.
struct SplitSphere {
  float center[3];
  float radius;
  float innerRadiusFactor;
};
static_assert(sizeof(SplitSphere) == 20);

// Four planes by component, with the absolute normal components beside them, so that one box
// test of four planes is six four-wide multiplies, six adds and one compare.
struct FourPlanePacket {
  float nx[4], ny[4], nz[4], distance[4];
  float absNx[4], absNy[4], absNz[4];
};
static_assert(sizeof(FourPlanePacket) == 112 && offsetof(FourPlanePacket, absNz) == 96);

// A LOD group's culling record: written by the LOD group data and distance jobs, read by the
// instance culling. The tables hold eight levels.
inline constexpr int32_t kMostLevels = 8;
struct LodGroupCullingRecord {
  float center[3];
  int32_t lodCount;
  float squaredLevelEnd[kMostLevels];
  float fadeWidth[kMostLevels];
  float size;
  uint8_t perLevelFade[kMostLevels];
  uint8_t forcedLevelMask;
  uint8_t unused[3];
};
static_assert(sizeof(LodGroupCullingRecord) == 96 && offsetof(LodGroupCullingRecord, perLevelFade) == 84 &&
              offsetof(LodGroupCullingRecord, forcedLevelMask) == 92);

}  // namespace flare::FLARE_VARIANT
