/*
 * Joins strings into a new one with the left operand's label, and orders strings by bytes.
 */
#include "Runtime/Core/Containers/String.h"

namespace core {

string operator+(const string& a, string_span b) {
  string r(a.get_memory_label());
  const size_t total = a.size() + b.length;
  // Reserving the full length first lets the append fit without growing again; a total of 31 still
  // stays inline.
  if (total > 30) r.reserve(total);
  r.assign(a.data(), a.size());
  r.append(b.data, b.length);
  return r;
}

wide_string operator+(const wide_string& a, const WCHAR* t) {
  wide_string r(a.get_memory_label());
  const size_t n = wide_string::length_of(t);
  const size_t total = a.size() + n;
  if (total >= wide_string::kInlineCapacity) r.reserve(total);
  r.assign(a.data(), a.size());
  r.append(t, n);
  return r;
}

bool operator<(const string& a, const string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // Unsigned bytes keep UTF-8 lead bytes such as 0xC3 after ASCII.
  const unsigned char* x = (const unsigned char*)a.data();
  const unsigned char* y = (const unsigned char*)b.data();
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return a.size() < b.size();
}

}  // namespace core
