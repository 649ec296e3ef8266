/*
 * Follows a log message from LogPrintf, SubmitLogRecord or FormatLogMessage to the print hook,
 * standard output and the registered callbacks. The fixture installs a hook that stores each
 * formatted line with its level in a global vector, and takes it out again after the test. A
 * callback stores broadcasts in a second vector in the same way. The table loops empty the hook
 * vector before each case, so a size of 1 means that this case printed exactly once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Runtime/Logging/LogAssert.h"
#include "wincompat/testing.h"

namespace wt = wincompat::testing;

namespace {

struct HookLine {
  uint32_t level;
  std::string text;
};
// TestHook is passed as a plain function pointer and can carry no state of its own, so what it
// sees and what it returns live in globals.
std::vector<HookLine> g_HookLines;
// Return value of TestHook: false swallows the line, true lets it go on to standard output.
bool g_HookPassesOn = true;

// Formatting is cut to 511 characters plus the terminator, so expected texts must be shorter than
// that. The buffer is copied into a std::string before it goes out of scope.
bool TestHook(uint32_t level, const char* format, va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  g_HookLines.push_back({level, buffer});
  return g_HookPassesOn;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_HookLines.clear();
    g_HookPassesOn = true;
    SetPrintHook(&TestHook);
  }
  // Without this the hook would stay installed after the test and keep swallowing or recording
  // lines logged by others.
  void TearDown() override { SetPrintHook(nullptr); }
};

TEST_F(LogTest, HookSeesTheLineFirstAndMaySwallowIt) {
  const struct {
    bool passOn;
    // With passOn false the capture must be empty although the hook still records the line.
    const char* stdoutText;
  } cases[] = {{false, ""}, {true, "x=42 y\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passOn);
    g_HookLines.clear();
    g_HookPassesOn = c.passOn;
    wt::CaptureStdout();
    // Both consumers format the same arguments: each needs its own copy of the list.
    LogPrintf("x=%d %s\n", 42, "y");
    EXPECT_EQ(wt::TakeStdout(), c.stdoutText);
    ASSERT_EQ(g_HookLines.size(), 1u);
    // LogPrintf takes no level argument; its lines reach the hook with level 5.
    EXPECT_EQ(g_HookLines[0].level, 5u);
    EXPECT_EQ(g_HookLines[0].text, "x=42 y\n");
  }
}

TEST_F(LogTest, NoHookWritesStandardOutput) {
  SetPrintHook(nullptr);
  wt::CaptureStdout();
  // 18446744073709551615 is 2^64 - 1, so a 64-bit argument cut to 32 bits on the way would show up
  // here.
  LogPrintf("%s %llu %f\n", "n", 18446744073709551615ull, 1.5);
  EXPECT_EQ(wt::TakeStdout(), "n 18446744073709551615 1.500000\n");
}

TEST_F(LogTest, RecordLineEndings) {
  const struct {
    const char* message;
    // Carriage returns before line feeds go away, and a line feed is added only where the text
    // does not already end in one: "x\n" stays as it is, while "" becomes "\n".
    const char* printed;
  } cases[] = {{"a\r\nb", "a\nb\n"}, {"x\n", "x\n"}, {"", "\n"}, {"a\r\n\r\nb\r\n", "a\n\nb\n"}, {"plain", "plain\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    g_HookLines.clear();
    LogRecord r;
    r.message = c.message;
    r.file = "x.cpp";
    r.line = 3;
    r.flags = kLogFlagError;
    SubmitLogRecord(r);
    ASSERT_EQ(g_HookLines.size(), 1u);
    EXPECT_EQ(g_HookLines[0].text, c.printed);
    EXPECT_EQ(g_HookLines[0].level, 0u);  // flags 1 print at level 0
  }
}

TEST_F(LogTest, PrinterLevelFromFlags) {
  const struct {
    int32_t flags;
    // Level is what the hook receives, type is what LogTypeFromFlags returns, and they do not
    // follow from each other: 0x20000 prints at level 0 but has type 4, and no flags at all give
    // level 0 with type 3.
    uint32_t level;
    int type;
  } cases[] = {{0x1, 0, 0}, {0x2, 1, 1}, {0x200000, 1, 1}, {0x80, 2, 2}, {0x200, 2, 2}, {0x4, 3, 3},
               {0x400, 3, 3}, {0x20000, 0, 4}, {0x1000, 0, 2}, {0, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    g_HookLines.clear();
    LogRecord r;
    r.message = "m";
    r.flags = c.flags;
    FormatLogMessage(r);
    ASSERT_EQ(g_HookLines.size(), 1u);
    EXPECT_EQ(g_HookLines[0].level, c.level);
    EXPECT_EQ(LogTypeFromFlags(c.flags), c.type);
  }
}

struct Broadcast {
  int type;
  std::string text;
};
std::vector<Broadcast> g_Broadcasts;
// Has the shape of TestHook but returns nothing: a callback cannot stop a line, so both registered
// callbacks must record it.
void TestCallback(int type, const char* format, va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof buffer, format, args);
  g_Broadcasts.push_back({type, buffer});
}

TEST_F(LogTest, AssertionRecordsAreBroadcastWithTheirDetail) {
  LogCallback first = {nullptr, nullptr, &TestCallback};
  LogCallback second = {nullptr, nullptr, &TestCallback};
  RegisterLogCallback(&first);
  RegisterLogCallback(&second);
  g_Broadcasts.clear();
  LogRecord r;
  r.message = "cond";
  r.assertionDetail = "detail";
  r.flags = kLogFlagAssert;
  FormatLogMessage(r);
  ASSERT_EQ(g_Broadcasts.size(), 2u);  // every callback, each from its own copy of the arguments
  for (const Broadcast& b : g_Broadcasts) {
    EXPECT_EQ(b.type, 1);
    // The broadcast text has a prefix, the detail and an empty line at its end, while the hook
    // below gets the bare message with one line feed for the same record.
    EXPECT_EQ(b.text, "Assertion failed: cond\ndetail\n\n");
  }
  ASSERT_EQ(g_HookLines.size(), 1u);
  EXPECT_EQ(g_HookLines[0].text, "cond\n");
  EXPECT_EQ(g_HookLines[0].level, 1u);

  g_Broadcasts.clear();
  // The record still carries its detail, but without the assertion flag the detail and the prefix
  // stay out of the broadcast and the type changes from 1 to 0.
  r.flags = kLogFlagError;
  FormatLogMessage(r);
  ASSERT_EQ(g_Broadcasts.size(), 2u);
  EXPECT_EQ(g_Broadcasts[0].type, 0);
  EXPECT_EQ(g_Broadcasts[0].text, "cond\n\n");
  // The address used to register a callback also removes it. With both gone, formatting the same
  // record must add nothing.
  UnregisterLogCallback(&first);
  UnregisterLogCallback(&second);
  g_Broadcasts.clear();
  FormatLogMessage(r);
  EXPECT_TRUE(g_Broadcasts.empty());
}

TEST_F(LogTest, StackTextAndFileLineSuffix) {
  // Base flags of the table below; the last part of the test shows what SubmitLogRecord does to
  // the stack text when the second flag is absent.
  const int32_t kKeep = kLogFlagError | kLogFlagAsSubmitted;
  const struct {
    const char* name;
    int32_t flags;
    const char* stack;
    const char* file;
    int line;
    // Message, line feed, stack text, empty line, then perhaps the suffix. The suffix needs its
    // flag, a file name, a line other than 0 and a file other than the bindings header. Flag 0x100
    // brings the stack back even when kLogFlagNoStack is set, and an empty stack adds no empty
    // line.
    const char* printed;
  } cases[] = {
      {"suffix", kKeep | kLogFlagFileLine, "st", "a.cpp", 7, "msg\nst\n\n(Filename: a.cpp Line: 7)\n\n"},
      {"no suffix flag", kKeep, "st", "a.cpp", 7, "msg\nst\n\n"},
      {"bindings file", kKeep | kLogFlagFileLine, "st", "x/Debug.bindings.h", 7, "msg\nst\n\n"},
      {"line 0", kKeep | kLogFlagFileLine, "st", "a.cpp", 0, "msg\nst\n\n"},
      {"no file", kKeep | kLogFlagFileLine, "st", "", 7, "msg\nst\n\n"},
      {"leading line feed dropped", kKeep, "\nst\r\nxy", "a.cpp", 7, "msg\nst\nxy\n\n"},
      {"no stack flag", kKeep | kLogFlagNoStack, "st", "a.cpp", 7, "msg\n"},
      {"forced stack", kKeep | kLogFlagNoStack | 0x100, "st", "a.cpp", 7, "msg\nst\n\n"},
      {"empty stack", kKeep, "", "a.cpp", 7, "msg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_HookLines.clear();
    LogRecord r;
    r.message = "msg";
    r.stackTrace = c.stack;
    r.file = c.file;
    r.line = c.line;
    r.flags = c.flags;
    FormatLogMessage(r);
    ASSERT_EQ(g_HookLines.size(), 1u);
    EXPECT_EQ(g_HookLines[0].text, c.printed);
  }
  // Kept as submitted, the stack text reaches the printer.
  g_HookLines.clear();
  LogRecord kept;
  kept.message = "msg";
  kept.stackTrace = "st";
  kept.flags = kKeep;
  SubmitLogRecord(kept);
  // at() throws if the hook got nothing, where operator[] would read past the end of the vector.
  EXPECT_EQ(g_HookLines.at(0).text, "msg\nst\n\n");
  // Without the keep-as-submitted flag the stack text is dropped.
  g_HookLines.clear();
  LogRecord r;
  r.message = "msg";
  r.stackTrace = "st";
  // The suffix flag is set but this record sets neither file nor line, so the bare message is
  // expected.
  r.flags = kLogFlagError | kLogFlagFileLine;
  SubmitLogRecord(r);
  EXPECT_EQ(g_HookLines.at(0).text, "msg\n");
}

}  // namespace
