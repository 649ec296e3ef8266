// A culling view's set-up, once per view on one thread: the receiver planes that face the light
// with the silhouette planes of their edges, the split spheres in light space, every split's
// planes packed four to a packet by component, and the two LOD metrics. The lists are fresh
// blocks of allocator 3 that the caller owns afterwards.
#include "job_kernels/rendering/Containers.h"
#include "job_kernels/rendering/Culling.h"
#include "job_kernels/rendering/DebugCheck.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {

// Turns a view record, read by byte offset, into the lists and numbers that culling tests against.
// CullingSetupJob runs the three builders in a fixed order, because the plane packets take in the
// light-facing planes and depend on whether any split spheres were made. Each result struct
// carries list pointers and is copied out bytewise, so the lists pass to the caller and are not
// freed here. Only the scratch list of BuildSplitPlanePackets lives and dies inside the call.
constexpr AllocatorHandle kOwnedAllocator = 3;
constexpr AllocatorHandle kScratchAllocator = 2;

struct LightFacingPlanes {
  GrowableList* list;
  // The kept receiver planes come first in list, and this counts them alone; the silhouette planes
  // after them count only in list->length.
  int32_t count;
  int32_t zero;
};
static_assert(sizeof(LightFacingPlanes) == 16);

struct SplitSphereSet {
  GrowableList* spheres;
  // The localToWorld rotation, row after row. Read as three columns it is the transpose, which
  // undoes a pure rotation.
  float worldToLight[9];
  int32_t zero;
};
static_assert(sizeof(SplitSphereSet) == 48 && offsetof(SplitSphereSet, zero) == 44);

// The packets of all splits lie one after another, so a split's first packet is found by adding up
// the packetCounts before it.
struct SplitPlanePackets {
  GrowableList* packets;
  GrowableList* packetCounts;
};
static_assert(sizeof(SplitPlanePackets) == 16);

// The view's localToWorld element in row r, column c.
float M(const void* view, int r, int c) { return ReadField<float>(view, 60 + 16 * c + 4 * r); }

// Makes two blocks, the list record and its items, which must be freed separately. The zero fill
// matters: GrowList would otherwise copy from and free a garbage items pointer.
GrowableList* NewList(AllocatorHandle allocator, int32_t capacity, int32_t itemBytes) {
  auto* list = static_cast<GrowableList*>(MallocTracked(sizeof(GrowableList), 64, static_cast<int32_t>(allocator), 1));
  FillBytes(list, 0, sizeof(GrowableList));
  list->allocator = allocator;
  GrowList(list, &list->allocator, capacity, itemBytes);
  return list;
}

// Rounds the larger of n and floor up to a power of two: (5, 4) gives 8 and (2, 4) gives 4.
int32_t CapacityAtLeast(int64_t n, int64_t floor) {
  return static_cast<int32_t>(NextPowerOfTwo(static_cast<uint64_t>(n > floor ? n : floor)));
}

// p must not refer to a plane in the same list, because growing releases the old items before p is
// read.
void AppendPlane(GrowableList* list, const Plane& p) {
  if (list->length >= list->capacity) GrowList(list, &list->allocator, CapacityAtLeast(list->length + 1, 4), 16);
  static_cast<Plane*>(list->items)[list->length++] = p;
}

// Unlike v < 0, this is also true for -0.0f.
bool SignBit(float v) { return (__builtin_bit_cast(uint32_t, v) >> 31) != 0; }
bool IsNaN(float v) { return v != v; }

struct V3 {
  float x, y, z;
};
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Returns an allocated but empty list when the view kind is not 2 or there are no receiver planes,
// so callers can read list->items and length without a null test.
LightFacingPlanes BuildLightFacingPlanes(const void* view) {
  GrowableList* list = NewList(kOwnedAllocator, 4, 16);
  const int32_t viewKind = ReadField<int32_t>(view, 124);
  const int32_t receiverCount = ReadField<int32_t>(view, 168);
  if (viewKind != 2 || receiverCount == 0) return {list, 0, 0};
  FLARE_DEBUG_CHECK(receiverCount > 0);

  const Plane* planes = ReadField<const Plane*>(view, 0) + ReadField<int32_t>(view, 164);
  const int32_t splitCount = ReadField<int32_t>(view, 24);
  bool orthographic = false;
  if (splitCount > 0) {
    // These four floats, 16 bytes apart, are the last row of a 4x4 matrix stored by column. A row
    // of 0, 0, 0, 1 means no perspective divide. Without splits the flag stays false.
    const uint8_t* split0 = ReadField<const uint8_t*>(view, 16);
    orthographic = ReadField<float>(split0, 44) == 0.0f && ReadField<float>(split0, 60) == 0.0f &&
                   ReadField<float>(split0, 76) == 0.0f && ReadField<float>(split0, 92) == 1.0f;
  }
  const float m02 = M(view, 0, 2), m12 = M(view, 1, 2), m22 = M(view, 2, 2);
  const float m03 = M(view, 0, 3), m13 = M(view, 1, 3), m23 = M(view, 2, 3);

  uint32_t marks = 0;
  for (int32_t k = 0; k < receiverCount; ++k) {
    const Plane& n = planes[k];
    // Orthographic: the normal's dot product with the light direction, the negated third matrix
    // column. Otherwise: the plane's value at the light position, the fourth column. With third
    // column (0, 0, 1), the normal (0, 0, -1) gives 1 and is kept, while (0, 0, 1) gives -1 and is
    // marked.
    const float s = orthographic ? -(n.y * m12) - m02 * n.x - n.z * m22 : n.w + (n.z * m23 + (n.x * m03 + n.y * m13));
    if (SignBit(s)) {
      // Only the six planes of a box take part in silhouettes; a longer list keeps no marks.
      if (k < 32) marks |= 1u << k;
    } else {
      AppendPlane(list, n);
    }
  }
  // Taken before the silhouette planes are appended to the same list.
  const int32_t count = list->length;

  if (receiverCount == 6) {
    const V3 p{m03, m13, m23};
    const V3 light{-m02, -m12, -m22};
    for (int j = 0; j < 6; ++j) {
      for (int k = j + 1; k < 6; ++k) {
        const bool markJ = (marks >> j) & 1u, markK = (marks >> k) & 1u;
        // Planes 0/1, 2/3 and 4/5 are treated as opposite faces, which share no edge, and j ^ k is
        // 1 just for them. That leaves 12 of the 15 pairs, the edges of a box. Only an edge
        // between a marked and a kept plane lies on the silhouette.
        if ((j ^ k) < 2 || markJ == markK) continue;
        // A is always the kept plane and B the marked one. Swapping them would flip the new
        // plane's normal.
        const Plane& A = markJ ? planes[k] : planes[j];
        const Plane& B = markJ ? planes[j] : planes[k];
        const V3 nA{A.x, A.y, A.z}, nB{B.x, B.y, B.z};
        // D is the direction of the edge. In both branches below the result equals sA * B - sB *
        // A, where sA and sB are the two planes' values of s. It contains the edge and the light
        // position or direction, and as sB is negative, a point inside both A and B is inside it
        // too. For A = (1, 0, 0, 1), B = (0, 1, 0, -3) and p at the origin, sA = 1, sB = -3 and
        // the plane is (3, 1, 0, 0) before scaling.
        const V3 D = Cross(nA, nB);
        const V3 T{A.w * nB.x - B.w * nA.x, A.w * nB.y - B.w * nA.y, A.w * nB.z - B.w * nA.z};
        V3 N;
        float d;
        if (orthographic) {
          N = Cross(D, light);
          d = -Dot(T, light);
        } else {
          const V3 c = Cross(D, p);
          N = {c.x + T.x, c.y + T.y, c.z + T.z};
          d = -Dot(T, p);
        }
        const float length = __builtin_sqrtf(Dot(N, N));
        Plane plane{N.x / length, N.y / length, N.z / length, d / length};
        // A zero N divides 0 by 0 and gives NaN; such an edge defines no plane and adds none.
        if (IsNaN(plane.x) || IsNaN(plane.y) || IsNaN(plane.z) || IsNaN(plane.w)) continue;
        const float v = __builtin_sqrtf(plane.x * plane.x + plane.y * plane.y + plane.z * plane.z);
        if (v > 0.00001f) {
          plane.x /= v;
          plane.y /= v;
          plane.z /= v;
        } else {
          plane.x = plane.y = plane.z = 0.0f;
        }
        AppendPlane(list, plane);
      }
    }
  }
  return {list, count, 0};
}

// Spheres are used only with two or more splits that all have a radius above 0. Otherwise the list
// stays empty, which tells BuildSplitPlanePackets to append the facing planes instead.
SplitSphereSet BuildSplitSpheres(const void* view) {
  const int32_t splitCount = ReadField<int32_t>(view, 24);
  const uint8_t* splits = ReadField<const uint8_t*>(view, 16);
  bool use = splitCount >= 2;
  for (int32_t s = 0; use && s < splitCount; ++s) use = ReadField<float>(splits + 96 * s, 12) > 0.0f;
  const int32_t n = use ? splitCount : 0;

  SplitSphereSet set{};
  set.spheres = NewList(kOwnedAllocator, n < 4 ? 4 : CapacityAtLeast(n, 1), sizeof(SplitSphere));
  // Set ahead of the loop below, which fills all n items.
  set.spheres->length = n;
  const float m00 = M(view, 0, 0), m01 = M(view, 0, 1), m02 = M(view, 0, 2);
  const float m10 = M(view, 1, 0), m11 = M(view, 1, 1), m12 = M(view, 1, 2);
  const float m20 = M(view, 2, 0), m21 = M(view, 2, 1), m22 = M(view, 2, 2);
  auto* out = static_cast<SplitSphere*>(set.spheres->items);
  for (int32_t s = 0; s < n; ++s) {
    const uint8_t* split = splits + 96 * s;
    const float cx = ReadField<float>(split, 0), cy = ReadField<float>(split, 4), cz = ReadField<float>(split, 8);
    // Each component is the dot product with one matrix column, so the centre is rotated by the
    // transpose. No translation is applied.
    out[s].center[0] = cx * m00 + cy * m10 + cz * m20;
    out[s].center[1] = cx * m01 + cy * m11 + cz * m21;
    out[s].center[2] = cx * m02 + cy * m12 + cz * m22;
    out[s].radius = ReadField<float>(split, 12);
    out[s].innerRadiusFactor = ReadField<float>(split, 24);
  }
  const float rotation[9] = {m00, m01, m02, m10, m11, m12, m20, m21, m22};
  CopyBytes(set.worldToLight, rotation, sizeof rotation);
  return set;
}

SplitPlanePackets BuildSplitPlanePackets(const void* view, const Plane* facing, int32_t facingCount,
                                         const SplitSphereSet& spheres) {
  const int32_t splitCount = ReadField<int32_t>(view, 24);
  const uint8_t* splits = ReadField<const uint8_t*>(view, 16);
  const Plane* planes = ReadField<const Plane*>(view, 0);
  FLARE_DEBUG_CHECK(splitCount >= 0 && facingCount >= 0);

  int64_t total = 0;
  for (int32_t s = 0; s < splitCount; ++s) {
    const int32_t planeCount = ReadField<int32_t>(splits + 96 * s, 20);
    FLARE_DEBUG_CHECK(planeCount >= 0);
    // Rounds up to whole packets: 5 own and 4 facing planes make (9 + 3) / 4 = 3. The facing
    // planes are counted even when they are not appended below, so total is an upper bound, and
    // packetCounts tells how many packets a split really uses.
    total += (planeCount + facingCount + 3) / 4;
  }
  SplitPlanePackets out{};
  out.packets = NewList(kOwnedAllocator, CapacityAtLeast(total, 1), sizeof(FourPlanePacket));
  out.packets->length = static_cast<int32_t>(total);
  out.packetCounts = NewList(kOwnedAllocator, CapacityAtLeast(splitCount, 16), 4);
  out.packetCounts->length = splitCount;

  // One list serves all splits: its length goes back to 0 each time while its capacity stays, so
  // later splits seldom allocate.
  GrowableList* scratch = NewList(kScratchAllocator, 4, 16);
  const bool appendFacing = spheres.spheres->length == 0;
  auto* packets = static_cast<FourPlanePacket*>(out.packets->items);
  int32_t written = 0;
  for (int32_t s = 0; s < splitCount; ++s) {
    const uint8_t* split = splits + 96 * s;
    const int32_t planeOffset = ReadField<int32_t>(split, 16), planeCount = ReadField<int32_t>(split, 20);
    scratch->length = 0;
    for (int32_t k = 0; k < planeCount; ++k) AppendPlane(scratch, planes[planeOffset + k]);
    if (appendFacing && facingCount > 0) {
      if (scratch->capacity < scratch->length + facingCount)
        GrowList(scratch, &scratch->allocator, CapacityAtLeast(scratch->length + facingCount, 4), 16);
      CopyBytes(static_cast<Plane*>(scratch->items) + scratch->length, facing, static_cast<uint64_t>(facingCount) * 16);
      scratch->length += facingCount;
    }
    const int32_t length = scratch->length;
    const int32_t packetCount = (length + 3) / 4;
    ListItems(out.packetCounts)[s] = packetCount;
    const Plane* own = static_cast<const Plane*>(scratch->items);
    for (int32_t q = 0; q < packetCount; ++q) {
      FLARE_DEBUG_CHECK(written < total);
      FourPlanePacket& packet = packets[written++];
      for (int lane = 0; lane < 4; ++lane) {
        // Spare lanes repeat the last plane, so they test nothing new and cannot change the
        // outcome. With 6 planes the second packet holds planes 4, 5, 5, 5. A split with no planes
        // gets no packet, so length - 1 is never -1 here.
        const int32_t at = 4 * q + lane < length ? 4 * q + lane : length - 1;
        const Plane& p = own[at];
        packet.nx[lane] = p.x;
        packet.ny[lane] = p.y;
        packet.nz[lane] = p.z;
        packet.distance[lane] = p.w;
        packet.absNx[lane] = __builtin_fabsf(p.x);
        packet.absNy[lane] = __builtin_fabsf(p.y);
        packet.absNz[lane] = __builtin_fabsf(p.z);
      }
    }
  }
  // The items go first, since their pointer is read from the list record that the next line frees.
  if (scratch->items != nullptr) FreeTracked(scratch->items, static_cast<int32_t>(kScratchAllocator));
  FreeTracked(scratch, static_cast<int32_t>(kScratchAllocator));
  return out;
}

}  // namespace

void CullingSetupJob(float metricDivisor, float meshLodScale, void* view, void* outFacing, void* outSpheres,
                     void* outPackets, void* outMetric, void* outMeshLodConstant) {
  const LightFacingPlanes facing = BuildLightFacingPlanes(view);
  CopyBytes(outFacing, &facing, sizeof facing);
  const SplitSphereSet spheres = BuildSplitSpheres(view);
  CopyBytes(outSpheres, &spheres, sizeof spheres);
  const SplitPlanePackets packets =
      BuildSplitPlanePackets(view, static_cast<const Plane*>(facing.list->items), facing.list->length, spheres);
  CopyBytes(outPackets, &packets, sizeof packets);

  float h;
  if (ReadField<int32_t>(view, 32) != 0) {
    h = ReadField<float>(view, 52);
  } else {
    // Degrees to radians, then halved. For 90 the half angle is about 0.785 and h about 1, which
    // makes metric 2 / metricDivisor. The other branch takes h straight from the view.
    const float halfAngle = ReadField<float>(view, 48) * 0.017453292f * 0.5f;
    h = static_cast<float>(MathTanD(static_cast<double>(halfAngle)));
  }
  const float metric = (2.0f * h) / metricDivisor;
  const float meshLodConstant = meshLodScale * (2.0f * h) / static_cast<float>(ReadField<int32_t>(view, 56));
  CopyBytes(outMetric, &metric, 4);
  CopyBytes(outMeshLodConstant, &meshLodConstant, 4);
}

}  // namespace flare::FLARE_VARIANT
