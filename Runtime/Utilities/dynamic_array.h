// The engine's growable array. Layout: data pointer, label, size, and the capacity stored doubled
// with bit 0 set when the memory at data is not owned by the array (wrapped memory is never freed
// and is copied out the first time the array grows). Growth doubles from 1.
//
// Relocation (growth, shrink-to-fit, copy-out): types that never point into themselves
// (is_trivially_relocatable) move by byte copies and aligned reallocation; any other type, such
// as the standard library's strings, is moved element by element and the old one destroyed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "Runtime/Allocator/MemoryManager.h"
#include "Runtime/Core/Containers/Relocatable.h"
#include "Runtime/Core/Containers/String.h"

namespace detail {
template <typename T>
inline constexpr bool is_engine_string_v =
    std::is_same_v<T, core::string> || std::is_same_v<T, core::wide_string>;
}

template <typename T>
class dynamic_array {
 public:
  typedef T value_type;
  typedef T* iterator;
  typedef const T* const_iterator;

  explicit dynamic_array(MemoryLabel label = kMemDefault)
      : m_Data(nullptr), m_Label(label), m_Size(0), m_CapacityAndOwnership(1) {}
  // Copy keeping the source's label.
  dynamic_array(const dynamic_array& other) : dynamic_array(other.m_Label) { copy_from(other); }
  dynamic_array(const dynamic_array& other, MemoryLabel label) : dynamic_array(label) { copy_from(other); }
  dynamic_array(dynamic_array&& other) noexcept : dynamic_array(other.m_Label) { take_from(other); }
  ~dynamic_array() {
    if (owns_data()) {
      destroy_range(m_Data, m_Data + m_Size);
      FreeMemory(m_Data, m_Label);
    }
  }

  dynamic_array& operator=(const dynamic_array& other) {
    if (this != &other) {
      clear();
      copy_from(other);
    }
    return *this;
  }
  dynamic_array& operator=(dynamic_array&& other) noexcept {
    if (this != &other) {
      clear_dealloc();
      take_from(other);
    }
    return *this;
  }

  // Wraps memory the array does not own; it is never freed, and growth copies the elements out.
  void assign_external(T* begin, T* end) {
    clear_dealloc();
    m_Data = begin;
    m_Size = (size_t)(end - begin);
    m_CapacityAndOwnership = (m_Size << 1) | 1;
  }

  // --- access
  size_t size() const { return m_Size; }
  bool empty() const { return m_Size == 0; }
  size_t capacity() const { return m_CapacityAndOwnership >> 1; }
  bool owns_data() const { return (m_CapacityAndOwnership & 1) == 0; }
  MemoryLabel get_memory_label() const { return m_Label; }
  T* data() { return m_Data; }
  const T* data() const { return m_Data; }
  T& operator[](size_t i) { return m_Data[i]; }
  const T& operator[](size_t i) const { return m_Data[i]; }
  T& back() { return m_Data[m_Size - 1]; }
  const T& back() const { return m_Data[m_Size - 1]; }
  T* begin() { return m_Data; }
  T* end() { return m_Data + m_Size; }
  const T* begin() const { return m_Data; }
  const T* end() const { return m_Data + m_Size; }

  // --- changes
  // Makes the capacity exactly n (n is never below the size).
  void reserve(size_t n);
  void grow() { reserve(m_CapacityAndOwnership < 2 ? 1 : (m_CapacityAndOwnership & ~(size_t)1)); }
  // Copies the element in; strings take the array's label.
  void push_back(const T& element) {
    if (capacity() < m_Size + 1) {
      // The element may live in this array: copy it before the storage moves.
      if (&element >= m_Data && &element < m_Data + m_Size) {
        T copy(element);
        grow();
        construct_from(m_Data + m_Size, static_cast<T&&>(copy));
        ++m_Size;
        return;
      }
      grow();
    }
    construct_copy(m_Data + m_Size, element);
    ++m_Size;
  }
  void push_back(T&& element) {
    if (capacity() < m_Size + 1) {
      if (&element >= m_Data && &element < m_Data + m_Size) {
        T moved(static_cast<T&&>(element));
        grow();
        construct_from(m_Data + m_Size, static_cast<T&&>(moved));
        ++m_Size;
        return;
      }
      grow();
    }
    construct_from(m_Data + m_Size, static_cast<T&&>(element));
    ++m_Size;
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (capacity() < m_Size + 1) grow();
    T* p = new (m_Data + m_Size) T(std::forward<Args>(args)...);
    ++m_Size;
    return *p;
  }
  void pop_back() {
    --m_Size;
    m_Data[m_Size].~T();
  }
  // New elements: strings with the array's label, pointers null, plain records zero-filled,
  // other records value-initialised. Cut elements are destroyed.
  void resize(size_t n);
  // Destroys the elements and keeps the storage.
  void clear() {
    if (owns_data()) destroy_range(m_Data, m_Data + m_Size);
    m_Size = 0;
  }
  // Destroys the elements, frees owned storage; the array is as new.
  void clear_dealloc() {
    if (owns_data()) {
      destroy_range(m_Data, m_Data + m_Size);
      FreeMemory(m_Data, m_Label);
    }
    m_Data = nullptr;
    m_Size = 0;
    m_CapacityAndOwnership = 1;
  }

 private:
  static void destroy_range(T* first, T* last) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (; first != last; ++first) first->~T();
    }
  }
  void construct_copy(T* p, const T& src) {
    if constexpr (detail::is_engine_string_v<T>) {
      new (p) T(src, m_Label);
    } else {
      new (p) T(src);
    }
  }
  void construct_from(T* p, T&& src) {
    if constexpr (detail::is_engine_string_v<T>) {
      new (p) T(m_Label);
      *p = static_cast<T&&>(src);
    } else {
      new (p) T(static_cast<T&&>(src));
    }
  }
  void construct_default(T* first, T* last) {
    if constexpr (detail::is_engine_string_v<T>) {
      for (; first != last; ++first) new (first) T(m_Label);
    } else if constexpr (std::is_trivially_default_constructible_v<T>) {
      if (first != last) memset((void*)first, 0, (size_t)(last - first) * sizeof(T));
    } else {
      for (; first != last; ++first) new (first) T();
    }
  }
  void copy_from(const dynamic_array& other) {
    reserve(other.m_Size);
    for (size_t i = 0; i < other.m_Size; ++i) construct_copy(m_Data + i, other.m_Data[i]);
    m_Size = other.m_Size;
  }
  // Label rule: equal labels (or memory the source does not own) take the buffer over; different
  // labels copy the elements and free the source.
  void take_from(dynamic_array& other) {
    if (other.m_Label == m_Label || !other.owns_data()) {
      m_Data = other.m_Data;
      m_Size = other.m_Size;
      m_CapacityAndOwnership = other.m_CapacityAndOwnership;
      other.m_Data = nullptr;
      other.m_Size = 0;
      other.m_CapacityAndOwnership = 1;
      return;
    }
    reserve(other.m_Size);
    for (size_t i = 0; i < other.m_Size; ++i) construct_copy(m_Data + i, other.m_Data[i]);
    m_Size = other.m_Size;
    other.clear_dealloc();
  }

  T* m_Data;
  MemoryLabel m_Label;
  size_t m_Size;
  size_t m_CapacityAndOwnership;
};

template <typename T>
void dynamic_array<T>::reserve(size_t n) {
  if (!owns_data()) {
    // Copy out of memory we do not own; the old memory is left alone. Its elements still belong to
    // its owner, so the array makes copies of its own rather than byte images.
    T* fresh = n ? (T*)AllocateMemory(n * sizeof(T), m_Label) : nullptr;
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (m_Size) memcpy((void*)fresh, (const void*)m_Data, m_Size * sizeof(T));
    } else {
      for (size_t i = 0; i < m_Size; ++i) construct_copy(fresh + i, m_Data[i]);
    }
    m_Data = fresh;
    m_CapacityAndOwnership = n << 1;
    return;
  }
  m_CapacityAndOwnership = n << 1;
  if constexpr (is_trivially_relocatable_v<T>) {
    if (n == 0) {
      FreeMemory(m_Data, m_Label);
      m_Data = nullptr;
    } else {
      m_Data = (T*)ReallocateMemory(m_Data, n * sizeof(T), m_Label);
    }
  } else {
    T* fresh = n ? (T*)AllocateMemory(n * sizeof(T), m_Label) : nullptr;
    for (size_t i = 0; i < m_Size; ++i) {
      new (fresh + i) T(static_cast<T&&>(m_Data[i]));
      m_Data[i].~T();
    }
    FreeMemory(m_Data, m_Label);
    m_Data = fresh;
  }
}

template <typename T>
void dynamic_array<T>::resize(size_t n) {
  if (capacity() < n) reserve(n);
  if (n > m_Size) {
    construct_default(m_Data + m_Size, m_Data + n);
  } else {
    if (owns_data()) destroy_range(m_Data + n, m_Data + m_Size);
  }
  m_Size = n;
}

template <typename T>
struct is_trivially_relocatable<dynamic_array<T>> : std::true_type {};
