/*
 * Checks small text helpers: number parsing, comparison without case, hexadecimal and GUID text,
 * MD5, formatting, and searching and replacing. Each test runs a table of inputs and results
 * chosen at the edges, such as empty text, embedded null characters and overflow. Inputs are often
 * built as std::string with an explicit length, because a plain literal would end at its first
 * null character.
 */
#include <gtest/gtest.h>

#include <string>

#include "Runtime/Utilities/MD5.h"
#include "Runtime/Utilities/Word.h"

namespace {

std::string Text(const core::string& s) { return std::string(s.data(), s.size()); }

TEST(Word, ParseDecimalInt) {
  const struct {
    std::string text;
    // Leading blanks and one sign are accepted, and parsing stops at the first character that is
    // no digit. A sign without digits gives 0, and a value too large for 32 bits wraps: 4294967297
    // is 2^32 + 1 and gives 1.
    int32_t value;
  } cases[] = {{"  -42ab", -42}, {"+", 0}, {"", 0}, {"   ", 0}, {"\t\n\r 17", 17}, {"+8", 8},
               {"4294967297", 1}, {"-2147483648", INT32_MIN}, {"x5", 0}, {"12 3", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimalInt(core::string_span(c.text.data(), c.text.size())), c.value);
  }
}

TEST(Word, CompareIgnoreCase) {
  const struct {
    std::string a;
    const char* b;
    // Only ASCII letters fold: 0xC4 and 0xE4 lie 0x20 apart as 'A' and 'a' do, yet stay different.
    // An embedded null counts as a character, so "a\0" is longer than "a".
    int sign;
  } cases[] = {{"TRUE", "true", 0}, {"tru", "true", -1}, {"truex", "true", 1}, {"abc", "abd", -1},
               {"\xC4", "\xE4", -1}, {"", "", 0}, {std::string("a\0", 2), "a", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    const int r = CompareIgnoreCase(core::string_span(c.a.data(), c.a.size()), c.b);
    // Reduces the result to -1, 0 or 1, since callers may rely only on its sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  EXPECT_EQ(CompareIgnoreCaseZ("Yes", "yES"), 0);
  EXPECT_LT(CompareIgnoreCaseZ("no", "nope"), 0);
  EXPECT_LT(CompareIgnoreCaseZ("[", "A"), 0);  // 'A' folds to 'a', which sorts after '['

}

TEST(Word, HexTexts) {
  const uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(Text(HexEncode(bytes, 2)), "00ab");
  EXPECT_EQ(HexEncode(bytes, 2).get_memory_label(), kMemTempAlloc);
  uint8_t out[8];
  HexDecode("00AB00ab00000000", out);
  const uint8_t expected[8] = {0x00, 0xAB, 0x00, 0xAB, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(out, expected, 8), 0);
  HexDecode("zz1g000000000001", out);  // not hexadecimal counts as 0
  EXPECT_EQ(out[0], 0);
  // In "1g" the 1 still fills the high half of the byte and the g counts as 0, which gives 0x10; a
  // bad digit does not spoil its neighbour.
  EXPECT_EQ(out[1], 0x10);
  EXPECT_EQ(out[7], 1);
}

TEST(Word, GuidText) {
  GUID g = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  // The GUID is read byte by byte as it lies in memory, low half of each byte first: 0x12345678 is
  // stored as 78 56 34 12 and prints as 87 65 43 21.
  EXPECT_EQ(Text(GuidToHexText(g, 77)).substr(0, 8), "87654321");
  EXPECT_EQ(GuidToHexText(g, 77).get_memory_label(), 77);
  GUID one = {};
  memset(&one, 0, sizeof one);
  // Sets the first byte in memory directly. Its low half is printed first, so the 1 leads the
  // text.
  reinterpret_cast<uint8_t*>(&one)[0] = 0x01;
  EXPECT_EQ(Text(GuidToHexText(one, 1)), "1" + std::string(31, '0'));
  // The 16-bit fields follow the same memory order: 0xE5F6 is stored as F6 E5 and prints as 6f5e,
  // while the last eight bytes keep their order.
  GUID all = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
  EXPECT_EQ(Text(GuidToHexText(all, 1)), "4d3c2b1a6f5e817092a3b4c5d6e7f809");
}

TEST(Word, Md5Vectors) {
  const struct {
    std::string text;
    // The lengths 55, 56 and 64 sit at the padding edge. MD5 adds one byte and an 8-byte length,
    // so 55 bytes just fill a 64-byte block, 56 need a second one, and 64 leave the padding a
    // block to itself.
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    uint8_t d[16];
    Md5Digest(c.text.data(), (int32_t)c.text.size(), d);
    EXPECT_EQ(Text(HexEncode(d, 16)), c.digest);
  }
}

TEST(Word, PrintfToStringCutsAt10239) {
  std::string big(20000, 'p');
  core::string s = PrintfToString("%s", big.c_str());
  // 10239 characters and the terminator make 10240 bytes; longer output is cut without an error.
  EXPECT_EQ(s.size(), 10239u);
  EXPECT_EQ(s.get_memory_label(), kMemTempAlloc);
  EXPECT_EQ(Text(PrintfToString("%i|%u|%lli|%llu|%f", -3, 4u, -5ll, 6ull, 0.25)), "-3|4|-5|6|0.250000");
}

TEST(Word, FindLastNotOf) {
  const struct {
    std::string text;
    const char* set;
    size_t start;
    // The search runs backwards from start, which is first limited to the last character, so 100
    // on "a//" still finds 0. -1 means that nothing was found. An empty set excludes nothing and
    // returns start, and a null character in the text is not part of the set.
    int64_t expected;
  } cases[] = {{"a//", "/", 100, 0}, {"///", "/", 2, -1}, {"", "/", 0, -1}, {"ab/", "/", 2, 1},
               {"abc", "", 1, 1},    {"a/b", "/", 1, 0},   {std::string("a\0/", 3), "/", 2, 1},
               {std::string("\0", 1), "/", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindLastNotOf(c.text.data(), c.text.size(), c.set, c.start), c.expected);
  }
}

TEST(Word, BackslashesToSlashes) {
  const struct {
    const char* in;
    // In a path that begins with two backslashes, those two and the one before the share name
    // stay, and conversion starts behind the share. Other paths are converted throughout.
    const char* out;
  } cases[] = {{"C:\\a\\b", "C:/a/b"},
               {"\\\\srv\\share\\dir", "\\\\srv\\share/dir"},
               {"\\\\srv", "\\\\srv"},
               {"\\\\srv\\", "\\\\srv\\"},
               {"\\x", "/x"},
               {"plain", "plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    core::string s(c.in, kMemDefault);
    BackslashesToSlashes(s);
    EXPECT_EQ(Text(s), c.out);
  }
  static const char kView[] = "D:\\view\\text";
  core::string borrowed = core::string::borrowed(kView);
  BackslashesToSlashes(borrowed);
  EXPECT_EQ(Text(borrowed), "D:/view/text");
  EXPECT_STREQ(kView, "D:\\view\\text");  // the view became a copy first
}

TEST(Word, ReplaceAll) {
  const struct {
    // Matches are taken from left to right and the inserted text is not searched again: "{p}"
    // becoming "{p}{p}" comes to an end, and "aaaa" gives "aa", not "a". An empty pattern changes
    // nothing.
    std::string text, pattern, replacement, result;
  } cases[] = {
      {"a\r\n\r\nb", "\r\n", "\n", "a\n\nb"},
      {"aaaa", "aa", "a", "aa"},
      {"{p}", "{p}", "{p}{p}", "{p}{p}"},
      {"xyx", "x", "z", "zyz"},
      {"abcabc", "bc", "XY", "aXYaXY"},
      {"abc", "", "x", "abc"},
      {"no match", "zz", "y", "no match"},
      {std::string(40, 'q') + "r", "r", "rr", std::string(40, 'q') + "rr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    core::string s(c.text, 44);
    ReplaceAllInString(s, core::string_span(c.pattern), core::string_span(c.replacement));
    EXPECT_EQ(Text(s), c.result);
    // Replacing may build a new buffer, but the string must keep the label it was given.
    EXPECT_EQ(s.get_memory_label(), 44);
    std::string t = c.text;
    // The std::string version has to give the same results from the same table.
    ReplaceAllStd(t, c.pattern, c.replacement);
    EXPECT_EQ(t, c.result);
  }
  std::u16string w = u"%p%";
  // The replacement contains the pattern twice, so a search that went back over inserted text
  // would not end.
  ReplaceAllStdWide(w, u"%p%", u"%p%%p%");
  EXPECT_EQ(w, u"%p%%p%");
  std::u16string path = u"C:\\a\\b";
  ReplaceAllStdWide(path, u"\\", u"/");
  EXPECT_EQ(path, u"C:/a/b");
}

}  // namespace
