// Instance culling, many workers at once: each item's world box against the view's split plane
// packets and split spheres, then the host's occlusion test for the survivors only (cheapest tests
// first), its LOD-group or small-object cross-fade, its mesh LOD level, and three bytes per
// instance handle for the draw-command jobs. Every write is a plain store: an item's state bytes
// belong to the worker that owns the item, and distinct items carry distinct handles.
#include <xmmintrin.h>

#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/DebugCheck.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {

// A box as centre and half extents. The size is fixed because the world bounds are read as a
// packed array of these.
struct Bounds {
  float cx, cy, cz, ex, ey, ez;
};
static_assert(sizeof(Bounds) == 24);

// A forced level of 0 or more replaces the computed one, up to the item's last level; a negative
// value leaves the computation in charge, and levelOffset is then added to its result.
struct MeshLodOverride {
  int32_t forced;
  float levelOffset;
};
struct MeshLodParams {
  int32_t levelCount;
  float slope;
  float bias;
};
static_assert(sizeof(MeshLodParams) == 12);

// The job record's fields, read once per range.
struct Job {
  bool appendFadeBit, appendWordBit, orthographic, skipFlag0, animateMeshLod;
  int32_t viewKind;
  float camera[3];
  // Both LOD factors scale a squared distance to the camera; in an orthographic view they stand in
  // for that scaled square themselves.
  float meshLodFactor, lodFactor, minRelativeSize;
  int32_t minLodLevel;
  uint32_t layerMask;
  const FourPlanePacket* packets;
  const int32_t* packetCounts;
  int32_t splitCount;
  const Plane* facingPlanes;
  int32_t facingPlaneCount;
  const SplitSphere* spheres;
  int32_t sphereCount;
  float worldToLight[9];
  // Three index spaces meet here. Bounds, word bits, overrides and the mesh LOD state go by item
  // index; layers, flags, LOD references and LOD parameters by shared index; the three outputs by
  // instance handle.
  const int32_t* handleToIndex;
  const int32_t* itemHandles;
  const int32_t* indexToSharedHandle;
  const Bounds* worldBounds;
  const uint64_t* wordBits;
  const MeshLodOverride* meshLodOverride;
  const int32_t* sharedHandleToShared;
  const uint8_t* sharedFlags;
  // The upper 24 bits are the index of the LOD group and the low 8 the set of levels the item
  // belongs to: 0x503 is group 5, levels 0 and 1. 0xFFFFFFFF means no group.
  const uint32_t* lodGroupRef;
  const MeshLodParams* meshLodParams;
  const int32_t* layers;
  const LodGroupCullingRecord* lodGroups;
  void* occlusionContext;
  uint8_t* lastMeshLod;
  uint8_t* meshLodFade;
  uint8_t* outVisibility;
  uint8_t* outMeshLod;
  uint8_t* outCrossFade;
};

Job ReadJob(const void* d) {
  Job j;
  j.appendFadeBit = ReadField<uint8_t>(d, 4) != 0;
  j.appendWordBit = ReadField<uint8_t>(d, 5) != 0;
  j.viewKind = ReadField<int32_t>(d, 8);
  for (int k = 0; k < 3; ++k) j.camera[k] = ReadField<float>(d, 12 + 4 * k);
  j.meshLodFactor = ReadField<float>(d, 24);
  j.lodFactor = ReadField<float>(d, 28);
  j.minRelativeSize = ReadField<float>(d, 32);
  j.orthographic = ReadField<uint8_t>(d, 36) != 0;
  j.skipFlag0 = ReadField<uint8_t>(d, 37) != 0;
  j.minLodLevel = ReadField<int32_t>(d, 40);
  j.layerMask = ReadField<uint32_t>(d, 44);
  j.animateMeshLod = ReadField<uint8_t>(d, 56) != 0;
  j.packets = ReadField<const FourPlanePacket*>(d, 64);
  j.packetCounts = ReadField<const int32_t*>(d, 80);
  j.splitCount = ReadField<int32_t>(d, 88);
  j.facingPlanes = ReadField<const Plane*>(d, 96);
  j.facingPlaneCount = ReadField<int32_t>(d, 104);
  j.spheres = ReadField<const SplitSphere*>(d, 112);
  j.sphereCount = ReadField<int32_t>(d, 120);
  for (int k = 0; k < 9; ++k) j.worldToLight[k] = ReadField<float>(d, 128 + 4 * k);
  j.handleToIndex = ReadField<const int32_t*>(d, 168);
  j.itemHandles = ReadField<const int32_t*>(d, 184);
  j.indexToSharedHandle = ReadField<const int32_t*>(d, 200);
  j.worldBounds = ReadField<const Bounds*>(d, 248);
  j.wordBits = ReadField<const uint64_t*>(d, 320);
  j.meshLodOverride = ReadField<const MeshLodOverride*>(d, 384);
  j.sharedHandleToShared = ReadField<const int32_t*>(d, 400);
  j.sharedFlags = ReadField<const uint8_t*>(d, 496);
  j.lodGroupRef = ReadField<const uint32_t*>(d, 512);
  j.meshLodParams = ReadField<const MeshLodParams*>(d, 528);
  j.layers = ReadField<const int32_t*>(d, 544);
  const void* groups = ReadField<const void*>(d, 576);
  // The record holds a pointer to a structure whose first field is the group array, hence the
  // second read. When it is null, only items without a group reference may be processed.
  j.lodGroups = groups != nullptr ? ReadField<const LodGroupCullingRecord*>(groups, 0) : nullptr;
  j.occlusionContext = ReadField<void*>(d, 584);
  j.lastMeshLod = ReadField<uint8_t*>(d, 592);
  j.meshLodFade = ReadField<uint8_t*>(d, 616);
  j.outVisibility = ReadField<uint8_t*>(d, 640);
  j.outMeshLod = ReadField<uint8_t*>(d, 656);
  j.outCrossFade = ReadField<uint8_t*>(d, 672);
  // The output mask is one byte, and split bits beyond 31 have no place in the 32-bit mask.
  FLARE_DEBUG_CHECK(j.splitCount <= 32 && j.sphereCount <= 32);
  // The level is used as a shift count on a 32-bit value, so it has to stay below 32.
  FLARE_DEBUG_CHECK(j.minLodLevel >= 0 && j.minLodLevel < 32);
  return j;
}

float MaxOrFirst(float a, float b) { return b > a ? b : a; }  // a NaN b gives a

// cvttss2si: INT_MIN for NaN and out-of-range values.
int32_t Truncate(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

// The fade value of t: below 0 towards 126, else 128..254 (a NaN t gives 128).
int32_t FadeValue(float t) {
  // Maps -1..1 to 0..254: -0.5 gives 64 and 0.5 gives 191. The clamps below keep 127 and 255 out
  // of the result, since callers use those for culled and no fade.
  const int32_t v = Truncate((t + 1.0f) * 127.0f + 0.5f);
  if (t < 0.0f) return v < 0 ? 126 : (v < 126 ? v : 126);
  return v < 128 ? 128 : (v > 254 ? 254 : v);
}

// Sets bit s when the box is not fully outside any plane of split s. The packets of all splits lie
// end to end, and packetCounts tells how many belong to each; a split with no packets accepts
// every box.
uint32_t SplitMaskOfPlanes(const Job& j, const Bounds& b) {
  const __m128 cx = _mm_set1_ps(b.cx), cy = _mm_set1_ps(b.cy), cz = _mm_set1_ps(b.cz);
  const __m128 ex = _mm_set1_ps(b.ex), ey = _mm_set1_ps(b.ey), ez = _mm_set1_ps(b.ez);
  const __m128 zero = _mm_setzero_ps();
  uint32_t mask = 0;
  const FourPlanePacket* packet = j.packets;
  for (int32_t s = 0; s < j.splitCount; ++s) {
    const int32_t count = j.packetCounts[s];
    bool in = true;
    for (int32_t q = 0; q < count; ++q, ++packet) {
      // A rejected split still steps through its remaining packets, because the next split's
      // packets begin right after them.
      if (!in) continue;
      // The reach is how far the box extends from its centre along each of the four normals. With
      // the centre at -3, a reach of 2 leaves the box outside (-1), while a reach of 4 crosses the
      // plane (1).
      const __m128 reach = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(packet->absNz), ez),
                                      _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(packet->absNy), ey),
                                                 _mm_mul_ps(_mm_loadu_ps(packet->absNx), ex)));
      const __m128 side = _mm_add_ps(_mm_loadu_ps(packet->distance),
                                     _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(packet->nz), cz),
                                                _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(packet->ny), cy),
                                                           _mm_mul_ps(_mm_loadu_ps(packet->nx), cx))));
      // One negative lane is enough to reject. A sum of exactly zero or NaN does not compare as
      // less, so such a box is kept.
      if (_mm_movemask_ps(_mm_cmplt_ps(_mm_add_ps(reach, side), zero)) != 0) in = false;
    }
    if (in) mask |= 1u << s;
  }
  return mask;
}

// Tests the sphere around the box, swept along the light's z axis as its shadow, against each
// split sphere in light space.
uint32_t SplitMaskOfSpheres(const Job& j, const Bounds& b) {
  const float r = __builtin_sqrtf(b.ez * b.ez + (b.ey * b.ey + b.ex * b.ex));
  const float* W = j.worldToLight;
  const float dirx = W[2], diry = W[5], dirz = W[8];
  // Without facing planes the length stays infinite, which makes far2 infinite and so disables the
  // early exit of the split loop.
  float shadowLength = __builtin_inff();
  if (j.facingPlaneCount != 0) {
    float least = __builtin_inff();
    for (int32_t k = 0; k < j.facingPlaneCount; ++k) {
      const Plane& n = j.facingPlanes[k];
      float a = __builtin_fabsf(n.z * dirz + (n.y * diry + n.x * dirx));
      // The lower bound avoids dividing by almost zero when the light runs along the plane, and
      // the negated comparison also catches NaN.
      if (!(a > 0.001f)) a = 0.001f;
      const float rest = 1.0f - a * a;
      // Distance along the light until the box's sphere has passed the plane: with a = 0.8, r = 5
      // and the centre 5 from the plane it is (0.6 * 5 + 5) / 0.8 = 10. The smallest over the
      // planes wins.
      const float t = __builtin_sqrtf(rest > 0.0f ? rest : 0.0f) * r / a +
                      (n.z * b.cz + (n.y * b.cy + n.x * b.cx) + n.w) / a;
      if (t < least) least = t;
    }
    shadowLength = least > 0.0f ? least : 0.0f;
  }
  const float clx = (b.cy * W[3] + b.cx * W[0]) + b.cz * W[6];
  const float cly = (b.cy * W[4] + b.cx * W[1]) + b.cz * W[7];
  const float clz = (b.cy * W[5] + b.cx * W[2]) + b.cz * W[8];
  uint32_t mask = 0;
  for (int32_t s = 0; s < j.sphereCount; ++s) {
    const SplitSphere& sphere = j.spheres[s];
    const float vx = clx - sphere.center[0], vy = cly - sphere.center[1], vz = clz - sphere.center[2];
    const float reach = r + sphere.radius;
    // What is left of the squared reach after the sideways offset: reach 5 and offset 3 leave 16.
    // A box more than 4 beyond the centre in z is then dropped, but one at any negative z is kept,
    // since its shadow runs towards positive z and may still enter the sphere.
    const float rem = reach * reach - (vy * vy + vx * vx);
    if (rem < 0.0f || (vz > 0.0f && vz * vz > rem)) continue;
    mask |= 1u << s;
    const float k = sphere.radius * sphere.innerRadiusFactor - r;
    // The sign is tested before squaring, as a negative k would otherwise pass as a large margin.
    // Both ends of the shadow must be within k, which puts everything between them inside too.
    if (k > 0.0f) {
      const float near2 = vz * vz + (vy * vy + vx * vx);
      const float sz = vz + shadowLength;
      const float far2 = sz * sz + (vy * vy + vx * vx);
      // The box and its whole shadow lie inside this split: later splits are not needed.
      if (k * k > MaxOrFirst(near2, far2)) break;
    }
  }
  return mask;
}

// Returns the mask of splits that see the item, or 0. Bit s has to mean the same split in the
// plane and sphere tests, because their masks are combined with AND.
uint32_t ComputeSplitVisibility(const Job& j, int32_t i, int32_t shared, uint8_t flags) {
  if (j.layerMask == 0) return 0;
  // Only the low five bits of the layer value count, which keeps the shift in range.
  if (((j.layerMask >> ((j.layers[shared] & 0xFF) & 31)) & 1u) == 0) return 0;
  if (j.skipFlag0 && (flags & 1) != 0) return 0;
  if (j.viewKind == 1 && (flags & 4) != 0) return 0;
  if (j.viewKind == 2 && (flags & 2) != 0) return 0;
  if (j.splitCount == 0) return 0;
  const Bounds& b = j.worldBounds[i];
  uint32_t mask = SplitMaskOfPlanes(j, b);
  if (mask == 0) return 0;
  if (j.sphereCount > 0) {
    mask &= SplitMaskOfSpheres(j, b);
    if (mask == 0) return 0;
  }
  if (j.occlusionContext != nullptr) {
    // The call gets a local copy, so the shared const bounds are not exposed to it. Its answer
    // keeps or drops the whole mask, not single splits.
    Bounds copy = b;
    if (!OcclusionTestAABB(j.occlusionContext, &copy)) return 0;
  }
  return mask;
}

float CameraDistance2(const Job& j, float x, float y, float z) {
  const float dx = x - j.camera[0], dy = y - j.camera[1], dz = z - j.camera[2];
  return dz * dz + (dy * dy + dx * dx);
}

// 255 no fade, 127 culled, else a fade value (0x100 added for a level's own fade scheme).
int32_t ComputeLodFade(const Job& j, int32_t i, int32_t shared, uint8_t flags) {
  const uint32_t ref = j.lodGroupRef[shared];
  const Bounds& box = j.worldBounds[i];
  if (ref == 0xFFFFFFFFu) {
    // A zero minimum size leaves here as well, before it could become a divisor below.
    if (j.viewKind >= 4 || (flags & 16) == 0 || j.minRelativeSize == 0.0f) return 255;
    const float d2 = j.orthographic ? j.lodFactor : CameraDistance2(j, box.cx, box.cy, box.cz) * j.lodFactor;
    const float dist = __builtin_sqrtf(d2);
    float size = -__builtin_inff();
    const float extents[3] = {box.ex, box.ey, box.ez};
    for (float extent : extents)
      if (2.0f * extent > size) size = 2.0f * extent;  // NaN extents are skipped
    const float mrs = j.minRelativeSize;
    const float farthest = size / mrs;
    if (dist > farthest) return 127;
    // The fade covers the last eleventh of the range. Size 2 with a minimum of 0.1 reaches 20 and
    // starts fading near 18.18; at distance 19, t is 0.55 and the fade value 197.
    const float span = farthest - size / (0.1f * mrs + mrs);
    const float t = (farthest - dist) / (span > 0.0f ? span : 0.0f);
    if (t > 1.0f) return 255;
    return FadeValue(t);
  }

  const LodGroupCullingRecord& R = j.lodGroups[ref >> 8];
  // Forced levels bypass distance: the item is shown without a fade if it belongs to one of them,
  // otherwise culled.
  if (R.forcedLevelMask != 0) return (ref & R.forcedLevelMask) != 0 ? 255 : 127;
  const float d2 = j.orthographic ? j.lodFactor : j.lodFactor * CameraDistance2(j, R.center[0], R.center[1], R.center[2]);
  const int32_t m = j.minLodLevel;
  // Drops the levels below the minimum: levels 0 to 2 with a minimum of 1 leave 1 and 2.
  uint32_t bits = ((ref & 0xFFu) >> m) << m;
  // Trailing zeros of an 8-bit level set (32 for none), counted plainly: the baseline variant may
  // not use tzcnt.
  int32_t zeros = bits == 0 ? 32 : 0;
  while (zeros < 32 && ((bits >> zeros) & 1u) == 0) ++zeros;
  // Starts one level before the item's first, because the item may already be fading in at the end
  // of that level. For level 2 alone, k is 1 and the shifted bits are binary 10.
  int32_t k = zeros - 1 > m ? zeros - 1 : m;
  bits = k < 32 ? bits >> k : 0;
  // Keeps bit 0 of bits in step with level k while moving to the level whose end is not yet
  // passed. Running out of bits means the camera is beyond the item's last level.
  for (;;) {
    if (bits == 0) return 127;
    // Nonzero bits of an 8-bit level set keep k below 8.
    const float prev = k == m ? 0.0f : R.squaredLevelEnd[k - 1];
    if (prev > d2) return 127;
    if (!(d2 > R.squaredLevelEnd[k])) break;
    ++k;
    bits >>= 1;
  }
  // Bit 0 says the item is in the current level, bit 1 that it is in the next. With both it needs
  // no fade, with only the first it can fade out, and with only the second it can fade in.
  const uint32_t both = bits & 3;
  if (both == 0) return 127;
  if (both == 3) return 255;
  const float dist = __builtin_sqrtf(d2);
  const float end = __builtin_sqrtf(R.squaredLevelEnd[k]);
  if (R.perLevelFade[k] != 0) {
    if (both == 2) return 128;
    // Here the fade spans the whole level, from the previous level's end or, for level 0, from
    // R.size.
    const float start = k >= 1 ? __builtin_sqrtf(R.squaredLevelEnd[k - 1]) : R.size;
    const float past = dist - start;
    const float t = (past > 0.0f ? past : 0.0f) / (end - start);
    return FadeValue(t) | 0x100;
  }
  const float w = R.fadeWidth[k];
  // Outside the fade zone an item of the current level is fully shown, and one of the next level
  // is not shown yet. The negated test also takes this path for NaN.
  if (!(w > end - dist)) return both == 1 ? 255 : 127;
  // With end 20, width 4 and distance 19, t is 0.25: the leaving item gets 159 and the arriving
  // one, with the sign flipped, 95.
  float t = (end - dist) / w;
  if (both == 2) t = -t;
  return FadeValue(t);
}

int32_t MeshLodLevel(const Job& j, int32_t i, int32_t shared) {
  const MeshLodParams& params = j.meshLodParams[shared];
  const MeshLodOverride& over = j.meshLodOverride[i];
  if (over.forced >= 0) {
    // With four levels a forced 6 becomes 3; the second clamp covers a level count of 0.
    const int32_t top = params.levelCount - 1 < over.forced ? params.levelCount - 1 : over.forced;
    return top > 0 ? top : 0;
  }
  const Bounds& b = j.worldBounds[i];
  const float size2 = b.ez * b.ez + (b.ey * b.ey + b.ex * b.ex);
  const float distance = j.orthographic ? j.meshLodFactor : CameraDistance2(j, b.cx, b.cy, b.cz) * j.meshLodFactor;
  // Squared ratio of the scaled distance to the box diagonal, whose square is 4 * size2. The floor
  // keeps a point-sized box from dividing by zero.
  const float q = distance / (4.0f * (size2 > 0.00001f ? size2 : 0.00001f));
  const double x = MathLog2D(__builtin_sqrt(static_cast<double>(q)));
  double y = static_cast<double>(params.bias) + static_cast<double>(params.slope) * x;
  // Clamped before the offset is added, so a strongly negative result cannot swallow a positive
  // offset; NaN becomes 0 too.
  if (!(y > 0.0)) y = 0.0;
  double z = static_cast<double>(over.levelOffset) + y;
  const double top = static_cast<double>(params.levelCount - 1);
  if (!(z < top)) z = top;
  // This clamp comes last so that a level count of 0, where top is -1, still gives level 0.
  if (!(z > 0.0)) z = 0.0;
  return static_cast<int32_t>(z);  // floor of a value in [0, levelCount - 1]
}

void CullItem(const Job& j, int32_t i) {
  const int32_t handle = j.itemHandles[i];
  const int32_t shared = j.sharedHandleToShared[j.indexToSharedHandle[j.handleToIndex[handle]]];
  const uint8_t flags = j.sharedFlags[2 * shared + 1];

  uint32_t mask = ComputeSplitVisibility(j, i, shared, flags);
  if (mask == 0) {
    // A culled item writes only this byte. Its LOD and fade outputs keep their earlier contents,
    // so they mean something only where visibility is nonzero.
    j.outVisibility[handle] = 0;
    return;
  }
  int32_t e = ComputeLodFade(j, i, shared, flags);
  if (e == 127) {
    j.outVisibility[handle] = 0;
    return;
  }
  // Item 70 reads bit 6 of word 1. The word bit has to go in before the fade bit: split mask 101
  // with word bit 1 and fade bit 0 becomes 10110.
  if (j.appendWordBit) mask = (mask << 1) | static_cast<uint32_t>((j.wordBits[i >> 6] >> (i & 63)) & 1u);

  const bool meshLods = (flags & 8) != 0;
  int32_t level = meshLods ? MeshLodLevel(j, i, shared) : 0;

  if (j.appendFadeBit) {
    uint32_t bit;
    if (!j.animateMeshLod || !meshLods) {
      // Fade values carrying 0x100 are above 255, so they leave the bit clear just like no fade.
      bit = e < 255;
    } else {
      // u is the recorded level, 255 if there is none yet. d is 255 when settled, 1 or 128 when a
      // change has just been recorded, and any other value is a fade in progress.
      const uint8_t u = j.lastMeshLod[i], d = j.meshLodFade[i];
      if (e != 255) {
        // While the LOD group fades, the recorded level is held and no mesh LOD change begins.
        if (u != 255) level = u;
        bit = e < 255;
      } else if (u == 255) {
        // The first level is recorded directly, with no transition.
        j.lastMeshLod[i] = static_cast<uint8_t>(level);
        bit = 0;
      } else if (d == 255) {
        if (level != u) {
          j.lastMeshLod[i] = static_cast<uint8_t>(level);
          // The top bit stores the direction: going from level 2 to 1 writes 0x80, from 1 to 2
          // writes 1.
          j.meshLodFade[i] = level < u ? 0x80 : 1;
          level = u;  // the new level shows once its fade starts
        }
        bit = 0;
      } else if (d == 1 || d == 128) {
        level = u;
        bit = 0;
      } else {
        // Bit 6 marks the running fade and bit 7 its direction, so the level must fit in six bits:
        // u = 3 and d = 0x90 give 0xC3, and 0x90 becomes the cross-fade byte.
        level = u | 0x40 | (d & 0x80);
        e = d;
        bit = 1;
      }
    }
    mask = (mask << 1) | bit;
  }
  // The byte keeps the low 8 bits, so with both extra bits appended there is room for six splits.
  j.outVisibility[handle] = static_cast<uint8_t>(mask);
  j.outMeshLod[handle] = static_cast<uint8_t>(level);
  // The cast removes the 0x100 marker and keeps the fade value.
  j.outCrossFade[handle] = static_cast<uint8_t>(e);
}

}  // namespace

bool InstanceCullingJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const Job j = ReadJob(jobData);
    for (int32_t i = begin; i < end; ++i) CullItem(j, i);
  });
}

}  // namespace flare::FLARE_VARIANT
