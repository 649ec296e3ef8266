/*
 * Checks the string type in its narrow and wide forms, each of which keeps text inline, in an
 * owned heap block or, for the narrow one, as a borrowed view of foreign memory. The last byte of
 * the object tells the modes apart, and for inline text it also gives the room left. Tests fix the
 * capacity that each operation leaves behind, since later changes may write in place only while
 * the text fits. Others pass a string its own characters, or change a view and check that the
 * foreign text is untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "Runtime/Core/Containers/String.h"
#include "Runtime/tests/LabelCounter.h"

namespace {

using core::string;
using core::wide_string;

// The tag is the last byte of the 32-byte object.
unsigned char TagByte(const void* s) { return static_cast<const unsigned char*>(s)[31]; }

std::string Text(const string& s) { return std::string(s.data(), s.size()); }

TEST(String, InlineTagHoldsRemainingRoom) {
  const struct {
    size_t length;
    // The tag is 31 - length. At 31 characters it is 0 and serves as the terminator too, which is
    // how 31 characters fit into 32 bytes.
    unsigned char tag;
  } cases[] = {{0, 31}, {1, 30}, {30, 1}, {31, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    string s(std::string(c.length, 'q'), kTestLabelA);
    EXPECT_EQ(s.mode(), string::kInline);
    EXPECT_EQ(TagByte(&s), c.tag);
    EXPECT_EQ(s.size(), c.length);
    EXPECT_EQ(s.capacity(), 31u);
    EXPECT_EQ(s.c_str()[c.length], '\0');
    // Inline text begins at the first byte of the object, so data() changes when the object is
    // copied elsewhere.
    EXPECT_EQ((const void*)s.data(), (const void*)&s);
  }
  string empty(kTestLabelA);
  EXPECT_EQ(TagByte(&empty), 31);
  EXPECT_EQ(empty.c_str()[0], '\0');
}

TEST(String, GrowthPerOperation) {
  const std::string t31(31, 'a'), t32(32, 'b');
  struct Case {
    const char* name;
    void (*run)(string& s, const std::string& t31, const std::string& t32);
    // Growth differs by operation. append takes the larger of double the capacity and the length
    // needed: 31 gives 62, and 32 + 100 gives 132 because double would be only 64. push_back on a
    // full inline string gives 2 * (31 + 1) = 64. assign and reserve take exactly what is asked.
    size_t capacity;
    size_t length;
  };
  const Case cases[] = {
      {"append one byte to 31", [](string& s, const std::string& a, const std::string&) {
         s.assign(a.data(), a.size());
         s.append("x", 1);
       }, 62, 32},
      {"push_back onto 31", [](string& s, const std::string& a, const std::string&) {
         s.assign(a.data(), a.size());
         s.push_back('x');
       }, 64, 32},
      {"assign 32 to empty", [](string& s, const std::string&, const std::string& b) { s.assign(b.data(), b.size()); },
       32, 32},
      {"append past double", [](string& s, const std::string&, const std::string& b) {
         s.assign(b.data(), b.size());
         std::string big(100, 'c');
         s.append(big.data(), big.size());
       }, 132, 132},
      {"append within double", [](string& s, const std::string&, const std::string& b) {
         s.assign(b.data(), b.size());
         // 34 characters are needed, but doubling 32 gives 64, and the larger one wins.
         s.append("cc", 2);
       }, 64, 34},
      {"owned reserve is exact", [](string& s, const std::string&, const std::string& b) {
         s.assign(b.data(), b.size());
         s.reserve(41);
       }, 41, 32},
      {"reserve below capacity changes nothing", [](string& s, const std::string&, const std::string& b) {
         s.assign(b.data(), b.size());
         s.reserve(5);
       }, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    string s(kTestLabelA);
    c.run(s, t31, t32);
    // Every case must end on the heap; the inline capacity of 31 would hide the growth rule.
    EXPECT_EQ(s.mode(), string::kOwned);
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.size(), c.length);
    EXPECT_EQ(s.c_str()[c.length], '\0');
  }
}

TEST(String, HeapModeKeepsLowTagBits) {
  string s(std::string(20, 'a'), kTestLabelA);  // tag 11
  s.reserve(40);
  // 0x40 marks the heap block, and the 11 is left over from the inline tag 31 - 20. Code that
  // reads the mode has to look at the high bits alone.
  EXPECT_EQ(TagByte(&s), 0x40 | 11);
  EXPECT_EQ(Text(s), std::string(20, 'a'));
}

TEST(String, ConcatenationReservesOnlyPastInlineRoom) {
  const struct {
    size_t a, b;
    // Up to 31 characters in total the result stays inline: 20 + 11 = 31 does, 20 + 12 = 32 takes
    // a block of exactly 32.
    size_t capacity;
  } cases[] = {{20, 10, 31}, {20, 11, 31}, {20, 12, 32}, {40, 5, 45}};
  for (const auto& c : cases) {
    // Packs both lengths into one number for the failure message: 20 and 12 show as 2012.
    SCOPED_TRACE(c.a * 100 + c.b);
    string a(std::string(c.a, 'a'), kTestLabelB);
    std::string b(c.b, 'b');
    string r = a + core::string_span(b);
    // The result takes its label from the left operand.
    EXPECT_EQ(r.get_memory_label(), kTestLabelB);
    EXPECT_EQ(Text(r), std::string(c.a, 'a') + b);
    EXPECT_EQ(r.capacity(), c.capacity);
  }
}

TEST(String, SelfAssignAndSelfAppend) {
  for (size_t length : {10, 50}) {
    SCOPED_TRACE(length);
    std::string original;
    for (size_t i = 0; i < length; ++i) original.push_back((char)('a' + i % 26));
    string s(original, kTestLabelA);
    // The source is the tail of the string's own buffer, so assign must not free or overwrite it
    // before it is read.
    s.assign(s.data() + length - 5, 5);
    EXPECT_EQ(Text(s), original.substr(length - 5));

    string t(original, kTestLabelA);
    t.append(t.data(), t.size());  // grows: inline to heap, or heap to a moved block
    EXPECT_EQ(Text(t), original + original);
    // At length 50 the text now fills its 100 characters of capacity, so this append has to grow
    // while its source lies in the block being replaced.
    t.append(t.data() + 1, 3);
    EXPECT_EQ(Text(t), original + original + original.substr(1, 3));

    string u(original, kTestLabelA);
    // Assigning a string to itself must not clear or free the text first.
    u = u;
    EXPECT_EQ(Text(u), original);
  }
}

TEST(String, BorrowedViews) {
  static const char kText[] = "a text owned by someone else, longer than 31";
  const size_t n = sizeof kText - 1;
  struct Case {
    const char* name;
    void (*change)(string& s);
    std::string expected;
  };
  const Case cases[] = {
      {"append", [](string& s) { s.append("!", 1); }, std::string(kText) + "!"},
      {"push_back", [](string& s) { s.push_back('?'); }, std::string(kText) + "?"},
      {"reserve", [](string& s) { s.reserve(200); }, std::string(kText)},
      {"clear", [](string& s) { s.clear(); }, std::string()},
      {"assign", [](string& s) { s.assign("xyz", 3); }, std::string("xyz")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabelCounter counter(kTestLabelA);
    {
      string s = string::borrowed(kText, kTestLabelA);
      // 0x9F is 0x80 with all five low bits set; neither inline text nor the heap tag 0x40 has the
      // top bit.
      EXPECT_EQ(TagByte(&s), 0x9F);
      EXPECT_EQ(s.data(), kText);
      EXPECT_EQ(s.size(), n);
      // A view reports no capacity although it has a length, so the check for room fails before
      // any write and forces a copy.
      EXPECT_EQ(s.capacity(), 0u);
      c.change(s);
      // Whatever the change was, the string must have stopped pointing at the foreign text, even
      // after clear or a reserve that alters no characters.
      EXPECT_NE(s.data(), kText);
      EXPECT_FALSE(s.is_borrowed());
      EXPECT_EQ(Text(s), c.expected);
    }
    EXPECT_STREQ(kText, "a text owned by someone else, longer than 31");
    // Blocks taken for the copy are all given back, and the foreign text is never freed as if it
    // were owned.
    EXPECT_EQ(counter.Frees(), counter.Allocations());
  }
  LabelCounter counter(kTestLabelA);
  { string s = string::borrowed(kText, kTestLabelA); }
  // A view that is dropped unchanged leaves nothing to free.
  EXPECT_EQ(counter.Frees(), 0u);

  // Growing a borrowed view copies it out once, straight into the room asked for.
  {
    LabelCounter grown(kTestLabelA);
    string s = string::borrowed(kText, kTestLabelA);
    s.resize(n + 16);
    EXPECT_EQ(s.mode(), string::kOwned);
    EXPECT_EQ(s.capacity(), n + 16);
    // n is 44, so one block of 60 characters must do. Copying first and growing afterwards would
    // take two.
    EXPECT_EQ(grown.Blocks(), 1u);
    EXPECT_EQ(memcmp(s.data(), kText, n), 0);
    EXPECT_EQ(s.c_str()[n + 16], '\0');
    string cut = string::borrowed(kText, kTestLabelA);
    // Shrinking needs a terminator after the third character, which cannot be written into the
    // constant text, so this also makes a copy.
    cut.resize(3);
    EXPECT_EQ(Text(cut), "a t");
  }
  EXPECT_STREQ(kText, "a text owned by someone else, longer than 31");

  // A short borrowed text asked for inline room is copied inline.
  string small = string::borrowed("tiny", kTestLabelA);
  // 10 is within the 31 inline characters, so leaving the borrowed mode costs no heap block.
  small.reserve(10);
  EXPECT_EQ(small.mode(), string::kInline);
  EXPECT_EQ(Text(small), "tiny");
}

TEST(String, Order) {
  const struct {
    std::string a, b;
    // Bytes compare as unsigned values, so 0x80 sorts after 'z' (0x7A); with signed char it would
    // come first. A text that is a prefix of the other sorts before it.
    bool less;
  } cases[] = {
      {"abc", "abcd", true},   {"abcd", "abc", false}, {"abc", "abd", true}, {"abd", "abc", false},
      {"z", "\x80", true},     {"\x80", "z", false},   {"", "a", true},       {"same", "same", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(string(c.a, kTestLabelA) < string(c.b, kTestLabelA), c.less);
  }
}

TEST(String, Find) {
  const string s("abcabc", kTestLabelA);
  const struct {
    const char* needle;
    size_t start;
    // An empty needle is found at the start position itself. A search from 2 skips the match at 1
    // and finds the one at 4, and a start equal to the length finds nothing.
    size_t expected;
  } cases[] = {
      {"", 4, 4},  {"bc", 0, 1}, {"bc", 2, 4}, {"abcabcd", 0, string::npos}, {"c", 6, string::npos},
      {"bc", 5, string::npos}, {"x", 0, string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.needle) + "@" + std::to_string(c.start));
    EXPECT_EQ(s.find(c.needle, c.start, strlen(c.needle)), c.expected);
  }
}

TEST(String, ClearKeepsOwnedBuffer) {
  string s(std::string(40, 'a'), kTestLabelA);
  const char* block = s.data();
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  // The block and its size survive clear, so the string can be filled again up to 40 characters
  // without allocating.
  EXPECT_EQ(s.capacity(), 40u);
  EXPECT_EQ(s.data(), block);
  EXPECT_EQ(s.c_str()[0], '\0');
}

TEST(String, CopiesAndLabels) {
  string a(std::string(40, 'a'), kTestLabelA);
  // A plain copy takes the source's label, unlike assignment further down.
  string keep(a);
  EXPECT_EQ(keep.get_memory_label(), kTestLabelA);
  string given(a, kTestLabelB);
  EXPECT_EQ(given.get_memory_label(), kTestLabelB);
  EXPECT_NE(given.data(), a.data());
  EXPECT_EQ(given, a);
  string assigned(kTestLabelB);
  assigned = a;  // assignment keeps the destination's label
  EXPECT_EQ(assigned.get_memory_label(), kTestLabelB);
  EXPECT_EQ(assigned, a);
}

TEST(String, ResizeLeavesTextAndTerminates) {
  string s("abcdef", kTestLabelA);
  s.resize(3);
  EXPECT_STREQ(s.c_str(), "abc");
  s.resize(40);
  EXPECT_EQ(s.size(), 40u);
  // Only the old three characters and the terminator are checked; what resize leaves between them
  // is not something to rely on.
  EXPECT_EQ(memcmp(s.data(), "abc", 3), 0);
  EXPECT_EQ(s.c_str()[40], '\0');
}

TEST(WideString, InlineUnitsAndTag) {
  for (size_t length : {0, 1, 14, 15}) {
    SCOPED_TRACE(length);
    std::u16string t(length, u'w');
    wide_string s(t.data(), t.size(), kTestLabelA);
    EXPECT_EQ(s.mode(), wide_string::kInline);
    // The tag is a 16-bit unit here, 15 - length, with its low byte at offset 30 and its high byte
    // at 31. At 15 units it is 0 and ends the text.
    EXPECT_EQ(TagByte(&s), 0);
    EXPECT_EQ(static_cast<const unsigned char*>((const void*)&s)[30], 15 - length);
    EXPECT_EQ(s.capacity(), 15u);
    EXPECT_EQ(s.c_str()[length], 0);
  }
  std::u16string t16(16, u'w');
  wide_string h(t16.data(), t16.size(), kTestLabelA);
  EXPECT_EQ(h.mode(), wide_string::kOwned);
  // One unit more than fits inline moves the text to a block of exactly 16 units.
  EXPECT_EQ(h.capacity(), 16u);
}

TEST(WideString, GrowthAndConcatenation) {
  std::u16string t15(15, u'a');
  wide_string s(t15.data(), t15.size(), kTestLabelA);
  s.push_back(u'b');
  // The same rule as for the narrow string: 2 * (15 + 1) = 32.
  EXPECT_EQ(s.capacity(), 32u);
  wide_string a(u"0123456789", kTestLabelB);
  const struct {
    const char16_t* tail;
    // 10 + 5 = 15 units still fit inline, 10 + 6 = 16 do not.
    bool inlineResult;
  } cases[] = {{u"1234", true}, {u"12345", true}, {u"123456", false}};
  for (const auto& c : cases) {
    wide_string r = a + c.tail;
    EXPECT_EQ(r.get_memory_label(), kTestLabelB);
    EXPECT_EQ(std::u16string(r.data(), r.size()), std::u16string(u"0123456789") + c.tail);
    EXPECT_EQ(r.mode() == wide_string::kInline, c.inlineResult);
  }
  wide_string self(u"abcdefghij", kTestLabelA);
  // 20 units exceed the inline room, so the text moves to the heap while its source is the inline
  // storage being given up.
  self.append(self.data(), self.size());
  EXPECT_EQ(std::u16string(self.data(), self.size()), u"abcdefghijabcdefghij");
}

}  // namespace
