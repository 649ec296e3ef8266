/*
 * Joins and splits '/'-separated paths purely as text, without touching the disk. Joining writes
 * into the caller's string, while splitting returns views that live only as long as their input.
 */
#include "Runtime/Utilities/PathNameUtility.h"

#include "Runtime/Utilities/Word.h"

void JoinPath(core::string_span a, core::string_span b, core::string& out) {
  if (out.capacity() < a.length + b.length + 1) out.reserve(a.length + b.length + 1);
  if (a.length && b.length) {
    const bool aSlash = a.data[a.length - 1] == '/';
    const bool bSlash = b.data[0] == '/';
    // b must not view out's own text, because this assignment overwrites it before b is appended.
    out.assign(a.data, a.length);
    if (aSlash && bSlash) {
      out.append(b.data + 1, b.length - 1);
    } else if (aSlash || bSlash) {
      out.append(b.data, b.length);
    } else {
      out.push_back('/');
      out.append(b.data, b.length);
    }
  } else if (a.length) {
    out.assign(a.data, a.length);
  } else {
    out.assign(b.data, b.length);
  }
}

core::string JoinPathToString(const core::string& a, core::string_span b) {
  core::string out(kMemTempAlloc);
  JoinPath(a, b, out);
  return out;
}

core::string_span ParentPath(core::string_span p) {
  static const char kRoot[] = "/";
  // Trailing slashes are skipped first, so "a/b/" finds 'b', then the slash at 1, and gives "a".
  const int64_t last = FindLastNotOf(p.data, p.length, "/", p.length);
  if (last < 0) return core::string_span(p.data, 0);
  int64_t slash = last;
  while (slash >= 0 && p.data[slash] != '/') --slash;
  if (slash < 0) return core::string_span(p.data, 0);
  const int64_t end = FindLastNotOf(p.data, p.length, "/", (size_t)slash);
  // Only slashes stand before the last component, as in "/a", so the parent is the root.
  if (end < 0) return core::string_span(kRoot, 1);
  return core::string_span(p.data, (size_t)end + 1);
}

core::string_span GrandparentPath(core::string_span p) { return ParentPath(ParentPath(p)); }
