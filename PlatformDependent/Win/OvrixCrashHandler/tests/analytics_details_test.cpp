// The analytics details record: its JSON in the hashed and plain forms, frames kept per module,
// the error list, and reading the record back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AnalyticsDetails.h"
#include "wincompat/testing.h"

namespace {

// Builds a native or managed frame whose module identity comes from its address and file name, so
// two calls with addresses in the same 64 KB block and the same name describe one module.
CallstackFrame Frame(uint64_t address, const char* module, bool managed, const char* name) {
  CallstackFrame f;
  memset(&f, 0, sizeof f);
  f.address = address;
  // Clears the low 16 bits: 0x10010 and 0x10030 both give 0x10000, while 0x20020 gives 0x20000.
  f.imageBase = address & ~0xFFFFull;
  f.managed = managed;
  snprintf(f.loadedImageName, sizeof f.loadedImageName, "C:\\Game\\%s", module);
  snprintf(f.imagePath, sizeof f.imagePath, "C:\\Game\\%s", module);
  snprintf(f.name, sizeof f.name, "%s", name);
  return f;
}

// A crashed thread walked innermost first over two modules.
void Record(KVTCrashDetails& d) {
  // Opened before any frame arrives; the JSON test later hashes a name with the same provider to
  // compare results.
  d.OpenAlgorithmProvider();
  d.SetCrashedThread(42, 0xC0000005, 0x1234);
  d.OnThreadBegin(0, EngineString("main"), true);
  // The two Player.dll frames are kept apart by a Scripts.dll one, so the recorder has to find the
  // earlier module again rather than compare with the last.
  d.OnCallstackEntry(kCallstackFirstEntry, Frame(0x10010, "Player.dll", false, "inner"));
  d.OnCallstackEntry(kCallstackNextEntry, Frame(0x20020, "Scripts.dll", true, "Enemy:Update"));
  d.OnCallstackEntry(kCallstackNextEntry, Frame(0x10030, "Player.dll", false, "outer"));
  d.OnThreadEnd();
  // Comes after the thread has ended, so it must add neither a frame nor a module; the test below
  // counts on three frames and two modules.
  d.OnCallstackEntry(kCallstackNextEntry, Frame(0x30030, "Late.dll", false, "ignored"));
}

// One recording is written in both forms, since the record holds both sets and is_hashed selects
// which one ToJSON writes. The hashed text is then read back.
TEST(AnalyticsDetails, HashedAndPlainJSONCarryReversedStackTraces) {
  KVTCrashDetails d;
  Record(d);
  ASSERT_EQ(d.modules_plain.size(), 2u);
  ASSERT_EQ(d.threads_plain[0].stacktrace.size(), 3u);
  EXPECT_EQ(d.threads_plain[0].stacktrace[2].module_index, 0u);  // same module, same index

  d.is_hashed = false;
  const std::string plain = d.ToJSON().c_str();
  EXPECT_EQ(plain.find("hash_version"), std::string::npos);
  EXPECT_EQ(plain.find("\"ci\""), std::string::npos);
  const size_t outer = plain.find("\"function_name\":\"outer\"");
  const size_t middle = plain.find("\"function_name\":\"Enemy:Update\"");
  const size_t inner = plain.find("\"function_name\":\"inner\"");
  ASSERT_NE(inner, std::string::npos);
  // The JSON lists the outermost call first, the reverse of the order in which the walk stored the
  // frames: outer, Enemy:Update, inner.
  EXPECT_LT(outer, middle);
  EXPECT_LT(middle, inner);
  EXPECT_NE(plain.find("\"type\":\"managed\""), std::string::npos);
  EXPECT_NE(plain.find("\"code_file\":\"Player.dll\""), std::string::npos);
  // The stored order is kept.
  EXPECT_EQ(d.threads_plain[0].stacktrace[0].function_name, "inner");

  d.is_hashed = true;
  d.ci.job_id = "job-7";
  const std::string hashed = d.ToJSON().c_str();
  EXPECT_NE(hashed.find("\"hash_version\":\"1.0\""), std::string::npos);
  EXPECT_NE(hashed.find("\"ci\":{\"job_id\":\"job-7\"}"), std::string::npos);
  EXPECT_EQ(hashed.find("Player.dll"), std::string::npos);
  EXPECT_EQ(hashed.find("outer"), std::string::npos);
  // No digest is fixed here: the expected value is derived with the record's own provider.
  EXPECT_NE(hashed.find("\"function_name\":\"" + std::string(DeriveNameHash(d.provider, EngineString("Enemy:Update")).c_str())),
            std::string::npos);

  // Reading the hashed form fills the hashed copies only, in stored order.
  KVTCrashDetails back;
  ASSERT_TRUE(back.FromJSON(hashed.c_str()));
  EXPECT_TRUE(back.modules_plain.empty());
  ASSERT_EQ(back.threads_hashed.size(), 1u);
  ASSERT_EQ(back.threads_hashed[0].stacktrace.size(), 3u);
  // FromJSON turns the frames round again, so the innermost one at 0x10010 is back in front.
  EXPECT_EQ(back.threads_hashed[0].stacktrace[0].instruction_addr, 0x10010u);
  // Writing the read record gives the same text, which needs both reversals to cancel out and the
  // hashes and the job id to survive.
  EXPECT_EQ(std::string(back.ToJSON().c_str()), hashed);
}

TEST(AnalyticsDetails, FrameWithoutAModuleKeyIsDropped) {
  KVTCrashDetails d;
  d.SetCrashedThread(1, 0, 0);
  d.OnThreadBegin(0, EngineString(), true);
  CallstackFrame f;
  memset(&f, 0, sizeof f);
  // The frame has an image base but empty names, which gives the recorder no module key; it prints
  // a warning and stores neither a module nor a frame.
  f.imageBase = 0x1000;
  wincompat::testing::CaptureStdout();
  d.OnCallstackEntry(kCallstackFirstEntry, f);
  const std::string out = wincompat::testing::TakeStdout();
  EXPECT_NE(out.find("WARNING: KVTCrashDetails::OnCallstackEntry: No valid key for entry: "), std::string::npos);
  EXPECT_TRUE(d.modules_hashed.empty());
  EXPECT_TRUE(d.threads_hashed[0].stacktrace.empty());
}

TEST(AnalyticsDetails, KeepsTheFiveNewestErrors) {
  KVTCrashDetails d;
  for (const char* e : {"e1", "e2", "e3", "e4", "e5", "e6"}) d.AddError(EngineString(e));
  // Six errors go in and the oldest, e1, falls out, leaving e2 to e6 in order of arrival.
  ASSERT_EQ(d.errors.size(), 5u);
  EXPECT_EQ(d.errors[0], "e2");
  EXPECT_EQ(d.errors[4], "e6");
}

// The readers of the details' sub-records: the member text and what lands in the record.
TEST(AnalyticsDetailsReaders, ReadTheirMembers) {
  struct Case {
    const char* text;
    std::function<void(KVTCrashDetails&)> prepare;
    std::function<void(const KVTCrashDetails&)> check;
  } cases[] = {
      {R"({"ci":{"job_id":"J1"}})", nullptr, [](const KVTCrashDetails& d) { EXPECT_EQ(d.ci.job_id, "J1"); }},
      {R"({"ci":{"job_id":3000000000}})", nullptr,
       [](const KVTCrashDetails& d) { EXPECT_EQ(d.ci.job_id, "3000000000"); }},
      {R"({"ci":"J2"})", [](KVTCrashDetails& d) { d.ci.job_id = "kept"; },
       [](const KVTCrashDetails& d) { EXPECT_EQ(d.ci.job_id, "kept"); }},
      {R"({"threads":[{"thread_id":"7","exception_code":3221225477,"exception_address":"18446744073709551615",
          "stacktrace":[{"instruction_addr":1,"module_index":0,"function_name":"outer"},
                        {"instruction_addr":2,"module_index":"1"}]}]})",
       nullptr,
       [](const KVTCrashDetails& d) {
         ASSERT_EQ(d.threads_hashed.size(), 1u);
         const ThreadInfoData& t = d.threads_hashed[0];
         EXPECT_EQ(t.thread_id, 7u);
         // 3221225477 is 0xC0000005 in decimal; it needs all 32 bits, as the address below needs
         // all 64.
         EXPECT_EQ(t.exception_code, 0xC0000005u);
         EXPECT_EQ(t.exception_address, UINT64_MAX);
         ASSERT_EQ(t.stacktrace.size(), 2u);
         // The text lists address 1 before address 2, and reading reverses them, so address 2 with
         // its quoted index 1 comes first.
         EXPECT_EQ(t.stacktrace[0].instruction_addr, 2u);
         EXPECT_EQ(t.stacktrace[0].module_index, 1u);
         EXPECT_TRUE(t.stacktrace[0].function_name.empty());
         EXPECT_EQ(t.stacktrace[1].function_name, "outer");
       }},
      {R"({"is_hashed":false,"threads":[{"thread_id":1,"stacktrace":null}]})", nullptr,
       [](const KVTCrashDetails& d) {
         EXPECT_TRUE(d.threads_hashed.empty());
         ASSERT_EQ(d.threads_plain.size(), 1u);
         EXPECT_TRUE(d.threads_plain[0].stacktrace.empty());
       }},
      {R"({"modules":[{"type":"managed","image_addr":"4096","index":2,"debug_id":"ID","code_file":"c",
          "debug_file":"d","is_flare_cache":true,"is_package_cache":"TRUE","has_guid_in_name":1},
          {"type":"Managed"},{"type":"native"},{}]})",
       nullptr,
       [](const KVTCrashDetails& d) {
         ASSERT_EQ(d.modules_hashed.size(), 4u);
         const ModuleData& m = d.modules_hashed[0];
         EXPECT_TRUE(m.managed);
         EXPECT_EQ(m.image_addr, 4096u);
         EXPECT_EQ(m.index, 2u);
         EXPECT_EQ(m.debug_id, "ID");
         EXPECT_EQ(m.code_file, "c");
         EXPECT_EQ(m.debug_file, "d");
         // The JSON true, the text "TRUE" and the number 1 all count as true.
         EXPECT_TRUE(m.is_flare_cache && m.is_package_cache && m.has_guid_in_name);
         EXPECT_FALSE(d.modules_hashed[1].managed);  // exactly "managed"
         EXPECT_FALSE(d.modules_hashed[2].managed);
         EXPECT_FALSE(d.modules_hashed[3].managed);  // a new element starts native
       }},
      {R"({"stage_timings":[{"stage":-894,"stage_duration_ms":12}],"errors":["a",1],"total_thread_count":"9"})",
       nullptr,
       [](const KVTCrashDetails& d) {
         ASSERT_EQ(d.stage_timings.size(), 1u);
         EXPECT_EQ(d.stage_timings[0].stage, -894);
         EXPECT_EQ(d.stage_timings[0].stage_duration_ms, 12u);
         ASSERT_EQ(d.errors.size(), 2u);
         // A number in the list is kept as its text instead of being dropped.
         EXPECT_EQ(d.errors[1], "1");
         EXPECT_EQ(d.total_thread_count, 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KVTCrashDetails d;
    if (c.prepare) c.prepare(d);
    // Reading succeeds for every case, including a member of the wrong kind such as a text where
    // the ci object belongs.
    ASSERT_TRUE(d.FromJSON(c.text));
    c.check(d);
  }
  // A module read without a type keeps the kind it had.
  ModuleData m;
  m.managed = true;
  JSONTransferReader reader(R"({"index":1})");
  m.Transfer(reader);
  EXPECT_TRUE(m.managed);

  KVTCrashDetails d;
  // Text after the closing brace makes the whole read fail, and the version keeps its initial
  // value instead of taking x.
  EXPECT_FALSE(d.FromJSON("{\"version\":\"x\"} trailing"));
  EXPECT_EQ(d.version, "3.4.0");
}

}  // namespace
