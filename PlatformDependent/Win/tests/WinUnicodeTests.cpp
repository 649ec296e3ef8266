/*
 * Checks the UTF-8 and UTF-16 conversions in both directions, and the error texts built on them.
 * The cases cover surrogate pairs, malformed input, empty input and the reuse of an output string
 * that already has content.
 */
#include <gtest/gtest.h>

#include <string>

#include "PlatformDependent/Win/WinUnicode.h"
#include "PlatformDependent/Win/WinUtils.h"

namespace {

TEST(WinUnicode, RoundTrips) {
  // The four-byte case is U+1F600, which needs two UTF-16 units: 0xF600 above 0x10000 splits into
  // 0xD83D and 0xDE00.
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {{"abc", u"abc"},
               {"\xC3\xA9", u"\u00E9"},
               {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
               {"C:/Users/\xC3\xA9t\xC3\xA9/" + std::string(40, 'x'), u"C:/Users/\u00E9t\u00E9/" + std::u16string(40, u'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    core::wide_string w(kMemDefault);
    WidenUtf8(core::string_span(c.utf8.data(), c.utf8.size()), w);
    EXPECT_EQ(std::u16string(w.data(), w.size()), c.utf16);
    EXPECT_EQ(w.c_str()[w.size()], 0);
    core::string back(kMemDefault);
    NarrowUtf16(w.data(), w.size(), back, CP_UTF8);
    EXPECT_EQ(std::string(back.data(), back.size()), c.utf8);
  }
}

TEST(WinUnicode, InvalidInputBecomesReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8. The conversion passes no strict flag, so the bad byte is
  // replaced instead of failing the whole text.
  const std::string bad = "a\xFFz";
  core::wide_string w(kMemDefault);
  WidenUtf8(core::string_span(bad.data(), bad.size()), w);
  EXPECT_EQ(std::u16string(w.data(), w.size()), u"a\uFFFDz");
  // A high surrogate followed by an ordinary letter has no partner and becomes the three-byte
  // U+FFFD.
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  core::string n(kMemDefault);
  NarrowUtf16(lone, 3, n, CP_UTF8);
  EXPECT_EQ(std::string(n.data(), n.size()), "x\xEF\xBF\xBDy");
}

TEST(WinUnicode, EmptyInputClearsTheOutput) {
  core::wide_string w(std::u16string(40, u'q'), kMemDefault);
  const size_t capacity = w.capacity();
  WidenUtf8(core::string_span("", 0), w);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.capacity(), capacity);  // an owned buffer is kept
  core::string n("old", kMemDefault);
  NarrowUtf16(u"", 0, n, CP_UTF8);
  EXPECT_TRUE(n.empty());
  // A borrowed output becomes an owned copy before it is written.
  static const char16_t kView[] = u"view";
  core::wide_string b = core::wide_string::borrowed(kView);
  WidenUtf8(core::string_span("changed"), b);
  EXPECT_EQ(std::u16string(b.data(), b.size()), u"changed");
  EXPECT_EQ(std::u16string(kView), u"view");
}

TEST(WinUtils, FormatSystemError) {
  const std::string known = std::string(FormatSystemError(ERROR_FILE_NOT_FOUND).c_str());
  EXPECT_FALSE(known.empty());
  EXPECT_NE(known.find("\r\n"), std::string::npos);  // the system text keeps its line break
  EXPECT_STREQ(FormatSystemError(0x7FFF1234).c_str(), "Unknown error [2147422772]");
  // The code is printed as a signed int, so values from 0x80000000 up appear negative.
  EXPECT_STREQ(FormatSystemError(0xFFFFFFF0u).c_str(), "Unknown error [-16]");
}

}  // namespace
