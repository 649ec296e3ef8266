// Depth ranges of lights and probe boxes per view, and their screen footprints as tile ranges: the
// first and last tile row of an item, and for each row its first and last tile column, by a
// conservative rasterisation of a sphere, a cone or a box, clipped at the near plane.
//
// The per-item state of the tile kernels (the row range being built, the block, the view) lives in
// a TileItem on the worker's stack: the job record is shared by every worker and is only read.
#include "job_kernels/frame/Job.h"
#include "job_kernels/rendering/Geometry.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {

// Reads a T at a byte offset of an untyped record. The offsets used below are the record layouts,
// so they must change together with whatever fills those records.
template <typename T>
T Field(const void* data, int offset) {
  return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(data) + offset);
}
inline const float* FloatsAt(const void* data, int offset) {
  return reinterpret_cast<const float*>(static_cast<const uint8_t*>(data) + offset);
}

constexpr float kDegreesToRadians = 0.017453292f;
// Low half 0x7fff is a minimum of 32767, high half 0x8000 a maximum of -32768. Minimum above
// maximum means empty, and the first Widen replaces both: widening by 5 gives 0x00050005.
constexpr uint32_t kEmptyTileRange = 0x80007fffu;
constexpr int kLightBytes = 128;
constexpr int kBoxBytes = 136;

enum LightKind : int32_t { kSpot = 0, kPoint = 2 };

// View-space point with its depth (-z) as the third component.
inline V3 ToViewDepth(const float* m, V3 p) {
  // The camera looks down negative z, so the flip makes depth positive in front of the eye and
  // lets x / z and y / z project directly.
  V3 v = TransformPoint(m, p);
  v.z = -v.z;
  return v;
}
// The z of ToViewDepth alone, from the matrix's third row (elements 2, 6, 10 and 14).
inline float DepthOf(const float* m, V3 p) { return -(m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]); }

// ---------------------------------------------------------------- tile-range words

inline int16_t RangeMin(uint32_t w) { return static_cast<int16_t>(w & 0xffffu); }
inline int16_t RangeMax(uint32_t w) { return static_cast<int16_t>(w >> 16); }
inline uint32_t MakeRange(int32_t lo, int32_t hi) {
  // The mask keeps the sign bits of a negative lo out of the upper half: MakeRange(-1, 2) is
  // 0x0002ffff, and RangeMin reads -1 back from it.
  return (static_cast<uint32_t>(lo) & 0xffffu) | (static_cast<uint32_t>(hi) << 16);
}
inline uint32_t Widen(uint32_t w, int32_t v) {
  // Narrowing wraps outside 16 bits, so callers pass rows and columns already limited to the grid;
  // the grid itself must have fewer than 32768 of each.
  const int16_t value = static_cast<int16_t>(v);
  const int16_t lo = RangeMin(w) < value ? RangeMin(w) : value;
  const int16_t hi = RangeMax(w) > value ? RangeMax(w) : value;
  return MakeRange(lo, hi);
}
// The union of two ranges, without recording any gap between them. The empty word is neutral here,
// since its halves lose both comparisons to any real range.
inline uint32_t Merge(uint32_t a, uint32_t b) {
  const int16_t lo = RangeMin(a) < RangeMin(b) ? RangeMin(a) : RangeMin(b);
  const int16_t hi = RangeMax(a) > RangeMax(b) ? RangeMax(a) : RangeMax(b);
  return MakeRange(lo, hi);
}

// ---------------------------------------------------------------- one item's rasterisation

struct TileItem {
  const uint8_t* data;
  int32_t view;
  // Word 0 is the item's row range and word 1 + y the column range of row y, the layout
  // LightTileBitsJob reads, so an item needs at least rows + 1 words.
  uint32_t* block;
  uint32_t rowRange;  // the working row range, private to this worker
  const float* m;     // worldToView of the view
  float tilesX, tilesY;
  // Screen-plane y of the grid's two outer row boundaries, and the fraction of that distance
  // between neighbouring boundaries.
  float rowStart, rowEnd, rowStep;
  // Scale and bias that take a screen-plane coordinate to a fraction of the grid; tilesX and
  // tilesY then turn that into a tile index.
  float sx, sy, bx, by;
  int32_t cols, rows;
  float nearDepth;
  bool ortho;
  // Set by RowPass only while its callback runs and read by AddColumn, so AddColumn belongs inside
  // a RowPass callback.
  bool atOuterEdge = false;

  TileItem(const uint8_t* d, int32_t i, uint32_t* words) : data(d) {
    const int32_t itemCount = Field<int32_t>(d, 56);
    const int32_t wordsPerItem = Field<int32_t>(d, 60);
    // Work indices run view by view: with 10 items per view, index 13 is item 3 of view 1.
    view = i / itemCount;
    block = words + static_cast<int64_t>(i) * wordsPerItem;
    rowRange = kEmptyTileRange;
    m = FloatsAt(d, 64 + 64 * view);
    tilesX = Field<float>(d, 192);
    tilesY = Field<float>(d, 196);
    rowStep = Field<float>(d, 204);
    rowStart = Field<float>(d, 208 + 4 * view);
    rowEnd = Field<float>(d, 216 + 4 * view);
    const float* sb = FloatsAt(d, 224 + 16 * view);
    sx = sb[0];
    sy = sb[1];
    bx = sb[2];
    by = sb[3];
    cols = Field<int32_t>(d, 256);
    rows = Field<int32_t>(d, 260);
    nearDepth = Field<float>(d, 264);
    ortho = Field<uint8_t>(d, 268) != 0;
    // Emptied before any shape is rasterised, so a path that marks nothing or returns early still
    // leaves a block that reads as covering no tile.
    for (int32_t w = 0; w < wordsPerItem; ++w) block[w] = kEmptyTileRange;
  }

  int32_t ClampRow(int32_t y) const { return y < 0 ? 0 : (y > rows - 1 ? rows - 1 : y); }

  // A point already projected to the screen plane.
  void MarkProjected(float qx, float qy) {
    const int32_t tx = Trunc((qx * sx + bx) * tilesX);
    const int32_t ty = Trunc((qy * sy + by) * tilesY);
    // A point above or below the grid still pulls the row range to the edge row, while its column
    // is recorded only if the tile exists. With 8 rows, ty = 12 extends the range to row 7 and
    // touches no column word.
    rowRange = Widen(rowRange, ClampRow(ty));
    if (tx >= 0 && tx < cols && ty >= 0 && ty < rows) block[1 + ty] = Widen(block[1 + ty], tx);
  }
  void Mark(V3 p) {
    if (ortho)
      MarkProjected(p.x, p.y);
    else
      MarkProjected(p.x / p.z, p.y / p.z);
  }

  // Widens a row span by the tile column of a projected x, clamped to the grid (NaN gives the last
  // column, except at the grid's outer edges, where a NaN means the shape does not reach the edge).
  void AddColumn(uint32_t& span, float qx) const {
    float t = (qx * sx + bx) * tilesX;
    const float last = static_cast<float>(cols - 1);
    if (t != t) {
      if (!atOuterEdge) span = Widen(span, cols - 1);
      return;
    }
    // Clamping while still in floating point folds huge and infinite values onto the edge columns
    // before the conversion to an integer.
    if (t < 0.0f) t = 0.0f;
    if (t > last) t = last;
    span = Widen(span, Trunc(t));
  }

  void ClampRowRange() {
    if (RangeMin(rowRange) > RangeMax(rowRange)) return;
    int32_t lo = RangeMin(rowRange), hi = RangeMax(rowRange);
    if (lo < 0) lo = 0;
    if (hi > rows - 1) hi = rows - 1;
    rowRange = MakeRange(lo, hi);
  }

  // Calls boundary(planeY, span&) for each row boundary inside the row range; the columns widened
  // into span go to both rows that meet there.
  //
  // A footprint that leaves the grid through its bottom or top edge is widest in the edge row at
  // that edge, where no row meets another: the grid's outer boundaries 0 and `rows` are visited
  // too when the row range reaches them, for their one row, so those rows' spans stay conservative.
  template <typename Boundary>
  void RowPass(Boundary&& boundary) {
    const int32_t lo = RangeMin(rowRange), hi = RangeMax(rowRange);
    if (lo > hi) return;
    auto visit = [&](int32_t b) {
      // With 4 rows and a rowStep of 0.25, boundary 1 lies a quarter of the way from rowStart to
      // rowEnd.
      const float planeY = rowStart + (static_cast<float>(b) * rowStep) * (rowEnd - rowStart);
      uint32_t span = kEmptyTileRange;
      atOuterEdge = b == 0 || b == rows;
      boundary(planeY, span);
      atOuterEdge = false;
      // Boundary b is shared by row b (word 1 + b) and row b - 1 (word b). Merging rather than
      // storing lets several passes add to the same rows.
      if (b < rows) block[1 + b] = Merge(block[1 + b], span);
      if (b > 0) block[b] = Merge(block[b], span);
    };
    // Rows 2 to 4 have the inner boundaries 3 and 4. A range of a single row has none, and then
    // only marked points and the outer edges give it columns.
    for (int32_t b = lo + 1; b <= hi; ++b) visit(b);
    if (lo == 0) visit(0);
    if (hi == rows - 1) visit(rows);
  }

  void StoreRowRange() { block[0] = rowRange; }
};

// A light in view-depth space: L is the apex or centre, D the unit axis, r the range, c the cosine
// of the half-angle. The plane h along the axis holds the rim where the cone meets the sphere.
struct LightShape {
  int32_t kind;
  V3 L, D;
  float r, c, h;
  // Compares the angle only, not the distance, so it suits points already known to lie on the
  // light's sphere.
  bool Inside(V3 p) const { return kind == kPoint || Dot(Normalize(p - L), D) >= c; }
};

inline LightShape ShapeOf(const TileItem& t, const uint8_t* light) {
  LightShape s;
  s.kind = Field<int32_t>(light, 0);
  s.L = ToViewDepth(t.m, Load3(light + 84));
  V3 d = Normalize(TransformDirection(t.m, Load3(light + 68)));
  // The direction needs the same flip as the position, or axis and apex would be in different
  // spaces; unit length is unaffected.
  d.z = -d.z;
  s.D = d;
  s.r = Field<float>(light, 100);
  // The record holds the full cone angle in degrees. For 90 degrees and a range of 10, c is 0.7071
  // and h is 7.071.
  s.c = MathCosf(Field<float>(light, 104) * 0.5f * kDegreesToRadians);
  s.h = s.r * s.c;
  return s;
}

// The points where a circle (centre C, radius r, in a plane through the eye) touches the two lines
// from the eye; false when the eye is inside the circle.
struct Tangents {
  float t0[2], t1[2];
};
inline bool CircleTangents(float cx, float cy, float r, Tangents* out) {
  // Builds each point from its distance cc along the line to the centre and its offset hh to
  // either side. For centre (0, 5) and radius 3: k = 4, hh = 2.4, cc = 3.2, so the points are
  // (-2.4, 3.2) and (2.4, 3.2).
  const float dist2 = cx * cx + cy * cy;
  if (!(dist2 >= r * r)) return false;
  const float dist = Sqrt(dist2);
  const float ux = cx / dist, uy = cy / dist;
  const float k = Sqrt(dist2 - r * r);
  const float hh = r * k / dist;
  const float cc = k * hh / r;
  out->t0[0] = ux * cc + -uy * hh;
  out->t0[1] = uy * cc + ux * hh;
  out->t1[0] = ux * cc + uy * hh;
  out->t1[1] = uy * cc + -ux * hh;
  return true;
}

// 2 atan of both half-angle roots of A sin(t) + B cos(t) + C = 0, in lanes 0 (+ root) and 1.
inline void HalfAngleRoots(float a, float b, float c, float* theta) {
  // With x = tan(t / 2) the equation becomes (C - B)x² + 2Ax + (B + C) = 0, whose roots are tp and
  // tm. For A = 1, B = 0, C = -1 both are 1, giving t = pi / 2. A negative radicand means that no
  // real angle solves it.
  const float root = Sqrt(a * a + b * b - c * c);
  const float tp = (-a + root) / (c - b);
  const float tm = (-a - root) / (c - b);
  const f4 at = MathAtanf4(_mm_setr_ps(tp, tm, 0.0f, 0.0f));
  float lanes[4];
  _mm_storeu_ps(lanes, at);
  theta[0] = 2.0f * lanes[0];
  theta[1] = 2.0f * lanes[1];
}

// The tangent points of the projected base disc's ellipse seen from the eye, in one of the two
// planes through the eye (axis 1 = y, 0 = x, with the depth): disc coordinates (u, v).
inline void DiscSilhouette(V3 B, V3 U, V3 V, float R, int axis, float uv[2][2]) {
  // U must have no component on the dropped screen axis, as the caller's frames ensure. Then U and
  // V stay perpendicular after the projection and are the ellipse's own axes, which the formulas
  // below rely on.
  const float b2[2] = {axis ? B.y : B.x, B.z};
  const float u2[2] = {axis ? U.y : U.x, U.z};
  const float v2[2] = {axis ? V.y : V.x, V.z};
  const float lu = Sqrt(u2[0] * u2[0] + u2[1] * u2[1]);
  const float lv = Sqrt(v2[0] * v2[0] + v2[1] * v2[1]);
  // V points along the dropped axis, so the disc is seen edge-on and collapses to a segment along
  // U; its two ends are the silhouette. This also avoids dividing by lv.
  if (lv < 1e-6f) {
    uv[0][0] = R;
    uv[0][1] = 0.0f;
    uv[1][0] = -R;
    uv[1][1] = 0.0f;
    return;
  }
  const float a = R * lu, b = R * lv;
  // The eye's position in the ellipse's frame, with B as origin and the semi-axes a and b.
  const float ox = (-b2[0] * u2[0] + -b2[1] * u2[1]) / lu;
  const float oy = (-b2[0] * v2[0] + -b2[1] * v2[1]) / lv;
  // The tangent points lie on the eye's polar line x·ox/a² + y·oy/b² = 1. Solving that for y and
  // substituting into the ellipse equation leaves the quadratic A x² + Bq x + C = 0.
  const float m = ox / (a * a);
  const float k = (b * b) / (oy * oy);
  const float A = k * m * m + 1.0f / (a * a);
  const float Bq = -2.0f * k * m;
  const float C = k - 1.0f;
  const float root = Sqrt(Bq * Bq - 4.0f * A * C);
  const float xs[2] = {(-Bq + root) / (2.0f * A), (-Bq - root) / (2.0f * A)};
  for (int n = 0; n < 2; ++n) {
    const float y = (b * b / oy) * (1.0f - m * xs[n]);
    // The roots are lengths in the projected plane; dividing by the projected axis lengths turns
    // them into multiples of the 3D vectors U and V.
    uv[n][0] = xs[n] / lu;
    uv[n][1] = y / lv;
  }
}

// Sphere silhouette in the plane of one screen axis and the depth: the near-cut extremes, replaced
// by the tangent points from the eye that lie in front of the near plane.
inline void SphereSilhouette(float centreAxis, float centreDepth, float r, float clipR, float nearDepth,
                             float p0[2], float p1[2]) {
  // p0 collects the largest axis coordinate and p1 the smallest. If the near plane does not cut
  // the sphere, they start at opposite extremes so that any accepted tangent replaces them.
  if (centreDepth - r < nearDepth) {
    p0[0] = centreAxis + clipR;
    p1[0] = centreAxis - clipR;
    p0[1] = p1[1] = nearDepth;
  } else {
    p0[0] = -kFloatMax;
    p1[0] = kFloatMax;
    p0[1] = p1[1] = 1.0f;
  }
  Tangents t;
  // With the eye inside the circle there are no tangents and the near-cut points stand.
  if (!CircleTangents(centreAxis, centreDepth, r, &t)) return;
  const float* both[2] = {t.t0, t.t1};
  for (const float* q : both) {
    if (!(q[1] >= nearDepth)) continue;
    if (q[0] > p0[0]) p0[0] = q[0], p0[1] = q[1];
    if (q[0] < p1[0]) p1[0] = q[0], p1[1] = q[1];
  }
}

void RasterizePerspectiveLight(TileItem& t, const uint8_t* light) {
  const LightShape s = ShapeOf(t, light);
  if (s.kind != kSpot && s.kind != kPoint) return;
  const V3 L = s.L, D = s.D;
  const float r = s.r, h = s.h, nearDepth = t.nearDepth;
  // Radius of the circle in which the near plane cuts the sphere: r = 5, depth 4 and a near depth
  // of 1 give 4. It has meaning only when the plane reaches the sphere.
  const float clipR = Sqrt(r * r - (nearDepth - L.z) * (nearDepth - L.z));
  auto markIf = [&](V3 p) {
    if (s.Inside(p)) t.Mark(p);
  };

  // Mark divides by depth, so points behind the near plane must be kept from it.
  if (L.z >= nearDepth) t.Mark(L);
  float p0[2], p1[2];
  SphereSilhouette(L.y, L.z, r, clipR, nearDepth, p0, p1);
  markIf({L.x, p0[0], p0[1]});
  markIf({L.x, p1[0], p1[1]});
  SphereSilhouette(L.x, L.z, r, clipR, nearDepth, p0, p1);
  markIf({p0[0], L.y, p0[1]});
  markIf({p1[0], L.y, p1[1]});

  // The cone's frames, side lines and near-plane cut.
  const float R = Sqrt(r * r - h * h);
  const V3 B = L + D * h;
  V3 frameU[2], frameV[2];  // the disc frames of the x (0) and y (1) silhouettes
  bool crosses = false;
  V3 coneU{1, 0, 0}, coneV{0, 0, 0};
  float rho = 0.0f;
  // These stay zero when the eye is inside the cone. Dividing by their zero dot product then gives
  // infinity or NaN, which fails the 0 to 1 tests below, so no side line is used.
  V3 sides[2] = {{0, 0, 0}, {0, 0, 0}};
  auto nearPoint = [&](float theta, V3* p) {
    // w runs along the cone's surface with an axial part of 1, then is scaled until it meets the
    // near plane.
    const V3 w = D + (coneU * MathCosf(theta) + coneV * MathSinf(theta)) * rho;
    V3 q = L + w * ((nearDepth - L.z) / w.z);
    q.z = nearDepth;
    *p = q;
    // Keeps the part between apex and base plane. A negative scale lands on the mirrored cone
    // behind the apex and fails the first test; NaN coordinates fail as well.
    return Dot(Normalize(q - L), D) >= 0.0f && Dot(q - L, D) <= h;
  };
  if (s.kind == kSpot) {
    // The cross product vanishes when D is parallel to the screen axis. The replacement still has
    // no component on that axis, as DiscSilhouette requires.
    frameU[1] = Abs(Abs(D.x) - 1.0f) >= 1e-6f ? Normalize(Cross(D, {1, 0, 0})) : V3{0, 1, 0};
    frameU[0] = Abs(Abs(D.y) - 1.0f) >= 1e-6f ? Normalize(Cross(D, {0, 1, 0})) : V3{1, 0, 0};
    for (int axis = 0; axis < 2; ++axis) frameV[axis] = Cross(D, frameU[axis]);
    for (int axis = 1; axis >= 0; --axis) {
      float uv[2][2];
      DiscSilhouette(B, frameU[axis], frameV[axis], R, axis, uv);
      for (int n = 0; n < 2; ++n) {
        const V3 p = B + frameU[axis] * uv[n][0] + frameV[axis] * uv[n][1];
        if (p.z >= nearDepth) t.Mark(p);
      }
    }
    {
      // U has no depth component, so moving along V alone changes depth. sc is the offset at which
      // the disc reaches the near plane, and w half the chord there: R = 5 and sc = 3 give w = 4.
      const V3 U = Normalize(Cross(D, {0, 0, 1}));
      const V3 V = Cross(D, U);
      const float sc = (nearDepth - B.z) / V.z;
      if (Abs(sc) <= R) {
        const V3 P = B + V * sc;
        const float w = Sqrt(R * R - sc * sc);
        t.Mark(P - U * w);
        t.Mark(P + U * w);
      }
    }

    // Depth half-extent of the base disc: zero when the cone points straight along the depth axis,
    // R when it lies across it. With the apex this bounds the cone's depth and tells whether the
    // near plane cuts it.
    const float reach = R * Sqrt(1.0f - D.z * D.z);
    const float lo = B.z - reach < L.z ? B.z - reach : L.z;
    const float hi = B.z + reach > L.z ? B.z + reach : L.z;
    crosses = lo <= nearDepth && nearDepth <= hi;
    // Perpendicular to both the axis and the line to the eye, so the eye's offset from the axis
    // falls wholly along coneV. With the eye on the axis the default coneU remains.
    const V3 cu = Cross(D, L);
    if (cu.x + cu.y + cu.z != 0.0f) coneU = Normalize(cu);
    coneV = Cross(D, coneU);
    rho = R / h;
    if (crosses) {
      for (int axis = 1; axis >= 0; --axis) {
        const float Dy = axis ? D.y : D.x, Uy = axis ? coneU.y : coneU.x, Vy = axis ? coneV.y : coneV.x;
        float theta[2];
        // Extremes of the near-plane cut along one screen axis: the derivative of w.axis / w.z by
        // theta is set to zero, which leaves an equation in sin and cos with these three
        // coefficients.
        HalfAngleRoots(coneU.z * Dy - Uy * D.z, Vy * D.z - coneV.z * Dy, rho * (Vy * coneU.z - Uy * coneV.z), theta);
        for (float th : theta) {
          V3 p;
          if (nearPoint(th, &p)) t.Mark(p);
        }
      }
    }
    // Outline lines exist only while the eye is outside the cone's angle. They are found in the
    // cross-section through the eye, perpendicular to the axis, as tangents to a circle of radius
    // rp around O.
    if (Dot(Normalize(V3{-L.x, -L.y, -L.z}), D) < s.c) {
      float g = -Dot(L, D);
      // A zero g would shrink that circle to a point and lose the tangent directions.
      if (g == 0.0f) g = 1e-6f;
      // With the eye's plane behind the apex the section belongs to the mirrored cone, so the side
      // vectors are turned round to run towards the base.
      const float sgn = g < 0.0f ? -1.0f : 1.0f;
      const V3 O = L + D * g;
      const float rp = Abs(g) * R / h;
      const V3 minusO{-O.x, -O.y, -O.z};
      const float cuo = Dot(coneU, minusO), cvo = Dot(coneV, minusO);
      // Two points of the eye's polar line, at -1 and 1 along coneU. The tangent points are where
      // that line cuts the circle: rp = 3 with the eye 5 away along coneV gives em = ep = 1.8 and
      // points at ±2.4 along coneU.
      const float am = -1.0f, em = (rp * rp - am * cuo) / cvo;
      const float ap = 1.0f, ep = (rp * rp - ap * cuo) / cvo;
      const float dx = ap - am, dy = ep - em;
      const float len = Sqrt(dx * dx + dy * dy);
      const float nx = dx / len, ny = dy / len;
      const float normalX = ny, normalY = -nx;
      const float dl = am * normalX + em * normalY;
      const float l = Sqrt(rp * rp - dl * dl);
      const float pts[2][2] = {{normalX * dl + nx * l, normalY * dl + ny * l},
                               {normalX * dl - nx * l, normalY * dl - ny * l}};
      // Scaled to length r, the slant length from apex to rim, so a parameter from 0 to 1 covers
      // exactly the cone's side.
      for (int k = 0; k < 2; ++k)
        sides[k] = Normalize(O + coneU * pts[k][0] + coneV * pts[k][1] - L) * (sgn * r);
    }
    const float planes[2] = {t.rowStart, t.rowEnd};
    for (float plane : planes) {
      // Normal of the plane through the eye and one horizontal screen line: each point with y / z
      // equal to plane has a zero dot product with it.
      const V3 n{0, 1, -plane};
      const float sl = Dot(V3{-L.x, -L.y, -L.z}, n) / Dot(sides[0], n);
      if (sl >= 0.0f && sl <= 1.0f) {
        const V3 p = L + sides[0] * sl;
        if (p.z >= nearDepth) t.Mark(p);
      }
    }
  }

  // RowPass visits only boundaries within the row range, so every Mark has to come before this
  // point.
  t.ClampRowRange();
  if (s.kind == kSpot) {
    const V3 U = frameU[1], V = frameV[1];
    // The base disc's plane is the set of points p with Dot(D, p) = k.
    const float k = Dot(D, B);
    t.RowPass([&](float planeY, uint32_t& span) {
      const V3 n{0, 1, -planeY};
      for (const V3& side : sides) {
        const float sl = Dot(V3{-L.x, -L.y, -L.z}, n) / Dot(side, n);
        if (!(sl >= 0.0f && sl <= 1.0f)) continue;
        const V3 p = L + side * sl;
        if (p.z >= nearDepth) t.AddColumn(span, p.x / p.z);
      }
      // Two rays through the eye within the row's plane. Where they meet the base plane they fix a
      // line in disc coordinates, and its chord inside radius R gives the row's columns on the
      // rim.
      const V3 e1{1, planeY, 1}, e2{-1, planeY, 1};
      const V3 q1 = e1 * (k / Dot(D, e1)) - B, q2 = e2 * (k / Dot(D, e2)) - B;
      const float f1[2] = {Dot(q1, U), Dot(q1, V)}, f2[2] = {Dot(q2, U), Dot(q2, V)};
      const float dx = f2[0] - f1[0], dy = f2[1] - f1[1];
      const float len = Sqrt(dx * dx + dy * dy);
      const float nx = dx / len, ny = dy / len;
      const float dl = f1[0] * ny + f1[1] * -nx;
      if (Abs(dl) <= R) {
        const float half = Sqrt(R * R - dl * dl);
        const float footX = ny * dl, footY = -nx * dl;
        const float signs[2] = {1.0f, -1.0f};
        for (float sign : signs) {
          const V3 p = B + U * (footX + sign * nx * half) + V * (footY + sign * ny * half);
          if (p.z >= nearDepth) t.AddColumn(span, p.x / p.z);
        }
      }
      if (crosses) {
        // Seeks the angles at which the near-plane cut crosses this row: w.y * tz = w.z * ty,
        // rearranged into the form HalfAngleRoots solves.
        const float tz = nearDepth - L.z, ty = planeY * nearDepth - L.y;
        float theta[2];
        HalfAngleRoots(rho * (tz * coneV.y - ty * coneV.z), rho * (tz * coneU.y - ty * coneU.z), tz * D.y - ty * D.z,
                       theta);
        for (float th : theta) {
          V3 p;
          if (nearPoint(th, &p)) t.AddColumn(span, p.x / nearDepth);
        }
      }
    });
  }
  // Runs for points and spots alike; for a spot, its columns merge with those of the cone pass.
  t.RowPass([&](float planeY, uint32_t& span) {
    const float yN = planeY * nearDepth;
    const float hw = Sqrt(clipR * clipR - (yN - L.y) * (yN - L.y));
    // Left and right ends of the near-plane circle at this row, kept unless a tangent point in
    // front of the near plane replaces them.
    V3 cand[2] = {{L.x - hw, yN, nearDepth}, {L.x + hw, yN, nearDepth}};
    const float ul = Sqrt(planeY * planeY + 1.0f);
    // U and the x axis span the row's plane, so the sphere's section becomes a circle in (distance
    // along U, x). For planeY = 0.75, U is (0, 0.6, 0.8) and n is (0, 0.8, -0.6).
    const V3 U{0, planeY / ul, 1.0f / ul};
    const V3 n{0, 1.0f / ul, -planeY / ul};
    const float sd = Dot(n, L);
    if (sd * sd <= r * r) {
      const float cr = Sqrt(r * r - sd * sd);
      Tangents tg;
      if (CircleTangents(Dot(L, U), L.x, cr, &tg)) {
        // This plane's tangent order is the mirror of the silhouettes': t1's formula first.
        const float* order[2] = {tg.t1, tg.t0};
        // The first coordinate times U.z is the depth, hence the near test on that product.
        for (int k = 0; k < 2; ++k)
          if (order[k][0] * U.z >= nearDepth) cand[k] = {order[k][1], order[k][0] * U.y, order[k][0] * U.z};
      }
    }
    for (const V3& p : cand)
      if (s.Inside(p)) t.AddColumn(span, p.x / p.z);
  });
  t.StoreRowRange();
}

void RasterizeOrthographicLight(TileItem& t, const uint8_t* light) {
  const LightShape s = ShapeOf(t, light);
  const V3 L = s.L, D = s.D;
  const float r = s.r, h = s.h;
  const float R = Sqrt(r * r - h * h);
  const bool sphere = s.kind == kPoint;
  const bool cone = s.kind == kSpot;
  auto inside = [&](V3 p) { return sphere || Dot(Normalize(p - L), D) >= s.c; };

  // This projection never divides by depth, so points are marked without a near-plane test.
  t.Mark(L);
  const V3 extremes[4] = {{0, -r, 0}, {0, r, 0}, {-r, 0, 0}, {r, 0, 0}};
  for (const V3& o : extremes)
    if (inside(L + o)) t.Mark(L + o);
  const V3 B = L + D * h;
  // The screen axes flattened into the disc's plane; stepping R along them from B reaches the top,
  // bottom and side extremes of the projected disc.
  const V3 up = Normalize(V3{0, 1, 0} - D * D.y);
  const V3 right = Normalize(V3{1, 0, 0} - D * D.x);
  if (cone) {
    t.Mark(B - up * R);
    t.Mark(B + up * R);
    t.Mark(B - right * R);
    t.Mark(B + right * R);
  }
  t.ClampRowRange();
  float E[2][2] = {};
  if (cone) {
    // A sphere at distance e along the axis with radius f touches the cone along its rim, so the
    // cone's outline is the pair of tangents from L to that sphere's circle. For r = 5, h = 4, R =
    // 3: e = 6.25 and f = 3.75.
    const float e = h + R * R / h;
    const float f = R * Sqrt(R * R / (h * h) + 1.0f);
    const float planar = D.x * D.x + D.y * D.y;
    const float kappa = 1.0f / planar;
    // Shifts from the circle's centre back to the foot of the tangent chord, in units of D.
    // Continuing the example with D = (1, 0, 0): g = -2.25, sl = 3, and the tangent points lie at
    // (4, ±3) from L.
    const float g = -(R * R) * (1.0f / h) * kappa;
    const float px = L.x + (e + g) * D.x, py = L.y + (e + g) * D.y;
    const float sl = Sqrt((f * f - g * g * planar) * kappa);
    E[0][0] = px - sl * D.y;
    E[0][1] = py + sl * D.x;
    E[1][0] = px + sl * D.y;
    E[1][1] = py - sl * D.x;
  }
  t.RowPass([&](float planeY, uint32_t& span) {
    const float dy = planeY - L.y;
    const float hw = Sqrt(r * r - dy * dy);
    const float xs[2] = {-hw, hw};
    for (float x : xs)
      if (sphere || Dot(Normalize(V3{x, dy, 0}), D) >= s.c) t.AddColumn(span, L.x + x);
    if (!cone) return;
    // The row line cuts the projected disc only between its lowest and highest point. tt is the
    // distance along up to that cut, and side the half-chord there, foreshortened in x.
    if (B.y - R * up.y <= planeY && planeY <= B.y + R * up.y) {
      const float tt = (planeY - B.y) / up.y;
      const float x0 = B.x + tt * up.x;
      const float side = Sqrt(R * R - tt * tt) * (-D.z / Sqrt(D.x * D.x + D.z * D.z));
      t.AddColumn(span, x0 - side);
      t.AddColumn(span, x0 + side);
    }
    for (const auto& end : E) {
      // Position along the outline line from L to its tangent point; values outside 0 to 1 lie
      // beyond the cone's side.
      const float tk = dy / (end[1] - L.y);
      if (tk >= 0.0f && tk <= 1.0f) t.AddColumn(span, L.x + tk * (end[0] - L.x));
    }
  });
  t.StoreRowRange();
}

// Corner k of the unit cube: x from bit 2, y from bit 1, z from bit 0.
inline V3 CubeCorner(int k) { return {(k & 4) ? 1.0f : -1.0f, (k & 2) ? 1.0f : -1.0f, (k & 1) ? 1.0f : -1.0f}; }
// A corner and its three neighbours; the four rows name the twelve edges once each.
constexpr int kCubeEdges[4][4] = {{0, 4, 2, 1}, {3, 7, 1, 2}, {5, 1, 7, 4}, {6, 2, 4, 7}};

// Without rotation the result is the identity quaternion, with w last, and the matrix at offset 24
// is not read.
inline void BoxRotation(const uint8_t* box, bool rotate, float q[4]) {
  q[0] = q[1] = q[2] = 0.0f;
  q[3] = 1.0f;
  if (rotate) MatrixGetRotation(box + 24, q);
}

// Projects the box's corners and its edges' near-plane crossings, wraps them in a convex hull,
// then intersects the hull's edges with the row boundaries.
void RasterizeProbeBox(TileItem& t, const uint8_t* box, bool rotate) {
  float q[4];
  BoxRotation(box, rotate, q);
  const V3 centre = Load3(box), ext = Load3(box + 12);
  V3* corners = static_cast<V3*>(MallocTracked(96, 4, 2, 0));
  // Room for 20 points of two floats: at most 8 corners plus one crossing for each of 12 edges.
  float* points = static_cast<float*>(MallocTracked(160, 4, 2, 0));
  FillBytes(corners, 0, 96);
  FillBytes(points, 0, 160);
  int32_t n = 0, leftmost = 0;
  auto append = [&](V3 p) {
    points[2 * n] = t.ortho ? p.x : p.x / p.z;
    points[2 * n + 1] = t.ortho ? p.y : p.y / p.z;
    // The leftmost point is certain to be on the hull, so the walk can start there.
    if (points[2 * n] < points[2 * leftmost]) leftmost = n;
    ++n;
  };
  for (int k = 0; k < 8; ++k) {
    const V3 c = CubeCorner(k);
    corners[k] = ToViewDepth(t.m, centre + Rotate(q, {c.x * ext.x, c.y * ext.y, c.z * ext.z}));
    if (corners[k].z >= t.nearDepth) append(corners[k]);
  }
  for (const auto& row : kCubeEdges) {
    const V3 a = corners[row[0]];
    for (int e = 1; e < 4; ++e) {
      const V3 b = corners[row[e]];
      // Must use the same comparison as the corner test above. Differing sides also guarantee that
      // the depths differ, so the division below is not by zero.
      if ((a.z >= t.nearDepth) == (b.z >= t.nearDepth)) continue;
      append(a + (b - a) * ((t.nearDepth - a.z) / (b.z - a.z)));
    }
  }
  float* hull = static_cast<float*>(MallocTracked(static_cast<int64_t>(n) * 8, 4, 2, 0));
  if (hull != nullptr) FillBytes(hull, 0, static_cast<uint64_t>(n) * 8);
  // With the whole box behind the near plane there are no points, and the block keeps its empty
  // ranges.
  if (n > 0) {
    int32_t hullCount = 0, current = leftmost;
    do {
      const float cx = points[2 * current], cy = points[2 * current + 1];
      t.MarkProjected(cx, cy);
      hull[2 * hullCount] = cx;
      hull[2 * hullCount + 1] = cy;
      ++hullCount;
      int32_t candidate = 0;
      for (int32_t j = 0; j < n; ++j) {
        // The current point cannot be its own successor, so the next point in turn takes its
        // place.
        if (candidate == current) {
          candidate = j;
          continue;
        }
        const float ex = points[2 * candidate] - cx, ey = points[2 * candidate + 1] - cy;
        const float vx = points[2 * j] - cx, vy = points[2 * j + 1] - cy;
        const float cross = ex * vy - ey * vx;
        // Takes the point lying counterclockwise of the candidate direction: from (0, 0),
        // candidate (1, 0) loses to (1, 1) with a cross product of 1. On a straight line the
        // farther point wins, which skips points in the middle of an edge.
        if (cross > 0.0f || (cross == 0.0f && ex * ex + ey * ey < vx * vx + vy * vy)) candidate = j;
      }
      current = candidate;
    } while (current != leftmost && hullCount < n);
    t.ClampRowRange();
    t.RowPass([&](float planeY, uint32_t& span) {
      for (int32_t e = 0; e < hullCount; ++e) {
        const float* a = hull + 2 * e;
        const float* b = hull + 2 * (e + 1 < hullCount ? e + 1 : 0);
        // A horizontal edge divides by zero and fails the test below; its neighbours share its end
        // points and supply the columns.
        const float s = (planeY - a[1]) / (b[1] - a[1]);
        if (s >= 0.0f && s <= 1.0f) t.AddColumn(span, a[0] + (b[0] - a[0]) * s);
      }
    });
    t.StoreRowRange();
  }
  if (hull != nullptr) FreeTracked(hull, 2);
  FreeTracked(points, 2);
  FreeTracked(corners, 2);
}

}  // namespace

bool LightDepthRangeJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint8_t* lights = Field<const uint8_t*>(jobData, 128);
    const int32_t count = Field<int32_t>(jobData, 136);
    float* out = Field<float*>(jobData, 144);
    for (int32_t i = begin; i < end; ++i) {
      // One matrix of 64 bytes per view; the lights start at offset 128, which leaves room for
      // two. Results are stored view by view, two floats per light.
      const float* m = FloatsAt(jobData, 64 * (i / count));
      const uint8_t* light = lights + static_cast<int64_t>(i % count) * kLightBytes;
      const int32_t kind = Field<int32_t>(light, 0);
      const V3 position = Load3(light + 84);
      const float r = Field<float>(light, 100);
      const float d = DepthOf(m, position);
      float lo = d - r, hi = d + r;
      if (kind == kSpot) {
        const float a = Field<float>(light, 104) * kDegreesToRadians * 0.5f;
        const float cosA = MathCosf(a);
        const float h = r * cosA;
        const V3 base = position + Load3(light + 68) * h;
        const V3 A = ToViewDepth(m, base) - ToViewDepth(m, position);
        // The sine of the complement is the cosine, so this is h * tan(a), the radius of the base
        // disc.
        const float R = h * MathSinf(a) / MathSinf(1.5707964f - a);
        // Sine of the angle between the cone's axis and the depth direction, which scales the
        // disc's radius to its extent in depth.
        const float e = Sqrt(1.0f - A.z * A.z / Dot(A, A));
        // If the cone contains the direction towards the viewer, the sphere's nearest point d - r
        // stands; otherwise the nearest point is the apex or the rim. The test for hi mirrors
        // this. A 90 degree cone of range 10 pointing straight away gets d to d + 10.
        if (-A.z < h * cosA) {
          const float c = DepthOf(m, base) - e * R;
          lo = c < d ? c : d;
        }
        if (A.z < h * cosA) {
          const float c = DepthOf(m, base) + e * R;
          hi = c > d ? c : d;
        }
      } else if (kind != kPoint) {
        // Other kinds get an inverted range, stored after the clamp below as kFloatMax and 0.
        lo = kFloatMax;
        hi = -kFloatMax;
      }
      // Depths behind the eye become 0: depth 3 with range 5 gives 0 to 8.
      out[2 * i] = lo > 0.0f ? lo : 0.0f;
      out[2 * i + 1] = hi > 0.0f ? hi : 0.0f;
    }
  });
}

bool ProbeBoxDepthRangeJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint8_t* boxes = Field<const uint8_t*>(jobData, 128);
    const int32_t count = Field<int32_t>(jobData, 136);
    const bool rotate = Field<uint8_t>(jobData, 144) != 0;
    float* out = Field<float*>(jobData, 152);
    for (int32_t i = begin; i < end; ++i) {
      const float* m = FloatsAt(jobData, 64 * (i / count));
      const uint8_t* box = boxes + static_cast<int64_t>(i % count) * kBoxBytes;
      float q[4];
      BoxRotation(box, rotate, q);
      const V3 centre = Load3(box), ext = Load3(box + 12);
      // Depth is linear in position, so the eight corners bound the whole box. Unlike the lights'
      // ranges, these may be negative.
      float lo = kFloatMax, hi = -kFloatMax;
      for (int k = 0; k < 8; ++k) {
        const V3 c = CubeCorner(k);
        const float depth = DepthOf(m, centre + Rotate(q, {c.x * ext.x, c.y * ext.y, c.z * ext.z}));
        if (depth < lo) lo = depth;
        if (depth > hi) hi = depth;
      }
      out[2 * i] = lo;
      out[2 * i + 1] = hi;
    }
  });
}

bool LightTileRangesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint8_t* data = static_cast<const uint8_t*>(jobData);
    const uint8_t* lights = Field<const uint8_t*>(data, 0);
    const int32_t lightCount = Field<int32_t>(data, 8);
    const uint8_t* boxes = Field<const uint8_t*>(data, 16);
    const bool rotate = Field<uint8_t>(data, 32) != 0;
    uint32_t* words = Field<uint32_t*>(data, 40);
    const int32_t itemCount = Field<int32_t>(data, 56);
    for (int32_t i = begin; i < end; ++i) {
      // Construction also empties the item's block. Each work index owns one block, so workers
      // never write the same words.
      TileItem t(data, i, words);
      const int32_t item = i % itemCount;
      // Each view lists its lights first, then its boxes: with 6 lights among 10 items, index 17
      // is item 7 of view 1, which is box 1.
      if (item >= lightCount)
        RasterizeProbeBox(t, boxes + static_cast<int64_t>(item - lightCount) * kBoxBytes, rotate);
      else if (t.ortho)
        RasterizeOrthographicLight(t, lights + static_cast<int64_t>(item) * kLightBytes);
      else
        RasterizePerspectiveLight(t, lights + static_cast<int64_t>(item) * kLightBytes);
    }
  });
}

}  // namespace flare::FLARE_VARIANT
