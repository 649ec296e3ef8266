// Decal projectors: the transform job notices which projectors moved, turned, were rescaled or
// were marked dirty since the values it stored last, and rebuilds their world matrix, decal matrix
// and bounding sphere; the cull job keeps the projectors of enabled layers within their draw
// distance, with their fade, and cuts them into chunks of at most 250.
#include "job_kernels/frame/Job.h"
#include "job_kernels/rendering/Geometry.h"

namespace flare::FLARE_VARIANT {
namespace {

// Reads a T at a byte offset in the job record. Type and offset at each call are the only
// description of the record's layout here, so both must match what the host wrote.
template <typename T>
T Field(void* jobData, int offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(jobData) + offset);
}

constexpr int32_t kChunkSize = 250;

// Squared distance of n floats, summed in order. NaN compares as no change.
inline float SquaredDifference(const float* a, const float* b, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

// c = a * b for column-order 4x4 matrices.
inline void MatrixProduct(const float* a, const float* b, float* c) {
  // Element (row, col) sits at 4 * col + row. c is written while a and b are still being read, so
  // it must not overlap either.
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row)
      c[4 * col + row] = a[row] * b[4 * col] + a[4 + row] * b[4 * col + 1] + a[8 + row] * b[4 * col + 2] +
                         a[12 + row] * b[4 * col + 3];
}

// The rotation matrix of the quaternion (x, y, z, w), as a column-order 4x4 with no translation.
inline void RotationMatrix(const float* q, float* m) {
  // Expects a unit quaternion, since nothing is normalised here. For example, (0.7071, 0, 0,
  // 0.7071), a quarter turn about x, gives the second column (0, 0, 1): y turns into z.
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float r[16] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),     0,
                       2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),     0,
                       2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y), 0,
                       0,                       0,                       0,                       1};
  for (int i = 0; i < 16; ++i) m[i] = r[i];
}

// Hamilton product a * b of quaternions (x, y, z, w).
inline void QuaternionProduct(const float* a, const float* b, float* c) {
  // The product turns by b first, then by a. c must not overlap a or b, because later components
  // still read them.
  c[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  c[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
  c[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
  c[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// Runs a transform getter on construction and holds its n floats; n must match what that getter
// writes.
template <int n>
struct Query {
  float v[n];
  // The player's queries write into a zero-filled buffer.
  template <typename Call>
  Query(Call&& call, const void* access) {
    FillBytes(v, 0, sizeof v);
    call(access, v);
  }
};

// Refreshes projector u from its transform access a. A stored value is replaced only once its
// change passes the threshold, so slow drift adds up against the old value until it counts,
// instead of being lost frame by frame.
void UpdateProjector(void* jobData, int32_t u, const void* a) {
  float* positions = Field<float*>(jobData, 0) + 3 * static_cast<int64_t>(u);
  float* rotations = Field<float*>(jobData, 16) + 4 * static_cast<int64_t>(u);
  float* scales = Field<float*>(jobData, 32) + 3 * static_cast<int64_t>(u);
  uint8_t* dirty = Field<uint8_t*>(jobData, 48) + u;
  const int32_t matrixSource = Field<const int32_t*>(jobData, 64)[u];
  const float* decalLocal = Field<const float*>(jobData, 80) + 16 * static_cast<int64_t>(u);
  float* decalMatrix = Field<float*>(jobData, 96) + 16 * static_cast<int64_t>(u);
  float* worldMatrix = Field<float*>(jobData, 112) + 16 * static_cast<int64_t>(u);
  float* bounds = Field<float*>(jobData, 128) + 4 * static_cast<int64_t>(u);
  const float threshold = Field<float>(jobData, 144);

  const Query<3> p(TransformGetPosition, a);
  // The threshold applies to a squared distance: 0.0001 lets a move of up to 0.01 go unnoticed.
  const bool moved = SquaredDifference(positions, p.v, 3) > threshold;
  if (moved) CopyBytes(positions, Query<3>(TransformGetPosition, a).v, 12);
  const Query<4> q(TransformGetRotation, a);
  // Compared by component: q and -q are the same rotation, yet lie 4 apart in squared distance, so
  // a sign flip can count as a turn.
  const bool turned = SquaredDifference(rotations, q.v, 4) > threshold;
  if (turned) CopyBytes(rotations, Query<4>(TransformGetRotation, a).v, 16);
  const Query<3> sc(TransformGetLocalScale, a);
  const bool rescaled = SquaredDifference(scales, sc.v, 3) > threshold;
  if (rescaled) CopyBytes(scales, Query<3>(TransformGetLocalScale, a).v, 12);
  // Only bit 0 of the dirty byte forces a rebuild, but the rebuild clears the whole byte.
  if (!rescaled && !moved && !turned && !(*dirty & 1u)) return;

  float w[16];
  // Source 1 takes the transform's full matrix, scale included; any other value builds one from
  // rotation and position alone, with unit scale. Both apply the decal quaternion before the
  // transform's own rotation.
  if (matrixSource == 1) {
    const Query<16> m(TransformGetLocalToWorldMatrix, a);
    float axis[16];
    RotationMatrix(g_decalQuaternion, axis);
    MatrixProduct(m.v, axis, w);
  } else {
    const Query<4> r(TransformGetRotation, a);
    float combined[4];
    QuaternionProduct(r.v, g_decalQuaternion, combined);
    RotationMatrix(combined, w);
    // The stored position, not a fresh query: if only the rotation changed enough, this is still
    // the earlier position.
    w[12] = positions[0];
    w[13] = positions[1];
    w[14] = positions[2];
    w[15] = 1.0f;
  }
  CopyBytes(worldMatrix, w, 64);
  float dm[16];
  MatrixProduct(w, decalLocal, dm);
  CopyBytes(decalMatrix, dm, 64);
  float lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    // lo and hi are the images of the unit cube's corners at -0.5 and +0.5, and the sphere spans
    // that diagonal. Axis columns of length 2 along x, y and z give corners at -1 and +1 around
    // the centre, and a radius of 0.5 * sqrt(12), about 1.73.
    const float half = 0.5f * (dm[i] + dm[4 + i] + dm[8 + i]);
    lo[i] = dm[12 + i] - half;
    hi[i] = dm[12 + i] + half;
  }
  for (int i = 0; i < 3; ++i) bounds[i] = (lo[i] + hi[i]) * 0.5f;
  bounds[3] = 0.5f * Sqrt(SquaredDifference(hi, lo, 4));
  *dirty = 0;
}

}  // namespace

bool DecalTransformJob(void* jobData, void* additionalData, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  // Without the transform array's header there is no projector to visit.
  if (additionalData == nullptr) return false;
  void* array = *static_cast<void**>(additionalData);
  const bool stealing = *reinterpret_cast<const int32_t*>(static_cast<uint8_t*>(additionalData) + 8) == 1;
  auto run = [&](int32_t begin, int32_t end) {
    const int32_t* sortedToUser = GetSortedToUserIndex(array);
    // Access entries, 16 bytes each, are in sorted order while the job's arrays are in user order,
    // so s picks the access and sortedToUser[s] the projector.
    const uint8_t* access = static_cast<const uint8_t*>(GetSortedTransformAccess(array));
    for (int32_t s = begin; s < end; ++s) UpdateProjector(jobData, sortedToUser[s], access + 16 * static_cast<int64_t>(s));
  };
  if (stealing) return ForEachRange(ranges, jobIndex, run);
  // Without stealing, each job index has one fixed begin/end pair: index 3 reads pairs[6] and
  // pairs[7].
  const int32_t* pairs = *reinterpret_cast<int32_t* const*>(reinterpret_cast<uint8_t*>(ranges) + 16);
  const int32_t begin = pairs[2 * jobIndex], end = pairs[2 * jobIndex + 1];
  if (begin < end) run(begin, end);
  return false;
}

// Runs as one pass, ignoring the ranges. Survivors are packed in visit order, so the output arrays
// need room for visitCount entries and the chunk list for one pair per 250 of them, rounded up.
bool DecalCullJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t) {
  const uint8_t* drawRecords = Field<const uint8_t*>(jobData, 0);
  const float* decalMatrices = Field<const float*>(jobData, 16);
  const float* distances = Field<const float*>(jobData, 48);
  const float* extraPair = Field<const float*>(jobData, 64);
  const float* extraQuad = Field<const float*>(jobData, 80);
  const int32_t* layers = Field<const int32_t*>(jobData, 96);
  const float* fadeFactors = Field<const float*>(jobData, 128);
  const float* bounds = Field<const float*>(jobData, 144);
  const int32_t* ids = Field<const int32_t*>(jobData, 160);
  const float cx = Field<float>(jobData, 176), cy = Field<float>(jobData, 180), cz = Field<float>(jobData, 184);
  const uint32_t layerMask = Field<uint32_t>(jobData, 200);
  const int32_t* visit = Field<const int32_t*>(jobData, 208);
  const int32_t visitCount = Field<int32_t>(jobData, 224);
  const float maxDistance = Field<float>(jobData, 228);
  uint8_t* outDraw = Field<uint8_t*>(jobData, 232);
  float* outDecal = Field<float*>(jobData, 248);
  int32_t* outIds = Field<int32_t*>(jobData, 264);
  int32_t* chunks = Field<int32_t*>(jobData, 280);
  int32_t* chunkCountOut = Field<int32_t*>(jobData, 296);

  int32_t chunkCount = 0, j = 0, start = 0;
  for (int32_t k = 0; k < visitCount; ++k) {
    const int64_t d = visit[k];
    // The layer number wraps at 32: layer 33 tests bit 1.
    if (!((layerMask >> (layers[d] & 31)) & 1u)) continue;
    const float* b = bounds + 4 * d;
    const float dx = cx - b[0], dy = cy - b[1], dz = cz - b[2];
    const float dist = Sqrt(dx * dx + dy * dy + dz * dz);
    const float own = distances[2 * d];
    const float limit = (maxDistance < own ? maxDistance : own) + b[3];
    if (dist > limit) continue;
    // Fade falls from 1 to 0 over the last part of the limit. With a limit of 100 and a start
    // fraction of 0.9, distance 95 gives 5 / 10 = 0.5, and 90 or nearer gives 1.
    float fade = (limit - dist) / ((1.0f - distances[2 * d + 1]) * limit);
    // A start fraction of 1 makes the divisor 0; exactly at the limit that is 0 / 0, and the NaN
    // becomes full strength.
    if (fade != fade)
      fade = 1.0f;
    else
      fade = fade < 0.0f ? 0.0f : (fade > 1.0f ? 1.0f : fade);
    CopyBytes(outDraw + 64 * static_cast<int64_t>(j), drawRecords + 64 * d, 64);
    float* rec = outDecal + 16 * static_cast<int64_t>(j);
    const float* m = decalMatrices + 16 * d;
    // Keeps the upper three rows of the axis columns and uses each fourth slot for extra data. The
    // translation column is not copied; its slots carry the fade and the remaining extras.
    for (int c = 0; c < 3; ++c) {
      rec[4 * c] = m[4 * c];
      rec[4 * c + 1] = m[4 * c + 1];
      rec[4 * c + 2] = m[4 * c + 2];
      rec[4 * c + 3] = extraQuad[4 * d + c];
    }
    rec[12] = fade * fadeFactors[d];
    rec[13] = extraPair[2 * d];
    rec[14] = extraPair[2 * d + 1];
    rec[15] = extraQuad[4 * d + 3];
    outIds[j] = ids[d];
    ++j;
    // Chunks are half-open: 600 survivors give 0-250, 250-500 and 500-600.
    if (j - start > kChunkSize - 1) {
      chunks[2 * chunkCount] = start;
      chunks[2 * chunkCount + 1] = j;
      ++chunkCount;
      start = j;
    }
  }
  // Closes a partly filled chunk; with no survivors, or an exact multiple of 250, no empty chunk
  // is added.
  if (j != start) {
    chunks[2 * chunkCount] = start;
    chunks[2 * chunkCount + 1] = j;
    ++chunkCount;
  }
  *chunkCountOut = chunkCount;
  return false;
}

}  // namespace flare::FLARE_VARIANT
