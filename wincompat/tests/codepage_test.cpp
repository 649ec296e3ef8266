/*
 * Converts text between UTF-8 and UTF-16 and checks both the result and the error left behind.
 * Malformed input is tried leniently, where U+FFFD stands in for the bad part, and strictly, where
 * the call returns 0. GetLastError is read straight after the failing call, before another call
 * can change it.
 */
#include <gtest/gtest.h>

#include <string>

#include "windows.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string in;
  std::u16string expected;  // with U+FFFD replacements when not strict
  bool valid;
};

TEST(CodePage, Utf8ToUtf16Table) {
  // A byte that can neither start nor continue a sequence gives one U+FFFD, while a cut-off but so
  // far valid prefix gives one in total. So C0 AF gives two and E2 82 gives one.
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc", true},
      {"two byte", "\xC3\xA9", u"\u00E9", true},
      {"three byte", "\xE2\x82\xAC", u"\u20AC", true},
      {"four byte", "\xF0\x9F\x8E\xB5", u"\U0001F3B5", true},
      {"lone continuation", "a\x80z", u"a\uFFFDz", false},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"surrogate encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"truncated", "\xE2\x82", u"\uFFFD", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WCHAR buf[32];
    int n = MultiByteToWideChar(CP_UTF8, 0, c.in.data(), (int)c.in.size(), buf, 32);
    EXPECT_EQ(std::u16string(buf, buf + n), c.expected);
    // Cleared so that the error read below comes from the strict call.
    SetLastError(0);
    int strict = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), (int)c.in.size(), buf, 32);
    if (c.valid) {
      EXPECT_EQ(strict, (int)c.expected.size());
    } else {
      EXPECT_EQ(strict, 0);
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    }
  }
}

TEST(CodePage, SizesTerminatorAndShortBuffer) {
  // -1 counts the terminating zero; a null buffer with size 0 asks for the length.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  WCHAR small[2];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // A length of 0 is an error, unlike -1.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, small, 2), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(CodePage, Utf16ToUtf8RoundTripAndLoneSurrogate) {
  const std::u16string text = u"Tembrix \u00E9\u20AC\U0001F3B5";
  char buf[64];
  int n = WideCharToMultiByte(CP_UTF8, 0, (LPCWSTR)text.data(), (int)text.size(), buf, 64, nullptr, nullptr);
  WCHAR back[64];
  int m = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, buf, n, back, 64);
  EXPECT_EQ(std::u16string(back, back + m), text);

  const WCHAR lone[] = {u'a', 0xD800, u'b'};
  n = WideCharToMultiByte(CP_UTF8, 0, lone, 3, buf, 64, nullptr, nullptr);
  // The literal is split because "\xBDb" would take the b as another hex digit.
  EXPECT_EQ(std::string(buf, (size_t)n), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, buf, 64, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
  BOOL used = FALSE;
  // For UTF-8 the used-default pointer must be null.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, buf, 64, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace
