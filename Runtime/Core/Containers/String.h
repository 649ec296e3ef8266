// The engine's strings: `core::string` (UTF-8 bytes, 31 inline), `core::wide_string` (UTF-16
// units for Windows paths, 15 inline) and the non-owning `core::string_span`.
//
// Storage is 32 bytes interpreted through the tag byte (byte 31): bits 7-6 give the mode.
//   00 inline:   the text and its NUL; the last unit holds (inline capacity - length), so a full
//                inline text ends in its own terminator.
//   01 owned:    bytes 0-7 heap pointer (capacity + 1 units), 8-15 capacity, 16-23 length.
//   10 borrowed: the same fields over someone else's NUL-terminated text, capacity 0.
// The label follows the storage; it is fixed at construction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <windows.h>

#include "Runtime/Allocator/MemoryManager.h"
#include "Runtime/Core/Containers/Relocatable.h"

namespace core {

class string;

struct string_span {
  const char* data;
  size_t length;

  string_span() : data(""), length(0) {}
  string_span(const char* text) : data(text), length(strlen(text)) {}
  string_span(const char* text, size_t n) : data(text), length(n) {}
  string_span(const std::string& s) : data(s.data()), length(s.size()) {}
  inline string_span(const string& s);

  size_t size() const { return length; }
  bool empty() const { return length == 0; }
  const char* begin() const { return data; }
  const char* end() const { return data + length; }
  char operator[](size_t i) const { return data[i]; }
};

inline bool operator==(string_span a, string_span b) {
  return a.length == b.length && memcmp(a.data, b.data, a.length) == 0;
}

template <typename T>
class basic_string {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2, "engine strings hold bytes or UTF-16 units");

 public:
  typedef T value_type;
  static const size_t npos = ~(size_t)0;
  // Units that fit inside the object next to the terminator.
  static const size_t kInlineCapacity = 32 / sizeof(T) - 1;

  enum Mode : unsigned char { kInline = 0x00, kOwned = 0x40, kBorrowed = 0x80 };

  explicit basic_string(MemoryLabel label = kMemDefault) : m_Label(label) { make_empty_inline(); }
  basic_string(const T* text, size_t n, MemoryLabel label = kMemDefault) : m_Label(label) {
    make_empty_inline();
    assign(text, n);
  }
  basic_string(const T* text, MemoryLabel label = kMemDefault) : m_Label(label) {
    make_empty_inline();
    assign(text, length_of(text));
  }
  basic_string(string_span s, MemoryLabel label = kMemDefault)
    requires(sizeof(T) == 1)
      : m_Label(label) {
    make_empty_inline();
    assign(s.data, s.length);
  }
  basic_string(const std::basic_string<T>& s, MemoryLabel label) : m_Label(label) {
    make_empty_inline();
    assign(s.data(), s.size());
  }
  // Copy with a label chosen by the caller.
  basic_string(const basic_string& other, MemoryLabel label) : m_Label(label) {
    make_empty_inline();
    assign(other.data(), other.size());
  }
  // Copy keeping the source's label.
  basic_string(const basic_string& other) : m_Label(other.m_Label) {
    make_empty_inline();
    assign(other.data(), other.size());
  }
  basic_string(basic_string&& other) noexcept : m_Label(other.m_Label) {
    make_empty_inline();
    *this = static_cast<basic_string&&>(other);
  }
  ~basic_string() {
    if (mode() == kOwned) FreeMemory(heap_ptr(), m_Label);
  }

  basic_string& operator=(const basic_string& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  basic_string& operator=(basic_string&& other) noexcept;
  basic_string& operator=(const T* text) { return assign(text, length_of(text)); }

  // Wraps a NUL-terminated text that someone else owns, read-only, without copying. Any change
  // first makes the string own a copy; destroying it frees nothing.
  static basic_string borrowed(const T* text, MemoryLabel label = kMemDefault) {
    basic_string s(label);
    s.set_heap(const_cast<T*>(text), 0, length_of(text), kBorrowed);
    s.m_Storage[31] = 0x9F;
    return s;
  }

  // --- access
  const T* c_str() const { return data(); }
  const T* data() const { return mode() == kInline ? inline_ptr() : heap_ptr(); }
  T* data() { return mode() == kInline ? inline_ptr() : heap_ptr(); }
  size_t size() const { return mode() == kInline ? kInlineCapacity - inline_tag() : heap_size(); }
  size_t length() const { return size(); }
  size_t capacity() const { return mode() == kInline ? kInlineCapacity : heap_capacity(); }
  bool empty() const { return size() == 0; }
  MemoryLabel get_memory_label() const { return m_Label; }
  Mode mode() const { return (Mode)(m_Storage[31] & 0xC0); }
  bool is_borrowed() const { return mode() == kBorrowed; }
  T operator[](size_t i) const { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T back() const { return data()[size() - 1]; }

  // --- changes
  T* reserve(size_t n);
  void resize(size_t n);
  basic_string& assign(const T* p, size_t n);
  basic_string& assign(const basic_string& other) { return *this = other; }
  void push_back(T c);
  basic_string& append(const T* p, size_t n);
  basic_string& append(const T* p) { return append(p, length_of(p)); }
  basic_string& append(const basic_string& s) { return append(s.data(), s.size()); }
  basic_string& append(string_span s)
    requires(sizeof(T) == 1)
  {
    return append(s.data, s.length);
  }
  void append_chars(const T* first, const T* last) {
    for (; first != last; ++first) push_back(*first);
  }
  basic_string& operator+=(const basic_string& s) { return append(s.data(), s.size()); }
  basic_string& operator+=(T c) {
    push_back(c);
    return *this;
  }
  void clear();
  // A borrowed view becomes an owned copy (inline when it fits); other modes are unchanged.
  void make_owned();

  size_t find(const T* needle, size_t start, size_t needleLength) const;
  size_t find(T c, size_t start = 0) const { return find(&c, start, 1); }

  static size_t length_of(const T* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
  }

 private:
  void make_empty_inline() {
    m_Storage[0] = 0;
    if constexpr (sizeof(T) == 1) {
      m_Storage[31] = (unsigned char)kInlineCapacity;
    } else {
      m_Storage[0] = m_Storage[1] = 0;
      set_inline_tag(kInlineCapacity);
    }
  }
  T* inline_ptr() { return reinterpret_cast<T*>(m_Storage); }
  const T* inline_ptr() const { return reinterpret_cast<const T*>(m_Storage); }
  // The last inline unit: inline capacity minus the length.
  size_t inline_tag() const {
    T t;
    memcpy(&t, m_Storage + 32 - sizeof(T), sizeof(T));
    return (size_t)(std::make_unsigned_t<T>)t;
  }
  void set_inline_tag(size_t v) {
    T t = (T)v;
    memcpy(m_Storage + 32 - sizeof(T), &t, sizeof(T));
  }
  T* heap_ptr() const {
    T* p;
    memcpy(&p, m_Storage, sizeof p);
    return p;
  }
  size_t heap_capacity() const {
    size_t v;
    memcpy(&v, m_Storage + 8, sizeof v);
    return v;
  }
  size_t heap_size() const {
    size_t v;
    memcpy(&v, m_Storage + 16, sizeof v);
    return v;
  }
  void set_heap_size(size_t n) { memcpy(m_Storage + 16, &n, sizeof n); }
  // Stores the heap fields and the mode bits, keeping the tag byte's low six bits.
  void set_heap(T* p, size_t capacity, size_t size, Mode m) {
    memcpy(m_Storage, &p, sizeof p);
    memcpy(m_Storage + 8, &capacity, sizeof capacity);
    memcpy(m_Storage + 16, &size, sizeof size);
    m_Storage[31] = (unsigned char)((m_Storage[31] & 0x3F) | m);
  }
  // Length and terminator after the text was written (d is the text pointer, data()).
  void set_length(T* d, size_t n) {
    d[n] = 0;
    if (mode() == kInline) {
      set_inline_tag(kInlineCapacity - n);
    } else {
      set_heap_size(n);
    }
  }
  void set_length(size_t n) { set_length(data(), n); }
  bool points_into_text(const T* p) const {
    const T* d = data();
    return p >= d && p < d + size();
  }

  alignas(8) unsigned char m_Storage[32];
  MemoryLabel m_Label;
};

template <typename T>
basic_string<T>& basic_string<T>::operator=(basic_string&& other) noexcept {
  if (this == &other) return *this;
  if (mode() == kOwned) FreeMemory(heap_ptr(), m_Label);
  make_empty_inline();
  switch (other.mode()) {
    case kInline:
      memcpy(m_Storage, other.m_Storage, 32);
      break;
    case kBorrowed:
      memcpy(m_Storage, other.m_Storage, 32);
      break;
    default:
      if (other.m_Label == m_Label) {
        set_heap(other.heap_ptr(), other.heap_capacity(), other.heap_size(), kOwned);
      } else {
        size_t n = other.heap_size();
        T* dst = reserve(n);
        memcpy(dst, other.heap_ptr(), (n + 1) * sizeof(T));
        set_length(n);
        FreeMemory(other.heap_ptr(), other.m_Label);
      }
      break;
  }
  other.make_empty_inline();
  return *this;
}

template <typename T>
T* basic_string<T>::reserve(size_t n) {
  if (n <= capacity()) return data();
  const Mode m = mode();
  if (m == kOwned) {
    T* p = (T*)ReallocateMemory(heap_ptr(), (n + 1) * sizeof(T), m_Label);
    set_heap(p, n, heap_size(), kOwned);
    return p;
  }
  const T* text = data();
  const size_t len = size();
  if (n <= kInlineCapacity) {
    // Only a borrowed view gets here (an inline string already has this room).
    T buffer[kInlineCapacity + 1];
    memcpy(buffer, text, len * sizeof(T));
    m_Storage[31] = 0;
    memcpy(m_Storage, buffer, len * sizeof(T));
    set_inline_tag(kInlineCapacity - len);
    inline_ptr()[len] = 0;
    return inline_ptr();
  }
  T* p = (T*)AllocateMemory((n + 1) * sizeof(T), m_Label);
  memcpy(p, text, len * sizeof(T));
  p[len] = 0;
  if (m == kBorrowed) m_Storage[31] &= 0x3F;
  set_heap(p, n, len, kOwned);
  return p;
}

template <typename T>
void basic_string<T>::make_owned() {
  if (mode() != kBorrowed) return;
  size_t len = size();
  // Room for exactly the text: inline when it fits, else an owned block.
  if (len <= kInlineCapacity) {
    reserve(len < 1 ? 1 : len);
  } else {
    T* p = (T*)AllocateMemory((len + 1) * sizeof(T), m_Label);
    memcpy(p, heap_ptr(), len * sizeof(T));
    p[len] = 0;
    m_Storage[31] &= 0x3F;
    set_heap(p, len, len, kOwned);
  }
}

template <typename T>
void basic_string<T>::resize(size_t n) {
  // A borrowed view is never written through: growing copies it out with the room asked for
  // (capacity 0 is always below n); keeping or cutting its length needs a copy of its own first.
  if (mode() == kBorrowed && n <= size()) make_owned();
  if (capacity() < n) reserve(n);
  set_length(n);
}

template <typename T>
basic_string<T>& basic_string<T>::assign(const T* p, size_t n) {
  if (mode() == kBorrowed) make_empty_inline();
  T* dst;
  if (points_into_text(p)) {
    dst = data();
  } else {
    clear();
    dst = reserve(n);
  }
  memmove(dst, p, n * sizeof(T));
  set_length(dst, n);
  return *this;
}

template <typename T>
void basic_string<T>::push_back(T c) {
  size_t len = size();
  if (capacity() < len + 1) reserve(2 * (len + 1));
  T* d = data();
  d[len] = c;
  set_length(len + 1);
}

template <typename T>
basic_string<T>& basic_string<T>::append(const T* p, size_t n) {
  if (n == 0) return *this;
  const size_t len = size();
  const size_t needed = len + n;
  const size_t cap = capacity();
  if (cap < needed) {
    // Growing may overwrite the inline text or move the block: keep p on its bytes.
    const bool own = points_into_text(p);
    const size_t offset = own ? (size_t)(p - data()) : 0;
    T* d = reserve(needed > 2 * cap ? needed : 2 * cap);
    if (own) p = d + offset;
  }
  memmove(data() + len, p, n * sizeof(T));
  set_length(needed);
  return *this;
}

template <typename T>
void basic_string<T>::clear() {
  if (mode() == kOwned) {
    set_length(0);
  } else {
    make_empty_inline();
  }
}

template <typename T>
size_t basic_string<T>::find(const T* needle, size_t start, size_t needleLength) const {
  if (needleLength == 0) return start;
  const size_t len = size();
  if (len < start + needleLength) return npos;
  const T* d = data();
  for (size_t p = start; p + needleLength <= len; ++p) {
    if (d[p] == needle[0] && memcmp(d + p, needle, needleLength * sizeof(T)) == 0) return p;
  }
  return npos;
}

class string : public basic_string<char> {
 public:
  using basic_string<char>::basic_string;
  using basic_string<char>::operator=;
  string(const basic_string<char>& s) : basic_string<char>(s) {}
  string(basic_string<char>&& s) noexcept : basic_string<char>(static_cast<basic_string<char>&&>(s)) {}
  string(const string& s) = default;
  string(string&& s) noexcept = default;
  string& operator=(const string& s) = default;
  string& operator=(string&& s) noexcept = default;
  static string borrowed(const char* text, MemoryLabel label = kMemDefault) {
    return string(basic_string<char>::borrowed(text, label));
  }
  size_t find(const char* needle, size_t start, size_t needleLength) const {
    return basic_string<char>::find(needle, start, needleLength);
  }
  size_t find(string_span needle, size_t start = 0) const { return find(needle.data, start, needle.length); }
  size_t find(char c, size_t start = 0) const { return find(&c, start, 1); }
  std::string to_std() const { return std::string(data(), size()); }
};

class wide_string : public basic_string<WCHAR> {
 public:
  using basic_string<WCHAR>::basic_string;
  using basic_string<WCHAR>::operator=;
  wide_string(const basic_string<WCHAR>& s) : basic_string<WCHAR>(s) {}
  wide_string(basic_string<WCHAR>&& s) noexcept
      : basic_string<WCHAR>(static_cast<basic_string<WCHAR>&&>(s)) {}
  wide_string(const wide_string& s) = default;
  wide_string(wide_string&& s) noexcept = default;
  wide_string& operator=(const wide_string& s) = default;
  wide_string& operator=(wide_string&& s) noexcept = default;
  static wide_string borrowed(const WCHAR* text, MemoryLabel label = kMemDefault) {
    return wide_string(basic_string<WCHAR>::borrowed(text, label));
  }
};

inline string_span::string_span(const string& s) : data(s.data()), length(s.size()) {}

// New string with a's label: a's text followed by b.
string operator+(const string& a, string_span b);
// New wide string with a's label: a's text followed by the NUL-terminated text t.
wide_string operator+(const wide_string& a, const WCHAR* t);

// Byte order as unsigned values; on a common prefix the shorter text is less.
bool operator<(const string& a, const string& b);
inline bool operator==(const string& a, const string& b) { return string_span(a) == string_span(b); }
inline bool operator==(const string& a, const char* b) { return string_span(a) == string_span(b); }
inline bool operator!=(const string& a, const string& b) { return !(a == b); }
inline bool operator==(const wide_string& a, const wide_string& b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * 2) == 0;
}

}  // namespace core

template <>
struct is_trivially_relocatable<core::string> : std::true_type {};
template <>
struct is_trivially_relocatable<core::wide_string> : std::true_type {};
