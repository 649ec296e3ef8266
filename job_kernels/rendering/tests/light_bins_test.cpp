// Tile bits and z-bins against brute-force loops over every tile and every bin.
#include <cmath>
#include <random>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

// Packs two signed 16-bit ends, lo in the low half: Range(3, 16) is 0x00100003. Without the mask,
// a negative lo would overwrite hi with its sign bits. A lo above hi means an empty range.
uint32_t Range(int lo, int hi) { return (static_cast<uint32_t>(lo) & 0xffff) | (static_cast<uint32_t>(hi) << 16); }

class LightBinsTest : public RenderingTest {};

TEST_F(LightBinsTest, TileBitsMatchABruteForceLoop) {
  // Each item has one leading word, which the reference loop does not read, and then one range per
  // row.
  constexpr int kCols = 17, kRows = 9, kViews = 2, kWords = 1 + kRows;
  for (const flare::VariantTable* variant : Variants()) {
    // 0 tests an empty list, and 70 spreads the item bits over three mask words.
    for (int items : {0, 5, 70}) {
      Use(*variant);
      std::mt19937 rng(items + 3);
      // One word more than the items need: 70 items get 4 words. The spare word must come back
      // unchanged, and 0 items still have masks to check.
      const int maskWords = (items + 31) / 32 + 1;
      // Everything starts as an empty range; max keeps the buffer non-empty when there are no
      // items.
      std::vector<uint32_t> words(static_cast<size_t>(kViews * std::max(items, 1) * kWords), Range(32767, -32768));
      for (int v = 0; v < kViews; ++v)
        for (int j = 0; j < items; ++j)
          for (int y = 0; y < kRows; ++y) {
            uint32_t& w = words[(v * items + j) * kWords + 1 + y];
            switch (rng() % 5) {
              case 0: w = Range(0, kCols - 1); break;
              case 1: { const int x = rng() % kCols; w = Range(x, x); break; }
              case 2: { const int a = rng() % kCols, b = rng() % kCols; w = Range(std::min(a, b), std::max(a, b)); break; }
              default: break;  // empty
            }
          }
      // Row 4 of view 1 is touched by no item: its masks must keep what they held.
      for (int j = 0; j < items; ++j) words[(1 * items + j) * kWords + 1 + 4] = Range(32767, -32768);
      std::vector<uint32_t> masks(static_cast<size_t>(kViews * kRows * kCols * maskWords));
      // Masks start with about one bit in eight set. The job must OR into them, as clearing or
      // overwriting a word would lose these bits.
      for (auto& m : masks) m = rng() & rng() & rng();
      std::vector<uint32_t> expected = masks;
      for (int v = 0; v < kViews; ++v)
        for (int y = 0; y < kRows; ++y)
          for (int x = 0; x < kCols; ++x)
            for (int j = 0; j < items; ++j) {
              const uint32_t w = words[(v * items + j) * kWords + 1 + y];
              // Both ends are inclusive and read as signed, so (32767, -32768) matches no column.
              if (static_cast<int16_t>(w & 0xffff) <= x && x <= static_cast<int16_t>(w >> 16))
                expected[((v * kRows + y) * kCols + x) * maskWords + j / 32] |= 1u << (j % 32);
            }
      JobRecord r;
      r.Set(0, words.data()).Set(16, masks.data()).Set(32, kWords).Set(36, items).Set(40, maskWords);
      r.Set(44, kCols).Set(48, kRows);
      host::RunOptions o;
      o.workers = 8;
      o.policy = host::RangePolicy::RandomSplits;
      // One index per row of each view, 18 in total.
      ASSERT_TRUE(Parallel(JobId::LightTileBitsJob, r.bytes, kViews * kRows, o).aborts.empty());
      EXPECT_EQ(expected, masks) << variant->name << " items " << items;
      EXPECT_EQ(0u, JobHost::Instance().LiveBlocks(2));
      ExpectCleanAllocators();
    }
  }
}

struct ZBinCase {
  bool linear;
  int binCount;
};

TEST_F(LightBinsTest, ZBinsMatchABruteForceLoop) {
  // The 46 items need two mask words, and the second group starts inside word 1, at bit 5.
  constexpr int kFirst = 37, kSecond = 9, kViews = 2;
  // 300 bins make three blocks, the last holding 44; 128 fill one block exactly and 77 fill one
  // partly.
  const ZBinCase cases[] = {{true, 300}, {false, 300}, {true, 128}, {false, 77}};
  for (const flare::VariantTable* variant : Variants()) {
    for (const ZBinCase& c : cases) {
      Use(*variant);
      std::mt19937 rng(c.binCount + c.linear);
      std::uniform_real_distribution<float> u(0, 1);
      const int maskWords = (kFirst + kSecond + 31) / 32;
      // With 300 bins, linear depth 10 lands in bin 10 * 5 - 2 = 48. Under log binning depth 8
      // gives 3 * 42.86 + 1.5, bin 130. Depths can reach 100, so ranges also run past the last
      // bin.
      const float scale = c.linear ? c.binCount / 60.0f : c.binCount / 7.0f;
      const float bias = c.linear ? -2.0f : 1.5f;
      std::vector<float> depths(2 * kViews * (kFirst + kSecond));
      for (size_t p = 0; p < depths.size(); p += 2) {
        const float a = u(rng) * 70, b = a + u(rng) * 30;
        // log2(0) is minus infinity, which binOf turns into INT32_MIN: as a minimum it opens the
        // range from bin 0.
        depths[p] = p % 14 == 0 ? 0.0f : a;
        depths[p + 1] = p % 22 == 0 ? 0.0f : b;  // some maxima of 0: an empty range under log binning
      }
      const int blocksPerView = (c.binCount + 127) / 128;
      // A bin record is two packed index ranges, one per group, followed by the mask words. Eight
      // guard words behind the last record catch writes past the end.
      std::vector<uint32_t> bins(static_cast<size_t>(kViews * c.binCount * (maskWords + 2)) + 8, 0);
      const uint32_t guard = 0xDEADBEEF;
      std::fill(bins.end() - 8, bins.end(), guard);
      std::vector<uint32_t> expected(bins.size(), 0);
      std::fill(expected.end() - 8, expected.end(), guard);
      auto binOf = [&](float d) {
        const float x = c.linear ? d : std::log2(d);
        const float t = x * scale + bias;
        // Casting NaN or an out-of-range float to int is undefined in C++, so these are mapped to
        // INT32_MIN explicitly. The cast truncates toward zero, which puts -0.5 in bin 0.
        return std::isnan(t) || std::abs(t) >= 2147483648.0f ? INT32_MIN : static_cast<int32_t>(t);
      };
      for (int v = 0; v < kViews; ++v)
        for (int b = 0; b < c.binCount; ++b) {
          uint32_t* rec = expected.data() + (v * c.binCount + b) * (maskWords + 2);
          // Low half 65535 and high half 0 form an empty range that min and max replace at the
          // first hit: item 12 alone gives 12 and 12.
          rec[0] = rec[1] = 0x0000ffff;
          for (int j = 0; j < kFirst + kSecond; ++j) {
            const int g = j < kFirst ? 0 : 1;
            // Depth pairs hold the first group of both views, then the second group of both. View
            // 1, item 40 is pair 9 + 37 + 40 = 86, the fourth of its group.
            const size_t pair = g == 0 ? v * kFirst + j : v * kSecond + (kViews - 1) * kFirst + j;
            const int first = binOf(depths[2 * pair]), last = binOf(depths[2 * pair + 1]);
            if (first > b || b > last) continue;
            // Ranges store j across both groups, so the second group's indices start at 37 rather
            // than 0.
            const uint32_t lo = std::min<uint32_t>(rec[g] & 0xffff, j), hi = std::max<uint32_t>(rec[g] >> 16, j);
            rec[g] = lo | hi << 16;
            rec[2 + j / 32] |= 1u << (j % 32);
          }
        }
      JobRecord r;
      r.Set(0, bins.data()).Set(16, depths.data()).Set(32, scale).Set(36, bias).Set(40, c.binCount);
      r.Set(44, maskWords).Set(48, kFirst).Set(52, kSecond).Set(56, blocksPerView).Set(60, kViews);
      r.Set<uint8_t>(64, c.linear);
      host::RunOptions o;
      o.workers = 8;
      o.policy = host::RangePolicy::RandomSplits;
      // One index per block of up to 128 bins in each view, so 300 bins give 6.
      ASSERT_TRUE(Parallel(JobId::LightZBinJob, r.bytes, kViews * blocksPerView, o).aborts.empty());
      EXPECT_EQ(expected, bins) << variant->name << " linear " << c.linear << " bins " << c.binCount;
    }
  }
}

}  // namespace
}  // namespace rendertest
