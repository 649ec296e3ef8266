// An output buffer of 32-bit words with guard zones before and after it, so that a test sees any
// write outside the elements a job owns.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace tensortest {

constexpr uint32_t kGuardWord = 0x7FC0DEADu;  // a NaN pattern no job writes
constexpr size_t kGuardWords = 16;

template <class T>
class Guarded {
 public:
  static_assert(sizeof(T) == 4);
  explicit Guarded(size_t n, uint32_t fill = kGuardWord) : n_(n), words_(n + 2 * kGuardWords, kGuardWord) {
    for (size_t i = 0; i < n; ++i) words_[kGuardWords + i] = fill;
  }
  Guarded(const std::vector<T>& init) : Guarded(init.size()) {
    std::memcpy(data(), init.data(), init.size() * 4);
  }
  T* data() { return reinterpret_cast<T*>(words_.data() + kGuardWords); }
  T& operator[](size_t i) { return data()[i]; }
  uint32_t Word(size_t i) const { return words_[kGuardWords + i]; }
  size_t size() const { return n_; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardWords; ++i)
      if (words_[i] != kGuardWord || words_[kGuardWords + n_ + i] != kGuardWord) return false;
    return true;
  }
  std::vector<T> Values() const {
    std::vector<T> v(n_);
    std::memcpy(v.data(), words_.data() + kGuardWords, n_ * 4);
    return v;
  }

 private:
  size_t n_;
  std::vector<uint32_t> words_;
};

}  // namespace tensortest
