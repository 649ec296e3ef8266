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

}  // namespace flare::FLARE_VARIANT
