// Box IoU marks, box selection and the selected index triples of non-max suppression, white-box in
// both variants on 8 workers over every split: the marks of stated pairs and of random batches
// against a double-precision IoU, the abort of an unknown box encoding before any mark, the
// selection order with ties, suppression and the score threshold against a stable sort, and the
// end marks and list lengths of full lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "tensor_job_runs.h"

namespace {
using flare::JobId;
using host::JobHost;
using tensortest::Split;
using tensortest::Splits;
using tensortest::VariantPair;
using tensortest::Variants;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
using Box = std::array<float, 4>;

// The job reads this record through a bare pointer, so the order and width of the fields are part
// of the contract. boxCount is the number of boxes in one batch; the number of batches is not
// stored and shows only in the length of the run.
struct IouRecord {
  const float* boxes;
  uint8_t* out;
  int32_t boxCount;
  float threshold;
  int32_t encoding;
};
// marks holds one boxCount by boxCount square per batch, while scores, order and selected hold one
// row of boxCount entries per batch and class. classes is what leads from a row to its batch: row
// f uses the square f / classes.
struct SelectRecord {
  const uint8_t* marks;
  const float* scores;
  int32_t* order;
  int32_t* selected;
  int32_t classes;
  int32_t boxCount;
  int32_t maxPerClass;
  float scoreThreshold;
};
// selected holds batches * classes lists, each listStride entries apart, and out takes three
// integers per selected box: batch, class, box.
struct IndicesRecord {
  const int32_t* selected;
  int32_t* out;
  int32_t* outCount;
  int32_t batches;
  int32_t classes;
  int32_t listStride;
  int32_t limit;
  int32_t maxPerClass;
};

class NmsJobs : public tensortest::TensorJobs {
 protected:
  // The encoding test needs the abort slot bound to the host's recorder. That test also calls
  // SetUp again after it resets the host.
  void SetUp() override {
    TensorJobs::SetUp();
    flare::g_externalSlots[static_cast<int>(flare::External::Abort)] =
        JobHost::ExternalFor(flare::kExternalNames[static_cast<int>(flare::External::Abort)]);
  }
  static host::JobEntryFn Body(const VariantPair& v, JobId id) {
    // fillBodies fills the whole table, so the array needs room for every job even though one
    // entry is used.
    void* bodies[flare::kJobCount];
    v.jobs->fillBodies(bodies);
    return reinterpret_cast<host::JobEntryFn>(bodies[static_cast<int>(id)]);
  }
  // Marks of one batch of boxes, with a guard byte after them.
  static std::vector<uint8_t> RunIou(const VariantPair& v, const std::vector<Box>& boxes, int32_t boxCount, float threshold,
                              int32_t encoding, const Split& s) {
    // boxes holds all batches end to end, and each box has one row of boxCount marks. Three
    // batches of 7 boxes give 21 * 7 = 147 marks.
    const int32_t length = int32_t(boxes.size()) * boxCount;
    std::vector<uint8_t> out(length + 1, 0xAB);
    IouRecord r{boxes[0].data(), out.data(), boxCount, threshold, encoding};
    Run(v, JobId::NmsBoxIouJob, &r, length, s);
    EXPECT_EQ(out[length], 0xAB);
    return out;
  }
};

// ---------------------------------------------------------------- IoU marks

// Intersection over union in double precision, from corners in either order.
double Iou(const Box& a, const Box& b) {
  // Taking the smaller and larger coordinate per axis makes the result independent of which two
  // opposite corners are stored.
  auto lo = [](const Box& x, int axis) { return std::min<double>(x[axis], x[axis + 2]); };
  auto hi = [](const Box& x, int axis) { return std::max<double>(x[axis], x[axis + 2]); };
  double inter = 1, areaA = 1, areaB = 1;
  for (int axis = 0; axis < 2; ++axis) {
    const double overlap = std::min(hi(a, axis), hi(b, axis)) - std::max(lo(a, axis), lo(b, axis));
    // Only a real gap leaves early. Touching boxes have an overlap of 0 and go on to an
    // intersection of 0, which gives the same result here, though the job's marks tell the two
    // apart under a negative threshold.
    if (overlap < 0) return 0;
    inter *= overlap;
    areaA *= hi(a, axis) - lo(a, axis);
    areaB *= hi(b, axis) - lo(b, axis);
  }
  // For {0, 0, 2, 2} and {0, 1, 2, 3} the overlaps are 2 and 1, so the result is 2 / (4 + 4 - 2) =
  // 1/3.
  return inter / (areaA + areaB - inter);
}
// Turns corners into the form used with encoding 1: both centres, then both extents. The absolute
// value keeps extents positive for swapped corners, so {2, 3, 0, 1} becomes {1, 2, 2, 2}.
Box ToCentre(const Box& c) {
  return {(c[0] + c[2]) / 2, (c[1] + c[3]) / 2, std::fabs(c[2] - c[0]), std::fabs(c[3] - c[1])};
}

TEST_F(NmsJobs, IouMarksOfStatedPairs) {
  struct Case {
    const char* name;
    Box a, b;  // corners
    float threshold;
    uint8_t mark;
  };
  // A threshold below zero separates two kinds of zero IoU: disjoint boxes stay unmarked even at
  // -1, while touching boxes are compared and marked at -0.5. The nested pair has IoU 1 / (16 + 1
  // - 1) = 0.0625, just above its threshold.
  const Case cases[] = {
      {"half overlap", {0, 0, 2, 2}, {0, 1, 2, 3}, 0.3f, 1},  // IoU 1/3
      {"half overlap, higher threshold", {0, 0, 2, 2}, {0, 1, 2, 3}, 0.34f, 0},
      {"corners in the other order", {2, 2, 0, 0}, {2, 3, 0, 1}, 0.3f, 1},
      {"disjoint", {0, 0, 1, 1}, {2, 2, 3, 3}, -1.0f, 0},
      {"disjoint on the second axis only", {0, 0, 1, 1}, {0, 2, 1, 3}, -1.0f, 0},
      {"touching, negative threshold", {0, 0, 1, 1}, {1, 0, 2, 1}, -0.5f, 1},
      {"touching, threshold 0", {0, 0, 1, 1}, {1, 0, 2, 1}, 0.0f, 0},
      {"nested", {0, 0, 4, 4}, {1, 1, 2, 2}, 0.0625f - 1e-4f, 1},
  };
  for (const Case& c : cases)
    for (int32_t encoding : {0, 1})
      for (const VariantPair& v : Variants())
        for (const Split& s : Splits()) {
          // Both encodings describe the same pair, so one expected mark serves for both.
          const std::vector<Box> boxes = encoding == 0 ? std::vector<Box>{c.a, c.b}
                                                       : std::vector<Box>{ToCentre(c.a), ToCentre(c.b)};
          const std::vector<uint8_t> m = RunIou(v, boxes, 2, c.threshold, encoding, s);
          // Of the four marks, 1 is box 0 against box 1 and 2 is box 1 against box 0; the two must
          // agree because IoU is symmetric.
          EXPECT_EQ(m[1], c.mark) << c.name << ", encoding " << encoding << ", " << tensortest::Describe(v, s);
          EXPECT_EQ(m[2], c.mark) << c.name << ", encoding " << encoding << ", " << tensortest::Describe(v, s);
          // A box against itself has IoU 1.
          EXPECT_EQ(m[0], c.threshold < 1.0f ? 1 : 0) << c.name;
          EXPECT_EQ(m[3], c.threshold < 1.0f ? 1 : 0) << c.name;
        }
}

TEST_F(NmsJobs, SelfIouIsMarkedBelowThresholdOneOnly) {
  // These coordinates have exact centres (1.375, 4.25) and extents (1.75, 5.5) in float, so the
  // conversion adds no rounding. That matters because 0.99999994f is the largest float below 1:
  // the job has to reach exactly 1 to be marked there and, the comparison being strict, unmarked
  // at 1.
  const std::vector<Box> boxes{{0.5f, 1.5f, 2.25f, 7.0f}};
  for (const VariantPair& v : Variants())
    for (const auto& [threshold, mark] : std::vector<std::pair<float, uint8_t>>{{0.0f, 1}, {0.99999994f, 1}, {1.0f, 0}})
      for (int32_t encoding : {0, 1}) {
        const std::vector<Box> b = encoding == 0 ? boxes : std::vector<Box>{ToCentre(boxes[0])};
        EXPECT_EQ(RunIou(v, b, 1, threshold, encoding, Splits()[0])[0], mark) << threshold << " " << encoding;
      }
}

// Three batches of seven boxes: every split marks the pairs of its batch as the exact IoU does
// (pairs within rounding of the threshold are not judged).
TEST_F(NmsJobs, IouMarksOfRandomBatchesInEverySplit) {
  const int32_t batches = 3, n = 7;
  const float threshold = 0.2f;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(0, 10);
  std::vector<Box> corners(batches * n);
  for (Box& b : corners) {
    // First corners lie within 0 to 4 and sides run from 1 to 4, which crowds the boxes enough for
    // many to overlap.
    b = {d(rng) * 0.4f, d(rng) * 0.4f, 0, 0};
    b[2] = b[0] + 1.0f + d(rng) * 0.3f;
    b[3] = b[1] + 1.0f + d(rng) * 0.3f;
    // Swaps the first axis alone, so some boxes are given by the other pair of opposite corners.
    if (rng() & 1) std::swap(b[0], b[2]);
  }
  // The conversion rounds in float, so the centre form can differ slightly from the corners that
  // the reference uses; the margin around the threshold absorbs this.
  std::vector<Box> centres;
  for (const Box& b : corners) centres.push_back(ToCentre(b));
  int marked = 0;
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits())
      for (int32_t encoding : {0, 1}) {
        const std::vector<uint8_t> m = RunIou(v, encoding == 0 ? corners : centres, n, threshold, encoding, s);
        for (int32_t b = 0; b < batches; ++b)
          for (int32_t row = 0; row < n; ++row)
            for (int32_t col = 0; col < n; ++col) {
              const double iou = Iou(corners[b * n + row], corners[b * n + col]);
              if (std::fabs(iou - threshold) < 1e-4) continue;
              // Rows of all batches follow one another, and a column counts within its batch:
              // batch 1, row 2, column 3 is at (7 + 2) * 7 + 3 = 66.
              const uint8_t mark = m[(b * n + row) * n + col];
              ASSERT_EQ(mark, iou > threshold ? 1 : 0) << b << " " << row << "," << col << " encoding " << encoding
                                                       << ", " << tensortest::Describe(v, s);
              // A box always marks itself at this threshold, so the diagonal is left out of the
              // count.
              marked += mark && row != col;
            }
      }
  EXPECT_GT(marked, 0);  // the batches do hold overlapping pairs
}

TEST_F(NmsJobs, UnknownEncodingAbortsBeforeAnyMark) {
  const std::vector<Box> boxes(5, Box{0, 0, 1, 1});
  for (const VariantPair& v : Variants())
    for (int32_t encoding : {2, -1})
      for (const Split& s : Splits()) {
        // Each run starts from a reset host so that aborts of an earlier run cannot satisfy the
        // check; SetUp then puts the bindings in place again.
        JobHost::Instance().Reset();
        SetUp();
        std::vector<uint8_t> out(25, 0xAB);
        IouRecord r{boxes[0].data(), out.data(), 5, 0.5f, encoding};
        host::RunOptions options;
        options.workers = 8;
        options.policy = s.policy;
        options.seed = s.seed;
        options.chunk = s.chunk;
        // Started on the host directly, since the test needs the RunResult with its list of
        // aborts.
        const host::RunResult result = JobHost::Instance().RunParallelFor(Body(v, JobId::NmsBoxIouJob), &r, 25, options);
        // At least one abort is required but no exact number, as several of the 8 workers may
        // reach the encoding check.
        ASSERT_FALSE(result.aborts.empty()) << tensortest::Describe(v, s);
        for (const host::JobAbort& a : result.aborts) {
          EXPECT_EQ(a.type, "System.ArgumentOutOfRangeException");
          EXPECT_EQ(a.message, "");
        }
        // Covers all 25 marks, so no worker may write any part of its range before aborting.
        EXPECT_EQ(out, std::vector<uint8_t>(25, 0xAB)) << tensortest::Describe(v, s);
      }
}

// ---------------------------------------------------------------- selection

constexpr int32_t kUnset = 0x5A5A5A5A;

// One selection input and the exact row it must leave, including the entries the job must not
// touch. The value for those entries differs from both the end mark -1 and any box index.
struct SelectCase {
  const char* name;
  std::vector<float> scores;                        // one row
  std::vector<std::pair<int32_t, int32_t>> marks;  // (u, v): v suppresses u
  float threshold;
  int32_t maxPerClass;
  std::vector<int32_t> want;  // the row as left, kUnset where the job writes nothing
};

TEST_F(NmsJobs, SelectionKeepsBoxesByScoreAndSuppression) {
  // An end mark is expected only when fewer boxes are kept than the smaller of maxPerClass and the
  // row length. In the suppression case box 0 removes box 1; box 2 overlaps only box 1, which was
  // never kept, so box 2 stays and the row is 0, 2, -1.
  const SelectCase cases[] = {
      {"best two", {0.9f, 0.8f, 0.95f}, {}, 0.5f, 2, {2, 0, kUnset}},
      {"room left: end mark", {0.9f, 0.8f, 0.95f}, {}, 0.5f, 3, {2, 0, 1}},
      {"every box kept, maxPerClass above the box count: no end mark", {0.9f, 0.8f, 0.95f}, {}, 0.5f, 5, {2, 0, 1}},
      {"threshold stops the scan", {0.9f, 0.4f, 0.6f}, {}, 0.5f, 5, {0, 2, -1}},
      {"score equal to the threshold is kept", {0.5f, 0.4f}, {}, 0.5f, 5, {0, -1}},
      {"ties: lower index first", {0.7f, 0.7f}, {}, 0.5f, 5, {0, 1}},
      {"ties among many", {0.3f, 0.7f, 0.7f, 0.3f, 0.7f}, {}, 0.0f, 4, {1, 2, 4, 0, kUnset}},
      {"suppressed box skipped, its own overlap does not count", {0.9f, 0.8f, 0.7f}, {{1, 0}, {2, 1}}, 0.0f, 5,
       {0, 2, -1}},
      {"suppression needs the mark of the lower box", {0.9f, 0.8f}, {{0, 1}}, 0.0f, 5, {0, 1}},
      {"maxPerClass 0", {0.9f, 0.8f}, {}, 0.0f, 0, {kUnset, kUnset}},
      {"negative maxPerClass", {0.9f, 0.8f}, {}, 0.0f, -1, {kUnset, kUnset}},
      {"nothing reaches the threshold", {0.1f, 0.2f}, {}, 0.5f, 5, {-1, kUnset}},
      {"a NaN score does not stop the scan", {0.9f, kNaN, 0.8f}, {}, 0.5f, 1, {0, kUnset, kUnset}},
  };
  for (const SelectCase& c : cases)
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        // Two classes of one batch with the same row each: an end mark past a full row would land on
        // the next row or past the buffer's last row.
        const int32_t n = int32_t(c.scores.size()), rows = 2;
        // A single square is enough: with classes equal to rows, both rows belong to batch 0.
        std::vector<uint8_t> marks(n * n, 0);
        // The row of the square is the candidate and the column is the box already kept. The
        // matrix is deliberately one-sided, so a job that read it transposed would fail.
        for (const auto& [u, w] : c.marks) marks[u * n + w] = 1;
        std::vector<float> scores;
        for (int32_t r = 0; r < rows; ++r) scores.insert(scores.end(), c.scores.begin(), c.scores.end());
        // The extra entry at the end of selected catches an end mark written past the last row.
        std::vector<int32_t> order(rows * n, kUnset), selected(rows * n + 1, kUnset);
        SelectRecord r{marks.data(), scores.data(), order.data(), selected.data(), rows, n, c.maxPerClass, c.threshold};
        Run(v, JobId::NmsSelectBoxesJob, &r, rows, s);
        for (int32_t row = 0; row < rows; ++row)
          for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(selected[row * n + i], c.want[i]) << c.name << " row " << row << " at " << i << ", "
                                                         << tensortest::Describe(v, s);
        EXPECT_EQ(selected[rows * n], kUnset) << c.name;
      }
}

TEST_F(NmsJobs, NoBoxesWriteNothing) {
  for (const VariantPair& v : Variants()) {
    int32_t selected = kUnset;
    // With null inputs any read would fault, and with boxCount 0 a row has no room even for an end
    // mark. The run covers four rows, none of which may write.
    SelectRecord r{nullptr, nullptr, nullptr, &selected, 1, 0, 5, 0.0f};
    Run(v, JobId::NmsSelectBoxesJob, &r, 4, Splits()[1]);
    EXPECT_EQ(selected, kUnset);
  }
}

// Two batches of three classes of 40 boxes (past the insertion-sort size, with many ties and
// random marks) against a stable sort by descending score and the greedy scan.
TEST_F(NmsJobs, SelectionOfLargeRowsFollowsAStableSortByScore) {
  const int32_t batches = 2, classes = 3, n = 40, rows = batches * classes;
  std::mt19937 rng(5);
  std::vector<float> scores(rows * n);
  // Only 13 score levels for 40 boxes guarantee ties in every row. Level 3 / 12 is exactly 0.25,
  // the threshold, so equality with it can occur too.
  for (float& x : scores) x = float(rng() % 13) / 12.0f;
  std::vector<uint8_t> marks(batches * n * n);
  for (uint8_t& m : marks) m = rng() % 9 == 0;
  // 3 and 17 can cut a list short, 40 equals the row length and 100 exceeds it, where the row
  // length has to be the bound.
  for (int32_t maxPerClass : {3, 17, 40, 100}) {
    std::vector<int32_t> want(rows * n, kUnset);
    for (int32_t f = 0; f < rows; ++f) {
      const float* score = scores.data() + f * n;
      std::vector<int32_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      // Equal scores keep their index order, which is the tie rule the job must reproduce with its
      // own sort.
      std::stable_sort(order.begin(), order.end(), [score](int32_t a, int32_t b) { return score[a] > score[b]; });
      std::vector<int32_t> kept;
      for (int32_t u : order) {
        // Scores descend from here on, so the first one below the threshold ends the row.
        if (score[u] < 0.25f || int32_t(kept.size()) == maxPerClass) break;
        bool suppressed = false;
        // Rows of one batch share a square. Row f = 4 is in batch 4 / 3 = 1, so candidate 2
        // against kept box 5 reads 1600 + 80 + 5 = 1685.
        for (int32_t k : kept) suppressed = suppressed || marks[(f / classes) * n * n + u * n + k];
        if (!suppressed) kept.push_back(u);
      }
      std::copy(kept.begin(), kept.end(), want.begin() + f * n);
      // A full list gets no end mark: with 40 boxes kept, the next entry would already belong to
      // the following row.
      if (int32_t(kept.size()) < std::min(maxPerClass, n)) want[f * n + kept.size()] = -1;
    }
    for (const VariantPair& v : Variants())
      for (const Split& s : Splits()) {
        // order is working space whose content is not checked; selected starts unset so that the
        // comparison also covers entries past each end mark.
        std::vector<int32_t> order(rows * n), selected(rows * n, kUnset);
        SelectRecord r{marks.data(), scores.data(), order.data(), selected.data(), classes, n, maxPerClass, 0.25f};
        Run(v, JobId::NmsSelectBoxesJob, &r, rows, s);
        ASSERT_EQ(selected, want) << maxPerClass << ", " << tensortest::Describe(v, s);
      }
  }
}

// ---------------------------------------------------------------- index triples

TEST_F(NmsJobs, SelectedIndicesBecomeTriples) {
  struct Case {
    const char* name;
    std::vector<int32_t> lists;  // batches*classes lists of listStride entries
    int32_t batches, classes, listStride, limit, maxPerClass;
    std::vector<std::array<int32_t, 3>> want;
  };
  // The limit is tested before a list is started, not within it: with limit 2 the first list still
  // gives three triples, and the second list is then skipped. In the second case the middle list
  // begins with -1, so the 6 behind it is never taken.
  const Case cases[] = {
      {"a started list is copied whole", {5, 7, 9, -1, 3, -1, 0, 0}, 1, 2, 4, 2, 4, {{0, 0, 5}, {0, 0, 7}, {0, 0, 9}}},
      {"lists of every batch and class", {4, -1, -1, 6, 1, 2}, 3, 1, 2, 10, 2, {{0, 0, 4}, {2, 0, 1}, {2, 0, 2}}},
      {"maxPerClass ends a list", {1, 2, 3, -1}, 1, 1, 4, 10, 2, {{0, 0, 1}, {0, 0, 2}}},
      {"full lists, maxPerClass above the list length", {1, 2, 3, 4, 5, 6}, 1, 2, 3, 10, 5,
       {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 1, 4}, {0, 1, 5}, {0, 1, 6}}},
      {"maxPerClass 0", {1, 2}, 1, 1, 2, 10, 0, {}},
      {"limit 0", {1, 2}, 1, 1, 2, 0, 2, {}},
      {"no batches", {1, 2}, 0, 1, 2, 10, 2, {}},
      {"no classes", {1, 2}, 1, 0, 2, 10, 2, {}},
  };
  for (const Case& c : cases)
    for (const VariantPair& v : Variants()) {
      // A list read past its room would pick up these entries.
      std::vector<int32_t> lists = c.lists;
      lists.insert(lists.end(), {77, 78, 79});
      // Room for two triples more than expected, so surplus output lands in entries that are
      // checked below.
      std::vector<int32_t> out(3 * (c.want.size() + 2), kUnset);
      int32_t count = kUnset;
      IndicesRecord r{lists.data(), out.data(), &count, c.batches, c.classes, c.listStride, c.limit, c.maxPerClass};
      const host::RunResult result = JobHost::Instance().RunSingle(Body(v, JobId::NmsSelectedIndicesJob), &r);
      ASSERT_TRUE(result.aborts.empty());
      // Where no triple is expected the job leaves the count unwritten, so a caller has to set it
      // beforehand.
      EXPECT_EQ(count, c.want.empty() ? kUnset : int32_t(c.want.size())) << c.name;
      for (size_t t = 0; t < c.want.size(); ++t)
        for (int e = 0; e < 3; ++e) EXPECT_EQ(out[3 * t + e], c.want[t][e]) << c.name << " triple " << t;
      for (size_t i = 3 * c.want.size(); i < out.size(); ++i) EXPECT_EQ(out[i], kUnset) << c.name;
    }
}

// Selection then triples with maxPerClass above the box count: every row's full list stays in its
// row, and the triples stop at each list's end.
TEST_F(NmsJobs, FullListsFromSelectionBecomeTriples) {
  const int32_t classes = 3, n = 3;
  // One line of three scores per class: the first class keeps all its boxes, the second drops 0.1,
  // and the third has nothing at 0.5 or above.
  const std::vector<float> scores{0.9f, 0.8f, 0.95f, 0.1f, 0.6f, 0.7f, 0.3f, 0.2f, 0.1f};
  const std::vector<uint8_t> marks(n * n, 0);
  for (const VariantPair& v : Variants())
    for (const Split& s : Splits()) {
      std::vector<int32_t> order(classes * n), selected(classes * n + 1, kUnset);
      // maxPerClass 8 exceeds the 3 boxes of a row, so the row length has to end each list.
      SelectRecord sel{marks.data(), scores.data(), order.data(), selected.data(), classes, n, 8, 0.5f};
      Run(v, JobId::NmsSelectBoxesJob, &sel, classes, s);
      // The first row is full and has no end mark, the second has one after two boxes, and the
      // third holds only its end mark. The last entry is the guard.
      EXPECT_EQ(selected, (std::vector<int32_t>{2, 0, 1, 2, 1, -1, -1, kUnset, kUnset, kUnset})) << tensortest::Describe(v, s);
      std::vector<int32_t> out(3 * 8, kUnset);
      int32_t count = 0;
      // listStride is n, matching the rows selection has just written, and limit 100 is too high
      // to cut anything off.
      IndicesRecord idx{selected.data(), out.data(), &count, 1, classes, n, 100, 8};
      JobHost::Instance().RunSingle(Body(v, JobId::NmsSelectedIndicesJob), &idx);
      // The lists give 3 + 2 + 0 triples. The full first list has to end at its stride, or box 2
      // of the next row would be taken for the first class.
      EXPECT_EQ(count, 5);
      EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 15),
                (std::vector<int32_t>{0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 1, 2, 0, 1, 1}));
    }
}

}  // namespace
