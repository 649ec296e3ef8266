// In-place ascending sorts of int32 keys (signed compare) for the sorting jobs and for any job
// that sorts a short segment of its own: introsort with median-of-three pivots, insertion sort for
// up to 16 keys, and a heap sort once the depth limit is spent.
#pragma once
#include <stdint.h>

namespace flare::FLARE_VARIANT {

namespace sort_detail {
inline void Swap(int32_t* a, int32_t i, int32_t j) {
  const int32_t t = a[i];
  a[i] = a[j];
  a[j] = t;
}
// Puts the smaller of a[i] and a[j] first.
inline void CompareSwap(int32_t* a, int32_t i, int32_t j) {
  if (a[j] < a[i]) Swap(a, i, j);
}
}  // namespace sort_detail

// Max-heap sort of a[lo .. hi], positions 1 .. n mapped to a[lo + i - 1].
inline void HeapSortRange(int32_t* a, int32_t lo, int32_t hi) {
  int32_t* h = a + lo - 1;  // h[1] .. h[n]
  const int32_t n = hi - lo + 1;
  auto siftDown = [h](int32_t i, int32_t size) {
    const int32_t v = h[i];
    while (2 * i <= size) {
      int32_t child = 2 * i;
      if (child < size && h[child] < h[child + 1]) ++child;
      if (h[child] < v) break;
      h[i] = h[child];
      i = child;
    }
    h[i] = v;
  };
  for (int32_t i = n / 2; i >= 1; --i) siftDown(i, n);
  for (int32_t m = n; m >= 2; --m) {
    const int32_t top = h[1];
    h[1] = h[m];
    h[m] = top;
    siftDown(1, m - 1);
  }
}

// Sorts a[lo .. hi]; depth is the number of partition levels left before heap sort takes over.
inline void IntroSortRange(int32_t* a, int32_t lo, int32_t hi, int32_t depth) {
  using namespace sort_detail;
  while (hi > lo) {
    const int32_t size = hi - lo + 1;
    if (size <= 16) {
      if (size == 2) {
        CompareSwap(a, lo, hi);
      } else if (size == 3) {
        CompareSwap(a, lo, hi - 1);
        CompareSwap(a, lo, hi);
        CompareSwap(a, hi - 1, hi);
      } else {
        for (int32_t i = lo + 1; i <= hi; ++i) {
          const int32_t v = a[i];
          int32_t j = i - 1;
          for (; j >= lo && a[j] > v; --j) a[j + 1] = a[j];
          a[j + 1] = v;
        }
      }
      return;
    }
    if (depth <= 0) {
      HeapSortRange(a, lo, hi);
      return;
    }
    const int32_t mid = lo + (hi - lo) / 2;
    CompareSwap(a, lo, mid);
    CompareSwap(a, lo, hi);
    CompareSwap(a, mid, hi);
    const int32_t v = a[mid];
    Swap(a, mid, hi - 1);
    int32_t left = lo;
    int32_t right = hi - 1;
    for (;;) {
      while (left < hi && a[++left] < v) {
      }
      while (right > left && a[--right] > v) {
      }
      if (left >= right) break;
      Swap(a, left, right);
    }
    Swap(a, left, hi - 1);
    --depth;
    IntroSortRange(a, left + 1, hi, depth);
    hi = left - 1;
  }
}

// 2 * floor(log2 n): the depth limit of a segment of n keys (-2 for none).
inline int32_t IntroSortDepthLimit(int32_t n) {
  if (n <= 0) return -2;
  int32_t log2 = 0;
  while ((n >> (log2 + 1)) != 0) ++log2;
  return 2 * log2;
}

}  // namespace flare::FLARE_VARIANT
