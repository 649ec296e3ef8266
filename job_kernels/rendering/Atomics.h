// Atomic operations on the 32- and 64-bit fields of the player's records, which are plain integers
// in memory shared with the player. The compiler's builtins need no runtime library, and their
// acquire loads and release stores are plain moves on x86-64, so the lock-free protocols cost no
// more than the plain loads they replace while staying visible to the optimiser and to
// ThreadSanitizer.
#pragma once
#include <stdint.h>

namespace flare::FLARE_VARIANT {

template <typename T>
inline T LoadAcquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline T LoadRelaxed(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
inline void StoreRelease(T* p, T value) {
  __atomic_store_n(p, value, __ATOMIC_RELEASE);
}
template <typename T>
inline void StoreRelaxed(T* p, T value) {
  __atomic_store_n(p, value, __ATOMIC_RELAXED);
}
template <typename T>
inline T Exchange(T* p, T value) {
  return __atomic_exchange_n(p, value, __ATOMIC_ACQ_REL);
}
// True when *p held `expected` and now holds `desired`.
template <typename T>
inline bool CompareExchange(T* p, T expected, T desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
// Returns the value before the add.
template <typename T>
inline T FetchAdd(T* p, T value) {
  return __atomic_fetch_add(p, value, __ATOMIC_ACQ_REL);
}

// Sets or clears one bit of a shared array of 64-bit words with a compare-exchange loop.
inline void SetBit64(uint64_t* words, int32_t bit, bool on) {
  uint64_t* word = words + (static_cast<uint32_t>(bit) >> 6);
  const uint64_t mask = uint64_t{1} << (bit & 63);
  uint64_t old = LoadRelaxed(word);
  for (;;) {
    const uint64_t wanted = on ? (old | mask) : (old & ~mask);
    if (__atomic_compare_exchange_n(word, &old, wanted, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
  }
}
inline bool TestBit64(const uint64_t* words, int32_t bit) {
  return (LoadRelaxed(words + (static_cast<uint32_t>(bit) >> 6)) >> (bit & 63)) & 1u;
}

}  // namespace flare::FLARE_VARIANT
