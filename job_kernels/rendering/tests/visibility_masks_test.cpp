// Masks and compaction of the visibility jobs against direct loops: under 8 workers, with ranges
// of 64 and with one range of all indices (taken in blocks of 64), compared as multisets where the
// order across blocks is not fixed.
#include <algorithm>
#include <random>
#include <thread>
#include <tuple>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

// Tests run the visibility jobs on random or hand-made tables and compare the outputs with a plain
// loop over the same tables. That loop computes the expected result first or once for all
// variants; then Use binds a variant, a zeroed record gets its pointers at byte offsets, and the
// job runs under one of the splits built here. Jobs that append advance a shared counter or list
// length, which the tests start above zero in most cases to show that earlier slots are respected.
// Inputs that a job modifies are copied anew for each run, and spare elements filled with known
// values reveal writes past the end.
host::RunOptions Split(int workers, host::RangePolicy policy, int32_t chunk = 64) {
  host::RunOptions o;
  o.workers = workers;
  o.policy = policy;
  o.chunk = chunk;
  return o;
}
// Splits of the jobs that address word begin / 64, and of those that take any range.
std::vector<host::RunOptions> AlignedSplits() {
  // Ranges have to start on a multiple of 64 for these jobs: index 100 is bit 36 of word 1, so a
  // range starting there would share its word with the range before. Ranges of 128 span two words.
  return {Split(8, host::RangePolicy::SmallRanges, 64), Split(8, host::RangePolicy::SmallRanges, 128),
          Split(1, host::RangePolicy::OneRange)};
}
std::vector<host::RunOptions> AnySplits() {
  auto v = AlignedSplits();
  v.push_back(Split(8, host::RangePolicy::RandomSplits));
  return v;
}

ListRecord List(std::vector<int32_t>& items) {
  // The record only borrows the vector's storage, so the vector must outlive it and must not grow.
  // Length equals capacity, which suits the lookup tables it is used for.
  return ListRecord{items.data(), static_cast<int32_t>(items.size()), static_cast<int32_t>(items.size()), 1, 0};
}

class VisibilityMasksTest : public RenderingTest {};

TEST_F(VisibilityMasksTest, CompactFlaggedGathersFlaggedHandles) {
  constexpr int kN = 300, kDense = 400, kShared = 50;
  std::mt19937 rng(5);
  // A handle is at most 299 + 9 = 308, so the kN + 10 entries of handleToIndex cover them all.
  std::vector<uint32_t> handles(kN);
  std::vector<int32_t> handleToIndex(kN + 10), indexToShared(kDense), sharedToShared(kShared + 5), values(kDense);
  std::vector<uint8_t> flags(2 * kShared);
  std::vector<float> bounds(6 * kDense);
  for (int h = 0; h < kN + 10; ++h) handleToIndex[h] = (h * 7 + 3) % kDense;
  for (int i = 0; i < kDense; ++i) {
    indexToShared[i] = rng() % (kShared + 5);
    values[i] = 1000 + i;
    for (int c = 0; c < 6; ++c) bounds[6 * i + c] = i + 0.1f * c;
  }
  for (int s = 0; s < kShared + 5; ++s) sharedToShared[s] = rng() % kShared;
  // Only bit 0 of a pair's first byte selects. Bit 1 is set at random to show that it has no
  // influence.
  for (int s = 0; s < kShared; ++s) flags[2 * s] = static_cast<uint8_t>(rng() % 2 | (rng() % 2) << 1);
  // Positions 128 to 191 are all empty, which gives one block of 64 with nothing to write;
  // elsewhere about a quarter are empty.
  for (int k = 0; k < kN; ++k) handles[k] = (k % 64 < 64 && (k / 64) == 2) || rng() % 4 == 0 ? 0xFFFFFFFFu : k + rng() % 10;
  // Neighbouring positions can draw the same handle, and such duplicates are each written, so a
  // multiset is needed rather than a set.
  std::multiset<std::tuple<uint32_t, int32_t, float, float, float>> expected;
  for (int k = 0; k < kN; ++k) {
    const uint32_t h = handles[k];
    // The empty marker must be skipped before the lookup, since it is no index into handleToIndex.
    if (h == 0xFFFFFFFFu) continue;
    const int i = handleToIndex[h];
    // Handle 10 leads to index (70 + 3) % 400 = 73, then through both shared tables to a flag. If
    // that is set, the entry holds value 1073 and the first three of the six bounds, 73, 73.1 and
    // 73.2.
    if (flags[2 * sharedToShared[indexToShared[i]]] & 1) expected.insert({h, values[i], bounds[6 * i], bounds[6 * i + 1], bounds[6 * i + 2]});
  }
  for (const flare::VariantTable* variant : Variants()) {
    for (const host::RunOptions& o : AnySplits()) {
      Use(*variant);
      ListRecord h2i = List(handleToIndex), s2s = List(sharedToShared);
      // Output starts at slot 5, and the arrays have kN + 5 places so that even a full selection
      // would fit.
      int32_t counter = 5;
      std::vector<uint32_t> outHandles(kN + 5, 0xEEEEEEEE);
      std::vector<int32_t> outValues(kN + 5, -7);
      std::vector<float> outCentres(3 * (kN + 5), -7);
      JobRecord r;
      r.Set(0, handles.data()).Set(32, &h2i).Set(56, indexToShared.data()).Set(104, bounds.data());
      r.Set(120, values.data()).Set(272, &s2s).Set(360, flags.data()).Set(440, &counter);
      r.Set(448, outHandles.data()).Set(464, outValues.data()).Set(480, outCentres.data());
      ASSERT_TRUE(Parallel(JobId::CompactFlaggedJob, r.bytes, kN, o).aborts.empty());
      // Checked with ASSERT because the counter bounds the reads below.
      ASSERT_EQ(5 + static_cast<int>(expected.size()), counter);
      std::multiset<std::tuple<uint32_t, int32_t, float, float, float>> got;
      for (int s = 5; s < counter; ++s)
        got.insert({outHandles[s], outValues[s], outCentres[3 * s], outCentres[3 * s + 1], outCentres[3 * s + 2]});
      EXPECT_EQ(expected, got) << variant->name << " workers " << o.workers;
      // The slot after the last entry must still hold its fill value. It exists because the empty
      // block keeps the counter well below kN + 5.
      EXPECT_EQ(0xEEEEEEEEu, outHandles[counter]);
    }
  }
}

TEST_F(VisibilityMasksTest, CompactFlaggedWritesABlockInIndexOrderAtItsReservedSlots) {
  for (const flare::VariantTable* variant : Variants()) {
    Use(*variant);
    std::vector<uint32_t> handles(192, 0xFFFFFFFFu);
    // All selected handles lie in the block that starts at 128, so their order is fixed whatever
    // the workers do and plain vectors can be compared.
    for (int k : {128, 129, 130, 131}) handles[k] = k;
    std::vector<int32_t> handleToIndex(192), indexToShared(192, 0), sharedToShared = {0, 1}, values(192);
    for (int i = 0; i < 192; ++i) handleToIndex[i] = i, values[i] = 10 * i;
    indexToShared[130] = 1;  // shared index 1 is not flagged: mask 0b1011
    // Shared index 0 has flag byte 1 and shared index 1 has flag byte 2. The latter is nonzero but
    // has bit 0 clear, so handle 130 must be dropped.
    std::vector<uint8_t> flags = {1, 0, 2, 0};
    std::vector<float> bounds(6 * 192, 1.5f);
    ListRecord h2i = List(handleToIndex), s2s = List(sharedToShared);
    int32_t counter = 5;
    std::vector<uint32_t> outHandles(10, 0);
    std::vector<int32_t> outValues(10, 0);
    std::vector<float> outCentres(30, 0);
    JobRecord r;
    r.Set(0, handles.data()).Set(32, &h2i).Set(56, indexToShared.data()).Set(104, bounds.data());
    r.Set(120, values.data()).Set(272, &s2s).Set(360, flags.data()).Set(440, &counter);
    r.Set(448, outHandles.data()).Set(464, outValues.data()).Set(480, outCentres.data());
    ASSERT_TRUE(Parallel(JobId::CompactFlaggedJob, r.bytes, 192, Split(3, host::RangePolicy::SmallRanges)).aborts.empty());
    // Mask 0b1011 has three bits, so the counter goes from 5 to 8 and handles 128, 129 and 131
    // take slots 5 to 7.
    EXPECT_EQ(8, counter) << variant->name;
    EXPECT_EQ((std::vector<uint32_t>{128, 129, 131}), std::vector<uint32_t>(outHandles.begin() + 5, outHandles.begin() + 8));
    EXPECT_EQ((std::vector<int32_t>{1280, 1290, 1310}), std::vector<int32_t>(outValues.begin() + 5, outValues.begin() + 8));
  }
}

TEST_F(VisibilityMasksTest, BitArrayToMasksPicksBitsThroughTheIndexTable) {
  constexpr int kN = 200;
  std::mt19937 rng(9);
  std::vector<uint64_t> bits(20);
  for (auto& b : bits) b = (uint64_t{rng()} << 32) | rng();
  std::vector<int32_t> indices(kN);
  for (auto& i : indices) i = rng() % (64 * 20);
  std::vector<uint64_t> expected(5, 0);
  // If position 70 holds index 100, bit 36 of bits[1] is copied to bit 6 of expected[1].
  for (int k = 0; k < kN; ++k)
    if ((bits[indices[k] / 64] >> (indices[k] % 64)) & 1) expected[k / 64] |= uint64_t{1} << (k % 64);
  expected[4] = 0xABCDu;  // past the last range: untouched
  for (const flare::VariantTable* variant : Variants()) {
    for (const host::RunOptions& o : AlignedSplits()) {
      Use(*variant);
      // The old pattern must vanish: 200 bits fill three words and 8 bits of the fourth, whose
      // upper 56 bits are expected to be zero. The job thus has to store whole words, not OR into
      // them.
      std::vector<uint64_t> out(5, 0x5555555555555555ull);
      out[4] = 0xABCDu;
      JobRecord r;
      r.Set(8, bits.data()).Set(56, indices.data()).Set(224, out.data());
      ASSERT_TRUE(Parallel(JobId::BitArrayToMasksJob, r.bytes, kN, o).aborts.empty());
      EXPECT_EQ(expected, out) << variant->name << " workers " << o.workers << " chunk " << o.chunk;
    }
  }
}

// Eight views OR their masks into one shared bit array at the same time.
TEST_F(VisibilityMasksTest, BoolsToBitArrayOrsEveryViewIntoTheSharedWords) {
  constexpr int kN = 1000, kViews = 8, kWords = (kN + 63) / 64;
  std::mt19937 rng(13);
  std::vector<std::vector<uint8_t>> bytes(kViews, std::vector<uint8_t>(kN));
  // 1000 bits take 16 words; the extra word at the end must come back unchanged.
  std::vector<uint64_t> initial(kWords + 1);
  // ANDing two draws sets about a quarter of the bits. They have to survive, since the views only
  // add to them.
  for (auto& w : initial) w = (uint64_t{rng() & rng()} << 32) | (rng() & rng());
  std::vector<uint64_t> expected = initial;
  for (int v = 0; v < kViews; ++v)
    for (int k = 0; k < kN; ++k) {
      // Any nonzero byte counts as true, including values such as 2 or 128 whose lowest bit is
      // clear.
      bytes[v][k] = rng() % 9 == 0 ? static_cast<uint8_t>(1 + rng() % 255) : 0;
      if (bytes[v][k]) expected[k / 64] |= uint64_t{1} << (k % 64);
    }
  for (const flare::VariantTable* variant : Variants()) {
    Use(*variant);
    std::vector<uint64_t> words = initial;
    // Both vectors get their full size before a thread starts, so the elements stay in place while
    // the threads use them, and each thread writes only its own result.
    std::vector<JobRecord> records(kViews);
    std::vector<std::thread> views;
    std::vector<host::RunResult> results(kViews);
    for (int v = 0; v < kViews; ++v) {
      records[v].Set(0, bytes[v].data()).Set(24, words.data());
      // The view number is captured by value because the loop changes it while earlier threads
      // run. With two workers per view, several threads can update one word at once, and a lost
      // update would show as a missing bit.
      views.emplace_back([&, v] {
        results[v] = Parallel(JobId::BoolsToBitArrayJob, records[v].bytes, kN,
                              Split(2, host::RangePolicy::SmallRanges, v % 2 ? 64 : 128));
      });
    }
    // Results and words may be read only after all threads have been joined.
    for (auto& t : views) t.join();
    for (const auto& r : results) EXPECT_TRUE(r.aborts.empty());
    EXPECT_EQ(expected, words) << variant->name;
  }
}

// Both vectors have the same length, one bit per item, and may hold more words than itemCount
// needs.
struct NewlyVisibleCase {
  int32_t itemCount;
  std::vector<uint64_t> kept, incoming;
};

TEST_F(VisibilityMasksTest, NewlyVisibleReportsBitsThatLeftTheIncomingWord) {
  std::mt19937 rng(21);
  // In the first case only bit 2 is kept but not incoming, so its value 7 is reported and kept
  // becomes 0b011. In the second, 64 + 6 = 70 items are reported, and the third word counts for
  // nothing because it starts at item 128.
  std::vector<NewlyVisibleCase> cases = {{64, {0b110}, {0b011}}, {70, {~0ull, ~0ull, ~0ull}, {0, 0, ~0ull}}};
  NewlyVisibleCase big{1000, std::vector<uint64_t>(20), std::vector<uint64_t>(20)};  // 4 words past the count
  for (int w = 0; w < 20; ++w) {
    big.kept[w] = (uint64_t{rng()} << 32) | rng();
    big.incoming[w] = (uint64_t{rng()} << 32) | rng();
  }
  cases.push_back(big);
  for (const flare::VariantTable* variant : Variants()) {
    for (const NewlyVisibleCase& c : cases) {
      // An index of this job is a whole word, not a bit, so random splits cannot divide a word
      // between workers.
      for (const host::RunOptions& o : {Split(1, host::RangePolicy::OneRange), Split(8, host::RangePolicy::RandomSplits)}) {
        Use(*variant);
        const int words = static_cast<int>(c.kept.size());
        std::vector<int32_t> values(64 * words);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(3 * i + 1);
        std::vector<uint64_t> kept = c.kept, incoming = c.incoming;
        std::multiset<int32_t> expected;
        std::vector<uint64_t> expectedKept(words);
        for (int w = 0; w < words; ++w)
          for (int b = 0; b < 64; ++b) {
            // Bits at or past the item count are neither reported nor kept, even when they are set
            // in both words.
            if (64 * w + b >= c.itemCount) continue;
            const bool was = (c.kept[w] >> b) & 1, now = (c.incoming[w] >> b) & 1;
            if (was && !now) expected.insert(values[64 * w + b]);
            // The new kept word is the incoming word cut to the item count, whether or not a bit
            // was kept before.
            if (now) expectedKept[w] |= uint64_t{1} << b;
          }
        int32_t itemCount = c.itemCount, counter = 2;
        std::vector<int32_t> out(64 * words + 20, -1);
        JobRecord r;
        // The output base 10 and the counter's start of 2 add up, so the first value lands in slot
        // 12.
        r.Set<int32_t>(0, 10).Set(8, &itemCount).Set(32, values.data()).Set(136, incoming.data());
        r.Set(168, kept.data()).Set(248, &counter).Set(256, out.data());
        ASSERT_TRUE(Parallel(JobId::NewlyVisibleJob, r.bytes, words, o).aborts.empty());
        EXPECT_EQ(2 + static_cast<int>(expected.size()), counter);
        EXPECT_EQ(expected, Multiset(out.data() + 12, expected.size())) << variant->name << " items " << c.itemCount;
        EXPECT_EQ(-1, out[12 + expected.size()]);
        EXPECT_EQ(expectedKept, kept);
        // The incoming words are cleared as well, including those past the item count.
        EXPECT_EQ(std::vector<uint64_t>(words, 0), incoming);
      }
    }
  }
}

TEST_F(VisibilityMasksTest, SelectPendingType1SelectsOddPendingChosenHandlesOnce) {
  constexpr int kN = 256;
  std::mt19937 rng(33);
  std::vector<uint32_t> handles(kN), indexToShared(kN);
  std::vector<int32_t> handleToIndex(kN * 2), sharedToShared(kN), sharedValues(kN);
  for (auto& h : handles) h = rng() % (2 * kN);
  for (int i = 0; i < 2 * kN; ++i) handleToIndex[i] = (i * 5) % kN;
  // Handle 3 maps to index 15, shared index 45, then 52, and so to value 152. The tables use
  // different steps so that leaving out a lookup gives another value.
  for (int i = 0; i < kN; ++i) indexToShared[i] = (i * 3) % kN, sharedToShared[i] = (i + 7) % kN, sharedValues[i] = 100 + i;
  // Pending bits are addressed by handle, hence 2 * kN of them, while choice and done bits are
  // addressed by position.
  std::vector<uint64_t> pending(2 * kN / 64), choice(kN / 64), done0(kN / 64);
  for (auto& w : pending) w = (uint64_t{rng()} << 32) | rng();
  for (auto& w : choice) w = (uint64_t{rng()} << 32) | rng();
  for (auto& w : done0) w = (uint64_t{rng() & rng()} << 32) | (rng() & rng());
  for (const flare::VariantTable* variant : Variants()) {
    for (bool invert : {false, true}) {
      for (const host::RunOptions& o : AlignedSplits()) {
        Use(*variant);
        std::vector<uint64_t> done = done0;
        std::multiset<std::pair<int32_t, uint32_t>> expected;
        std::vector<uint64_t> expectedDone = done0;
        for (int k = 0; k < kN; ++k) {
          const uint32_t h = handles[k];
          // A candidate has an odd handle, its pending bit set and its done bit clear.
          const bool candidate = (h & 1) && ((pending[h / 64] >> (h % 64)) & 1) && !((done0[k / 64] >> (k % 64)) & 1);
          // Without invert the choice bit must be set; with invert it must be clear.
          if (!candidate || (((choice[k / 64] >> (k % 64)) & 1) != 0) == invert) continue;
          expected.insert({sharedValues[sharedToShared[indexToShared[handleToIndex[h]]]], h});
          expectedDone[k / 64] |= uint64_t{1} << (k % 64);
        }
        // Keeps the comparison from passing on an empty selection.
        ASSERT_FALSE(expected.empty());
        ListRecord h2i = List(handleToIndex), s2s = List(sharedToShared);
        int32_t counter = 0;
        std::vector<int32_t> outValues(kN, -1);
        std::vector<uint32_t> outHandles(kN, 0);
        JobRecord r;
        r.Set(16, &h2i).Set(24, handles.data()).Set(40, indexToShared.data()).Set(192, choice.data());
        r.Set(256, &s2s).Set(280, sharedValues.data()).Set(432, pending.data()).Set<uint8_t>(456, invert);
        r.Set(472, done.data()).Set(496, outValues.data()).Set(512, outHandles.data()).Set(528, &counter);
        ASSERT_TRUE(Parallel(JobId::SelectPendingType1Job, r.bytes, kN, o).aborts.empty());
        std::multiset<std::pair<int32_t, uint32_t>> got;
        for (int s = 0; s < counter; ++s) got.insert({outValues[s], outHandles[s]});
        EXPECT_EQ(expected, got) << variant->name << " invert " << invert;
        EXPECT_EQ(expectedDone, done);
        // Again: everything selected is now done.
        ASSERT_TRUE(Parallel(JobId::SelectPendingType1Job, r.bytes, kN, o).aborts.empty());
        // The counter is not reset before the second run, so a handle selected again would push it
        // past the first run's total.
        EXPECT_EQ(static_cast<int>(expected.size()), counter);
      }
    }
  }
}

TEST_F(VisibilityMasksTest, SelectBySortedKeysAppendsValuesWhoseKeyIsListed) {
  constexpr int kN = 300;
  std::mt19937 rng(41);
  std::vector<uint32_t> handles(kN);
  std::vector<int32_t> handleToIndex(kN), keys(kN), values(kN);
  // 11 and 300 have no common factor, so the handles are a permutation of the positions. The
  // values 7 * k are distinct and identify the position they came from.
  for (int k = 0; k < kN; ++k) handles[k] = (k * 11) % kN, values[k] = 7 * k;
  for (int i = 0; i < kN; ++i) handleToIndex[i] = (i + 13) % kN, keys[i] = static_cast<int32_t>(rng() % 40) - 20;
  // Lists of none, one, two and seven keys, then an empty one that the next loop fills with all 40
  // possible keys, -20 to 19. They are in ascending order, as the binary search needs.
  std::vector<std::vector<int32_t>> keySets = {{}, {3, 9}, {-20, -5, 0, 1, 2, 17, 19}, {5}, {}};
  for (int n = 0; n < 40; ++n) keySets.back().push_back(n - 20);  // every key
  for (const flare::VariantTable* variant : Variants()) {
    for (const auto& sorted : keySets) {
      for (const host::RunOptions& o : AnySplits()) {
        Use(*variant);
        std::multiset<int32_t> expected;
        for (int k = 0; k < kN; ++k)
          if (std::binary_search(sorted.begin(), sorted.end(), keys[handleToIndex[handles[k]]])) expected.insert(values[k]);
        std::vector<int32_t> items(kN + 4, -1);
        // The list starts with four elements in use and has room for kN more, exactly enough when
        // all keys are listed, so appending needs no growth.
        ListRecord out{items.data(), 4, kN + 4, 1, 0};
        ListRecord h2i = List(handleToIndex);
        JobRecord r;
        r.Set(24, values.data()).Set(40, handles.data()).Set(256, &h2i).Set(312, keys.data());
        r.Set(424, sorted.data()).Set<int32_t>(432, static_cast<int32_t>(sorted.size())).Set(440, &out);
        ASSERT_TRUE(Parallel(JobId::SelectBySortedKeysJob, r.bytes, kN, o).aborts.empty());
        EXPECT_EQ(4 + static_cast<int>(expected.size()), out.length) << variant->name << " keys " << sorted.size();
        // The four elements already in the list are left out, and the order of the rest is ignored
        // because ranges append in no fixed order.
        EXPECT_EQ(expected, Multiset(items.data() + 4, out.length - 4));
      }
    }
  }
}

}  // namespace
}  // namespace rendertest
