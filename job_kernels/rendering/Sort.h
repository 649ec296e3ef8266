// In-place sorts for the sorting jobs and for any job that sorts a short segment of its own:
// introsort with median-of-three pivots, insertion sort for up to 16 elements, and a heap sort once
// the depth limit is spent. The order is `less`: ascending int32 keys (signed compare) unless the
// caller passes its own, such as score order for index lists.
#pragma once
#include <stdint.h>

namespace flare::FLARE_VARIANT {

// The keys' own order.
struct KeyLess {
  bool operator()(int32_t a, int32_t b) const { return a < b; }
};

namespace sort_detail {
inline void Swap(int32_t* a, int32_t i, int32_t j) {
  const int32_t t = a[i];
  a[i] = a[j];
  a[j] = t;
}
// Puts the element that sorts first at i.
template <class Less>
inline void CompareSwap(int32_t* a, int32_t i, int32_t j, const Less& less) {
  if (less(a[j], a[i])) Swap(a, i, j);
}
}  // namespace sort_detail

// Max-heap sort of a[lo .. hi], positions 1 .. n mapped to a[lo + i - 1].
template <class Less = KeyLess>
inline void HeapSortRange(int32_t* a, int32_t lo, int32_t hi, const Less& less = Less{}) {
  int32_t* h = a + lo - 1;  // h[1] .. h[n]
  const int32_t n = hi - lo + 1;
  auto siftDown = [h, &less](int32_t i, int32_t size) {
    const int32_t v = h[i];
    while (2 * i <= size) {
      int32_t child = 2 * i;
      if (child < size && less(h[child], h[child + 1])) ++child;
      if (less(h[child], v)) break;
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
template <class Less = KeyLess>
inline void IntroSortRange(int32_t* a, int32_t lo, int32_t hi, int32_t depth, const Less& less = Less{}) {
  using namespace sort_detail;
  while (hi > lo) {
    const int32_t size = hi - lo + 1;
    if (size <= 16) {
      if (size == 2) {
        CompareSwap(a, lo, hi, less);
      } else if (size == 3) {
        CompareSwap(a, lo, hi - 1, less);
        CompareSwap(a, lo, hi, less);
        CompareSwap(a, hi - 1, hi, less);
      } else {
        for (int32_t i = lo + 1; i <= hi; ++i) {
          const int32_t v = a[i];
          int32_t j = i - 1;
          for (; j >= lo && less(v, a[j]); --j) a[j + 1] = a[j];
          a[j + 1] = v;
        }
      }
      return;
    }
    if (depth <= 0) {
      HeapSortRange(a, lo, hi, less);
      return;
    }
    const int32_t mid = lo + (hi - lo) / 2;
    CompareSwap(a, lo, mid, less);
    CompareSwap(a, lo, hi, less);
    CompareSwap(a, mid, hi, less);
    const int32_t v = a[mid];
    Swap(a, mid, hi - 1);
    int32_t left = lo;
    int32_t right = hi - 1;
    for (;;) {
      while (left < hi && less(a[++left], v)) {
      }
      while (right > left && less(v, a[--right])) {
      }
      if (left >= right) break;
      Swap(a, left, right);
    }
    Swap(a, left, hi - 1);
    --depth;
    IntroSortRange(a, left + 1, hi, depth, less);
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
