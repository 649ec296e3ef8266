/*
 * Converts, compares and rewrites text for the rest of the engine. The printf, hexadecimal and
 * replace functions build new engine strings, mostly under the temporary label, while the parsers
 * and comparisons work on the caller's bytes without allocating. Case folding and digit tests
 * cover ASCII only, so the process locale does not affect them. The two standard-string replacers
 * share one template, and the engine-string version has its own in-place path for equal lengths.
 */
#include "Runtime/Utilities/Word.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

const char kHexDigits[] = "0123456789abcdef";

template <typename Text>
void ReplaceAllStdImpl(Text& text, const Text& pattern, const Text& replacement) {
  // An empty pattern matches at every position, so the loop would never end with an empty
  // replacement and would grow the text endlessly with any other.
  if (pattern.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != Text::npos) {
    text.replace(pos, pattern.size(), replacement);
    // Stepping over the inserted text lets a replacement contain the pattern: "a" to "aa" turns
    // "aa" into "aaaa" and stops.
    pos += replacement.size();
  }
}

}  // namespace

core::string VPrintfToString(const char* format, va_list args) {
  char buffer[kPrintfToStringBufferSize];
  va_list copy;
  // Formatting consumes a va_list, so it works on a copy and the caller's list stays usable.
  va_copy(copy, args);
  int n = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  // After a formatting error the buffer content is not relied on, and the result is an empty
  // string.
  if (n < 0) buffer[0] = 0;
  buffer[sizeof buffer - 1] = 0;
  return core::string(buffer, strlen(buffer), kMemTempAlloc);
}

core::string PrintfToString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  core::string s = VPrintfToString(format, args);
  va_end(args);
  return s;
}

int32_t ParseDecimalInt(core::string_span s) {
  size_t i = 0;
  while (i < s.length && (s.data[i] == ' ' || (s.data[i] >= 0x09 && s.data[i] <= 0x0D))) ++i;
  if (i == s.length) return 0;
  bool negative = false;
  if (s.data[i] == '+' || s.data[i] == '-') {
    negative = s.data[i] == '-';
    ++i;
  }
  // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967297" gives 1.
  // Negating as 0u - value also lets "-2147483648" reach the lowest int32_t.
  uint32_t value = 0;
  for (; i < s.length && s.data[i] >= '0' && s.data[i] <= '9'; ++i) value = value * 10u + (uint32_t)(s.data[i] - '0');
  return (int32_t)(negative ? 0u - value : value);
}

// Compares counted text with NUL-terminated text, so b is never read past its terminator.
int CompareIgnoreCase(core::string_span a, const char* b) {
  size_t i = 0;
  for (; i < a.length; ++i) {
    const unsigned char x = FoldAscii((unsigned char)a.data[i]);
    const unsigned char y = FoldAscii((unsigned char)b[i]);
    if (x != y) return (int)x - (int)y;
    // Both bytes are NUL here: a has an embedded NUL where b ends, so a is the longer text and
    // sorts after b.
    if (y == 0) return 1;
  }
  // a ran out first. The result is 0 if b ends here too, otherwise negative: "ab" against "abc"
  // gives -99.
  return -(int)FoldAscii((unsigned char)b[i]);
}

int CompareIgnoreCaseZ(const char* a, const char* b) {
  size_t i = 0;
  for (;; ++i) {
    const unsigned char x = FoldAscii((unsigned char)a[i]);
    const unsigned char y = FoldAscii((unsigned char)b[i]);
    if (x != y || x == 0) return (int)x - (int)y;
  }
}

void HexDecode(const char* text16, uint8_t out[8]) {
  // The first character of each pair is the high half: "1f" gives 1 * 16 + 15 = 31. All 16
  // characters are read, with no check for a terminator.
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)(HexValue(text16[2 * i]) * 16 + HexValue(text16[2 * i + 1]));
}

core::string HexEncode(const void* bytes, size_t count) {
  core::string s(kMemTempAlloc);
  s.resize(2 * count);
  char* d = s.data();
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    d[2 * i] = kHexDigits[b[i] >> 4];
    d[2 * i + 1] = kHexDigits[b[i] & 15];
  }
  return s;
}

core::string GuidToHexText(const GUID& guid, MemoryLabel label) {
  uint32_t words[4];
  memcpy(words, &guid, sizeof words);
  char text[32];
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 8; ++k) text[8 * w + k] = kHexDigits[(words[w] >> (4 * k)) & 15];
  return core::string(text, 32, label);
}

int64_t FindLastNotOf(const char* bytes, size_t length, const char* set, size_t start) {
  // Without this test, length - 1 would wrap to the largest size_t and the clamp would let the
  // scan read outside the text.
  if (length == 0) return -1;
  if (start > length - 1) start = length - 1;
  // memchr, not strchr: strchr also finds the set's terminator, which would put a NUL byte of
  // the text in every set.
  const size_t setLength = strlen(set);
  for (int64_t i = (int64_t)start; i >= 0; --i) {
    if (!memchr(set, bytes[i], setLength)) return i;
  }
  return -1;
}

void BackslashesToSlashes(core::string& s) {
  s.make_owned();
  size_t from = 0;
  const size_t n = s.size();
  char* d = s.data();
  if (n >= 2 && d[0] == '\\' && d[1] == '\\') {
    // The search starts after the two leading backslashes. In "\\server\share\a" it finds index 8,
    // so conversion starts at 9 and gives "\\server\share/a". With no further backslash the text
    // stays as it is.
    const size_t next = s.find('\\', 2);
    if (next == core::string::npos) return;
    from = next + 1;
  }
  for (size_t i = from; i < n; ++i)
    if (d[i] == '\\') d[i] = '/';
}

void ReplaceAllInString(core::string& s, core::string_span pattern, core::string_span replacement) {
  if (pattern.length == 0) return;
  // Equal lengths never shift the text, so bytes are overwritten in place and no second string is
  // built.
  if (pattern.length == replacement.length) {
    s.make_owned();
    char* d = s.data();
    if (pattern.length == 1) {
      for (size_t i = 0, n = s.size(); i < n; ++i)
        if (d[i] == pattern.data[0]) d[i] = replacement.data[0];
      return;
    }
    for (size_t p = s.find(pattern.data, 0, pattern.length); p != core::string::npos;
         p = s.find(pattern.data, p + pattern.length, pattern.length))
      memcpy(d + p, replacement.data, replacement.length);
    return;
  }
  core::string result(kMemTempAlloc);
  if (s.size() >= 31) result.reserve(s.size());
  size_t from = 0;
  for (size_t p = s.find(pattern.data, 0, pattern.length); p != core::string::npos;
       p = s.find(pattern.data, from, pattern.length)) {
    // Copies the untouched stretch before the match, then the replacement. For "aXXb" with "XX" to
    // "-" this appends "a" and "-", and the tail "b" follows after the loop.
    result.append(s.data() + from, p - from);
    result.append(replacement.data, replacement.length);
    from = p + pattern.length;
  }
  result.append(s.data() + from, s.size() - from);
  s = result;
}

void ReplaceAllStd(std::string& text, const std::string& pattern, const std::string& replacement) {
  ReplaceAllStdImpl(text, pattern, replacement);
}

void ReplaceAllStdWide(std::basic_string<WCHAR>& text, const std::basic_string<WCHAR>& pattern,
                       const std::basic_string<WCHAR>& replacement) {
  ReplaceAllStdImpl(text, pattern, replacement);
}
