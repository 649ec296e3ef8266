/*
 * Checks the JSON writer and reader against exact texts and values. Small record types with one
 * Transfer template serve both directions: Write runs a record through JSONWrite and returns the
 * text, and Read runs a text through JSONTransferReader into a prefilled Fields. The prefilled
 * values show whether a field was converted, reset or left alone. The last test also starts and
 * cleans up the name registry, and its steps depend on that order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"
#include "Runtime/Misc/InitRecord.h"
#include "wincompat/testing.h"

namespace wt = wincompat::testing;

namespace {

// Copies by size, so a stray NUL inside the text would make a comparison fail instead of ending it
// early.
std::string Text(const core::string& s) { return std::string(s.data(), s.size()); }

// The defaults are neither zero nor empty, so a member missing from the JSON can be told from one
// that was reset.
struct Small {
  bool flag = true;
  int32_t count = -5;
  core::string name{"ab", kMemDefault};
  // The same body reads or writes depending on T. The order of the calls is the order of the
  // members in the written text.
  template <class T>
  void Transfer(T& t) {
    t.Transfer(flag, "flag");
    t.Transfer(count, "count");
    t.Transfer(name, "name");
  }
};

struct Frame {
  uint64_t address = 0;
  core::string function{kMemDefault};
  template <class T>
  void Transfer(T& t) {
    t.Transfer(address, "instruction_addr");
    t.Transfer(function, "function_name");
  }
};

// Combines a scalar, a nested record, an array of strings and an array of records, which take
// different Transfer overloads.
struct Report {
  uint32_t id = 0;
  Small small;
  dynamic_array<core::string> errors{kMemReportArray};
  dynamic_array<Frame> frames{kMemReportArray};
  template <class T>
  void Transfer(T& t) {
    t.Transfer(id, "id");
    t.Transfer(small, "small");
    t.Transfer(errors, "errors");
    t.Transfer(frames, "frames");
  }
};

struct Errors {
  dynamic_array<core::string> errors{kMemReportArray};
  template <class T>
  void Transfer(T& t) {
    t.Transfer(errors, "errors");
  }
};

// Calls the record's Transfer directly, so its fields become members of the root object instead of
// sitting under a name.
template <typename R>
std::string Write(R& record) {
  JSONWrite w;
  record.Transfer(w);
  return Text(w.ToString());
}

TEST(JSONWrite, CompactTexts) {
  Small s;
  EXPECT_EQ(Write(s), "{\"flag\":true,\"count\":-5,\"name\":\"ab\"}");

  Errors e;
  // An empty array is still written, as [], and not left out.
  EXPECT_EQ(Write(e), "{\"errors\":[]}");
  e.errors.push_back(core::string("read_memory", kMemDefault));
  e.errors.push_back(core::string("gen_minidump:5", kMemDefault));
  EXPECT_EQ(Write(e), "{\"errors\":[\"read_memory\",\"gen_minidump:5\"]}");

  Report r;
  r.id = 7;
  Frame f;
  // 0x1000 appears as decimal 4096 because the hex flag is not set.
  f.address = 0x1000;
  f.function = "main";
  r.frames.push_back(f);
  r.frames.push_back(f);
  EXPECT_EQ(Write(r),
            "{\"id\":7,\"small\":{\"flag\":true,\"count\":-5,\"name\":\"ab\"},\"errors\":[],"
            "\"frames\":[{\"instruction_addr\":4096,\"function_name\":\"main\"},"
            "{\"instruction_addr\":4096,\"function_name\":\"main\"}]}");
}

TEST(JSONWrite, NumberLimitsNamesAndDuplicates) {
  JSONWrite w;
  // The extreme values must come out digit for digit; a detour through double would round
  // UINT64_MAX.
  const uint64_t big = UINT64_MAX;
  const int32_t low = INT_MIN;
  const uint32_t high = UINT32_MAX;
  w.Transfer(big, "big");
  w.Transfer(low, "low");
  w.Transfer(high, "high");
  w.Transfer(low, "low");  // written twice
  // Names of 15 and 16 characters must both come out whole.
  const core::string longName(std::string(16, 'n'), kMemDefault);
  w.Transfer(true, "fifteen_bytes__");
  w.Transfer(false, longName.c_str());
  core::string withNul("a", kMemDefault);
  // The string holds three characters, but the writer measures it with strlen, so only "a" is
  // written.
  withNul.push_back('\0');
  withNul.push_back('b');
  w.Transfer(withNul, "cut");
  EXPECT_EQ(Text(w.ToString()),
            "{\"big\":18446744073709551615,\"low\":-2147483648,\"high\":4294967295,\"low\":-2147483648,"
            "\"fifteen_bytes__\":true,\"nnnnnnnnnnnnnnnn\":false,\"cut\":\"a\"}");
}

TEST(JSONWrite, HexUInt64AndGrowth) {
  JSONWrite w;
  // Set on the bottom entry, outside any value, the flag is inherited by both transfers below.
  w.AddMetaFlags(kTransferHexUInt64);
  // The lowest byte of mixed, 0xef, is stored first on a little-endian machine, so its text starts
  // with "ef" and ends with "01".
  const uint64_t one = 1, mixed = 0x0123456789ABCDEFull;
  w.Transfer(one, "one");
  w.Transfer(mixed, "mixed");
  EXPECT_EQ(Text(w.ToString()), "{\"one\":\"0100000000000000\",\"mixed\":\"efcdab8967452301\"}");

  JSONWrite many;
  // Each name is a temporary that is gone after its statement, so the lookup of "m39" below also
  // proves that names are copied. Forty members make the root's storage grow on the way.
  for (int32_t i = 0; i < 40; ++i) many.Transfer(i, ("m" + std::to_string(i)).c_str());
  const rapidjson::Value& root = many.GetDocument();
  ASSERT_EQ(root.MemberCount(), 40u);
  EXPECT_EQ(root["m39"].GetInt(), 39);
}

TEST(JSONWrite, ScalarParentLogsAndDropsTheValue) {
  JSONWrite w;
  // AppendToNode is called directly because Transfer places its values under objects and arrays,
  // never under a number.
  rapidjson::Value scalar(5);
  rapidjson::Value child(true);
  wt::CaptureStdout();
  w.AppendToNode(scalar, "x", child);
  EXPECT_EQ(wt::TakeStdout(), "Unexpected node type.\n");
  // Neither the scalar parent nor the writer's own document may change when the child is dropped.
  EXPECT_TRUE(scalar.IsInt());
  EXPECT_EQ(Text(w.ToString()), "{}");
}

// --- reader --------------------------------------------------------------------------------

struct Fields {
  bool b = false;
  // Distinct nonzero defaults tell "left unchanged" apart from "converted to 0".
  int32_t i = 111;
  uint32_t u = 222;
  uint64_t u64 = 333;
  core::string s{"unchanged", kMemDefault};
  dynamic_array<core::string> list{kMemReportArray};
  template <class T>
  void Transfer(T& t) {
    t.Transfer(b, "b");
    t.Transfer(i, "i");
    t.Transfer(u, "u");
    t.Transfer(u64, "u64");
    t.Transfer(s, "s");
    t.Transfer(list, "list");
  }
};

Fields Read(const std::string& json, int* error = nullptr) {
  Fields f;
  // The one old entry shows whether a list was emptied, replaced or not touched.
  f.list.push_back(core::string("old", kMemDefault));
  JSONTransferReader r(json.c_str());
  if (error) *error = r.GetParseError();
  f.Transfer(r);
  return f;
}

// The text " -7x" gives -7 because parsing skips the blank and stops at the x. 1e300 fits no
// 64-bit integer and gives 0, while 3000000000 wraps to its low 32 bits.
TEST(JSONTransferReader, IntConversions) {
  const struct {
    const char* value;
    int32_t expected;
  } cases[] = {{"\"42\"", 42},   {"4.9", 4},          {"-4.9", -4},          {"null", 0},
               {"true", 0},      {"3000000000", -1294967296}, {"\" -7x\"", -7}, {"[1]", 0},
               {"1e300", 0},     {"-2147483648", INT_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Read(std::string("{\"i\":") + c.value + "}").i, c.expected);
  }
  EXPECT_EQ(Read("{}").i, 111);  // missing: unchanged
}

TEST(JSONTransferReader, BoolAndUnsignedConversions) {
  const struct {
    const char* value;
    bool expected;
  } bools[] = {{"\"TRUE\"", true}, {"\"tRuE\"", true}, {"0.0", false}, {"\"yes\"", false},
               {"2", true},        {"null", false},    {"{}", false},  {"true", true}};
  for (const auto& c : bools) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Read(std::string("{\"b\":") + c.value + "}").b, c.expected);
  }
  // The text "true" gives 0 here since kTransferBoolAsUnsigned is not set; the last lines of
  // HexUInt64AndShortTexts cover the flag.
  const struct {
    const char* value;
    uint32_t expected;
  } unsigneds[] = {{"4294967295", 4294967295u}, {"-1", 4294967295u}, {"7.8", 7}, {"\"12\"", 12},
                   {"\"true\"", 0},             {"false", 0},         {"[]", 0}};
  for (const auto& c : unsigneds) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Read(std::string("{\"u\":") + c.value + "}").u, c.expected);
  }
}

// The number -1 is narrowed to 32 bits and gives 4294967295, but the text " -1" is negated in 64
// bits and gives UINT64_MAX. Kinds without a conversion keep the default 333.
TEST(JSONTransferReader, UInt64Conversions) {
  const struct {
    const char* value;
    uint64_t expected;
  } cases[] = {{"\"18446744073709551615\"", UINT64_MAX},
               {"-1", 4294967295u},
               {"true", 333},
               {"null", 333},
               {"{}", 333},
               {"18446744073709551615", UINT64_MAX},
               {"\" -1\"", UINT64_MAX},
               {"6000000000.5", 6000000000ull},  // the whole value, not its low 32 bits
               {"1e30", 0},
               {"-1e30", 0},
               {"-5.5", 4294967291u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Read(std::string("{\"u64\":") + c.value + "}").u64, c.expected);
  }
}

TEST(JSONTransferReader, StringAndListConversions) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {{"3000000000", "3000000000"}, {"1.5", "1.500000"},   {"-3", "-3"},      {"true", "true"},
               {"null", ""},                 {"\"a\\u0000b\"", "a"}, {"[1]", ""},       {"-5000000000", "-5000000000"},
               {"18446744073709551615", "18446744073709551615"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Text(Read(std::string("{\"s\":") + c.value + "}").s), c.expected);
  }
  // Null empties the list, while another value that is not an array, such as 5 below, leaves the
  // old entry in place.
  EXPECT_EQ(Read("{\"list\":null}").list.size(), 0u);
  Fields five = Read("{\"list\":5}");
  ASSERT_EQ(five.list.size(), 1u);
  EXPECT_EQ(Text(five.list[0]), "old");
  // Elements go through the same conversions as single fields, so the number 1 becomes the text
  // "1".
  Fields mixed = Read("{\"list\":[\"a\",1]}");
  ASSERT_EQ(mixed.list.size(), 2u);
  EXPECT_EQ(Text(mixed.list[0]), "a");
  EXPECT_EQ(Text(mixed.list[1]), "1");
  // The second element was added by the reader's resize and must carry the memory label of the
  // array that holds it.
  EXPECT_EQ(mixed.list[1].get_memory_label(), kMemReportArray);
}

// Trailing content, comments, a trailing comma, empty input, a byte order mark and NaN all lie
// outside the default grammar. Even where "i" comes before the mistake, nothing of the text may
// reach the fields.
TEST(JSONTransferReader, BadTextsReadAsEmpty) {
  for (const char* text : {"{\"i\":1} x", "{\"i\":1} /* c */", "{\"i\":1,}", "", "  ", "\xEF\xBB\xBF{\"i\":1}",
                           "{\"i\":NaN}", "{\"i\":1}{}"}) {
    SCOPED_TRACE(text);
    int error = 0;
    Fields f = Read(text, &error);
    EXPECT_NE(error, 0);
    EXPECT_EQ(f.i, 111);
    EXPECT_EQ(Text(f.s), "unchanged");
  }
  // Starts at 1 so that the final check proves success was reported as 0. Whitespace around the
  // root is allowed.
  int error = 1;
  EXPECT_EQ(Read(" \n{\"i\":1}\t ", &error).i, 1);
  EXPECT_EQ(error, 0);
}

TEST(JSONTransferReader, DuplicateKeysNestedRecordsAndScalarRoots) {
  EXPECT_EQ(Read("{\"i\":1,\"i\":2}").i, 1);
  EXPECT_EQ(Read("[{\"i\":1}]").i, 111);  // the root is not an object
  Report r;
  // The JSON gives count but not name, so count must change from 9 to 4 while name keeps its
  // default "ab".
  r.small.count = 9;
  JSONTransferReader reader(
      "{\"id\":3,\"small\":{\"count\":4},\"frames\":[{\"instruction_addr\":10,\"function_name\":\"f\"},"
      "{\"function_name\":\"g\"}]}");
  r.Transfer(reader);
  EXPECT_EQ(r.id, 3u);
  EXPECT_EQ(r.small.count, 4);
  EXPECT_EQ(Text(r.small.name), "ab");
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].address, 10u);
  EXPECT_EQ(Text(r.frames[1].function), "g");
  // Named restores the node and the type name after each field, so the reader ends where it began.
  EXPECT_TRUE(reader.GetCurrentNode()->IsObject());  // back on the root
  EXPECT_EQ(reader.GetCurrentTypeName(), nullptr);

  Report unchanged;
  unchanged.small.count = 9;
  // The member is found, but it is the number 5; the nested record's own lookups then return early
  // because the current node is not an object.
  JSONTransferReader notObject("{\"small\":5}");
  unchanged.Transfer(notObject);
  EXPECT_EQ(unchanged.small.count, 9);
}

TEST(JSONTransferReader, RoundTripOfTheWriter) {
  Report r;
  r.id = 12;
  r.small.flag = false;
  r.errors.push_back(core::string("e1", kMemDefault));
  Frame f;
  // The largest value would not survive a round trip through double.
  f.address = UINT64_MAX;
  f.function = "fn";
  r.frames.push_back(f);
  const std::string text = Write(r);
  Report back;
  JSONTransferReader reader(text.c_str());
  back.Transfer(reader);
  // Comparing the two texts covers the fields at once, without an equality operator for the
  // records.
  EXPECT_EQ(Write(back), text);
}

// A recursive parser would use a stack frame for each of the million brackets. The field "i" must
// still be readable beside the deep member.
TEST(JSONTransferReader, DeepNestingParsesWithoutRecursion) {
  const size_t depth = 1000000;
  std::string text = "{\"i\":5,\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  int error = 1;
  EXPECT_EQ(Read(text, &error).i, 5);
  EXPECT_EQ(error, 0);
}

TEST(JSONTransferReader, HexUInt64AndShortTexts) {
  const struct {
    const char* text;
    uint64_t expected;
  } cases[] = {{"0100000000000000", 1}, {"efcdab8967452301", 0x0123456789ABCDEFull}, {"01", 1}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string json = std::string("{\"v\":\"") + c.text + "\"}";
    JSONTransferReader r(json.c_str());
    // The flag must be added before Transfer, which copies the current flags for the value it
    // reads.
    r.AddMetaFlags(kTransferReadHexUInt64);
    // The preset 99 shows that an empty text really stores 0 and does not skip the field.
    uint64_t v = 99;
    r.Transfer(v, "v");
    EXPECT_EQ(v, c.expected);
  }
  JSONTransferReader r("{\"u\":\"TRUE\",\"w\":\"false\"}");
  // With this flag the words are accepted in either case as 1 and 0; the preset 5 proves both
  // values are written.
  r.AddMetaFlags(kTransferBoolAsUnsigned);
  uint32_t u = 5, w = 5;
  r.Transfer(u, "u");
  r.Transfer(w, "w");
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(w, 0u);
}

struct Renamed {
  // This string is the key for older names and must match the type name passed to AddAlternative
  // below.
  static const char* GetTypeString() { return "Renamed"; }
  int32_t value = 0;
  template <class T>
  void Transfer(T& t) {
    t.Transfer(value, "value");
  }
};

// The wrapper is needed because the reader has no type name at its root. Only when Renamed is read
// as the member "r" does the lookup know the type "Renamed".
struct RenamedHolder {
  Renamed r;
  template <class T>
  void Transfer(T& t) {
    t.Transfer(r, "r");
  }
};

TEST(JSONTransferReader, OlderNamesThroughTheRegistry) {
  RenamedHolder h;
  JSONTransferReader before("{\"r\":{\"oldValue\":4}}");
  h.Transfer(before);
  EXPECT_EQ(h.r.value, 0);  // no registry before the start-up pass
  // Creates the registry; until this call Get returns null and only current names match.
  RunInitRecords();
  ASSERT_NE(TransferNameConversions::Get(), nullptr);
  TransferNameConversions::Get()->AddAlternative("Renamed", "value", "oldValue");
  JSONTransferReader after("{\"r\":{\"oldValue\":4}}");
  h.Transfer(after);
  EXPECT_EQ(h.r.value, 4);
  // Several older names are tried in byte order, whatever order they were registered in.
  TransferNameConversions::Get()->AddAlternative("Renamed", "value", "aOlderValue");
  // "aOlderValue" sorts before "oldValue", so 6 wins although it was registered later and stands
  // second in the text.
  JSONTransferReader both("{\"r\":{\"oldValue\":5,\"aOlderValue\":6}}");
  h.Transfer(both);
  EXPECT_EQ(h.r.value, 6);
  // Removes the registry again, so its names do not carry over into other tests.
  RunCleanupRecords();
  EXPECT_EQ(TransferNameConversions::Get(), nullptr);
}

}  // namespace
