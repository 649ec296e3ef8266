// The lookup structures of shading: one bit per item in every screen tile its row spans cover,
// and one bit per item in every depth bin its depth range reaches, with the smallest and largest
// item index of each of the two item groups per bin. Work indices own disjoint words (a tile row
// of a view, or 128 bins of a view), so the ORs are plain.
#include "job_kernels/frame/Job.h"
#include "job_kernels/rendering/Geometry.h"
#include "job_kernels/tensor/math/Math.h"

namespace flare::FLARE_VARIANT {
namespace {

template <typename T>
T Field(const void* data, int offset) {
  return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(data) + offset);
}

constexpr uint32_t kEmptyBinWord = 0x0000ffffu;
constexpr int32_t kBinsPerBlock = 128;

inline uint32_t WidenBinWord(uint32_t w, uint32_t j) {
  uint32_t lo = w & 0xffffu, hi = w >> 16;
  if (j < lo) lo = j;
  if (j > hi) hi = j;
  return lo | (hi << 16);
}

}  // namespace

bool LightTileBitsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    const uint32_t* words = Field<const uint32_t*>(jobData, 0);
    uint32_t* masks = Field<uint32_t*>(jobData, 16);
    const int32_t wordsPerItem = Field<int32_t>(jobData, 32);
    const int32_t itemCount = Field<int32_t>(jobData, 36);
    const int32_t maskWords = Field<int32_t>(jobData, 40);
    const int32_t cols = Field<int32_t>(jobData, 44);
    const int32_t rows = Field<int32_t>(jobData, 48);
    for (int32_t i = begin; i < end; ++i) {
      const int32_t v = i / rows, y = i % rows;
      // The items present in this row, compacted so that the column loop visits only them.
      int16_t* ids = static_cast<int16_t*>(MallocTracked(static_cast<int64_t>(itemCount) * 2, 2, 2, 0));
      uint32_t* spans = static_cast<uint32_t*>(MallocTracked(static_cast<int64_t>(itemCount) * 4, 2, 2, 0));
      FillBytes(ids, 0, static_cast<uint64_t>(itemCount) * 2);
      FillBytes(spans, 0, static_cast<uint64_t>(itemCount) * 4);
      int32_t listed = 0;
      for (int32_t j = 0; j < itemCount; ++j) {
        const uint32_t span = words[(static_cast<int64_t>(v) * itemCount + j) * wordsPerItem + 1 + y];
        if (static_cast<int16_t>(span & 0xffffu) <= static_cast<int16_t>(span >> 16)) {
          ids[listed] = static_cast<int16_t>(j);
          spans[listed] = span;
          ++listed;
        }
      }
      // Each listed item sets its bit in the columns of its span that lie on the grid (the ORs of
      // one row commute, so item by item gives the words that column by column would).
      if (cols > 0 && listed > 0) {
        uint32_t* rowMasks = masks + (static_cast<int64_t>(v) * rows + y) * cols * maskWords;
        for (int32_t k = 0; k < listed; ++k) {
          int32_t lo = static_cast<int16_t>(spans[k] & 0xffffu), hi = static_cast<int16_t>(spans[k] >> 16);
          if (lo < 0) lo = 0;
          if (hi > cols - 1) hi = cols - 1;
          const uint32_t bit = 1u << (ids[k] % 32);
          uint32_t* word = rowMasks + ids[k] / 32;
          for (int32_t x = lo; x <= hi; ++x) word[static_cast<int64_t>(x) * maskWords] |= bit;
        }
      }
      if (ids != nullptr) FreeTracked(ids, 2);
      if (spans != nullptr) FreeTracked(spans, 2);
    }
  });
}

bool LightZBinJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex) {
  return ForEachRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    uint32_t* bins = Field<uint32_t*>(jobData, 0);
    const float* depths = Field<const float*>(jobData, 16);
    const float scale = Field<float>(jobData, 32);
    const float bias = Field<float>(jobData, 36);
    const int32_t binCount = Field<int32_t>(jobData, 40);
    const int32_t maskWords = Field<int32_t>(jobData, 44);
    const int32_t firstCount = Field<int32_t>(jobData, 48);
    const int32_t secondCount = Field<int32_t>(jobData, 52);
    const int32_t blocksPerView = Field<int32_t>(jobData, 56);
    const int32_t viewCount = Field<int32_t>(jobData, 60);
    const bool linear = Field<uint8_t>(jobData, 64) != 0;
    const int64_t stride = static_cast<int64_t>(maskWords) + 2;
    for (int32_t i = begin; i < end; ++i) {
      const int32_t v = i / blocksPerView;
      const int32_t b0 = kBinsPerBlock * (i % blocksPerView);
      const int32_t b1 = (b0 + kBinsPerBlock < binCount ? b0 + kBinsPerBlock : binCount) - 1;
      uint32_t* viewBins = bins + static_cast<int64_t>(v) * binCount * stride;
      for (int32_t b = b0; b <= b1; ++b) viewBins[b * stride] = viewBins[b * stride + 1] = kEmptyBinWord;
      for (int32_t j = 0; j < firstCount + secondCount; ++j) {
        const int32_t group = j < firstCount ? 0 : 1;
        const int64_t pair = group == 0 ? static_cast<int64_t>(v) * firstCount + j
                                        : static_cast<int64_t>(v) * secondCount +
                                              static_cast<int64_t>(viewCount - 1) * firstCount + j;
        float dMin = depths[2 * pair], dMax = depths[2 * pair + 1];
        if (!linear) {
          float lanes[4];
          _mm_storeu_ps(lanes, MathLog2f4(_mm_setr_ps(dMin, dMax, 1.0f, 1.0f)));
          dMin = lanes[0];
          dMax = lanes[1];
        }
        int32_t first = Trunc(dMin * scale + bias), last = Trunc(dMax * scale + bias);
        if (first < b0) first = b0;
        if (last > b1) last = b1;
        for (int32_t b = first; b <= last; ++b) {
          uint32_t* record = viewBins + b * stride;
          record[group] = WidenBinWord(record[group], static_cast<uint32_t>(j));
          record[2 + j / 32] |= 1u << (j % 32);
        }
      }
    }
  });
}

}  // namespace flare::FLARE_VARIANT
