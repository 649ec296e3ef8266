/*
 * Feeds command messages to a CommandSink and checks what they leave in a CrashHandlerState and
 * what they print. A message is a list of NUL-separated strings, the command first and its
 * parameters after it. Most tests send it through Dispatch, which captures stdout around one
 * OnMessage call, while the state belongs to the caller and can collect several messages. The
 * tables cover accepted values, wrong parameter counts, malformed values and numbers out of range.
 * No pipe is opened; the payloads go straight to the sink.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MessagePipe.h"
#include "host/FakePlayerProtocol.h"
#include "wincompat/testing.h"

namespace {

using Check = std::function<void(CrashHandlerState&)>;

struct CommandCase {
  std::vector<std::string> strings;
  Check check;
  const char* output;  // a text the dispatch must print ("" = only the payload line)
};

// The sink lives for one call, but state is the caller's, so successive calls on the same state
// add up. The payload is copied because OnMessage is given a pointer into a writable buffer.
std::string Dispatch(CrashHandlerState& state, const std::string& payload) {
  CommandSink sink(state);
  wincompat::testing::CaptureStdout();
  std::string buffer = payload;
  if (buffer.empty() || buffer.back() != '\0') buffer += '\0';  // as the reader hands it on
  sink.OnMessage(buffer.data(), buffer.size());
  return wincompat::testing::TakeStdout();
}

// Every command with its parameters, then with one parameter too many.
TEST(PipeCommands, EveryCommandStoresItsValue) {
  // Both are longer than what is stored: the key is cut from 300 to 255 characters and the value
  // from 1100 to 1024.
  const std::string longKey(300, 'k');
  const std::string longValue(1100, 'v');
  const CommandCase cases[] = {
      {{"SetAppName", "Demo"}, [](auto& s) { EXPECT_EQ(s.appName, "Demo"); }, ""},
      {{"SetVendor", "Acme"}, [](auto& s) { EXPECT_EQ(s.vendor, "Acme"); }, ""},
      {{"SetInfo", "1.2.3"}, [](auto& s) { EXPECT_EQ(s.info, "1.2.3"); }, ""},
      {{"SetIsEditor", "true"}, [](auto& s) { EXPECT_TRUE(s.isEditor); }, ""},
      {{"SetShowDialog", "false"}, [](auto& s) { EXPECT_FALSE(s.showDialog); }, ""},
      {{"SetMetaData", "ReportJson", "{}"}, [](auto& s) { EXPECT_EQ(s.GetReportJson().value_or("-"), "{}"); }, ""},
      {{"SetBugReporterAppPath", "C:/br.exe <appName>"},
       [](auto& s) { EXPECT_EQ(s.bugReporterAppPath, "C:/br.exe <appName>"); }, ""},
      {{"SetCrashReportPath", "D:/reports/x"}, [](auto& s) { EXPECT_EQ(s.crashReportPath, "D:\\reports\\x"); }, ""},
      {{"SetAnalyticsCrashFilePath", "a/b.kvt"}, [](auto& s) { EXPECT_EQ(s.analyticsCrashFilePath, "a\\b.kvt"); }, ""},
      {{"SetAnalyticsCrashBackupFilePath", "a/c.kvt"},
       [](auto& s) { EXPECT_EQ(s.analyticsCrashBackupFilePath, "a\\c.kvt"); }, ""},
      {{"SetAnalyticsURL", "http://127.0.0.1:1/v1/events"},
       [](auto& s) { EXPECT_EQ(s.analyticsUrl, "http://127.0.0.1:1/v1/events"); }, ""},
      {{"SetAnalyticsCrashEventString", "{\"e\":1}"},
       [](auto& s) { EXPECT_EQ(s.analyticsCrashEventString, "{\"e\":1}"); }, ""},
      {{"AddDeviceInfo", "{\"gpu\":2}"}, [](auto& s) { EXPECT_EQ(s.deviceInfo, "{\"gpu\":2}"); }, ""},
      {{"SetOrreryCrashFilePath", "o/r.json"}, [](auto& s) { EXPECT_EQ(s.orreryCrashFilePath, "o\\r.json"); }, ""},
      {{"SetOrrerySessionId", "s/1"}, [](auto& s) { EXPECT_EQ(s.orrerySessionId, "s/1"); }, ""},
      {{"SetMonoPath", "C:/mono/mono.dll"}, [](auto& s) { EXPECT_EQ(s.monoPath, "C:\\mono\\mono.dll"); }, ""},
      {{"AddFile", "D:/logs/player.log", "Player log"},
       [](auto& s) {
         // ASSERT_EQ leaves the lambda when the list is empty, so front() is not called on an
         // empty list.
         ASSERT_EQ(s.filesToAttach.size(), 1u);
         // Slashes in file paths are stored as backslashes, while the session id "s/1" and the bug
         // reporter path above keep theirs.
         EXPECT_EQ(s.filesToAttach.front().file, "D:\\logs\\player.log");
         EXPECT_EQ(s.filesToAttach.front().description, "Player log");
       },
       ""},
      {{"RemoveFile", "x"}, [](auto& s) { EXPECT_TRUE(s.filesToAttach.empty()); }, ""},
      {{"SetUserMetaData", longKey, longValue},
       [&](auto& s) {
         ASSERT_EQ(s.userMetadata.size(), 1u);
         EXPECT_EQ(std::string(s.userMetadata.begin()->first.c_str()), longKey.substr(0, 255));
         EXPECT_EQ(s.userMetadata.begin()->second.size(), 1024u);
       },
       ""},
      {{"SetLogBufferSize", "5"}, [](auto& s) { EXPECT_EQ(s.logMessages.SlotCount(), 5u); }, ""},
      {{"RecordLogMessage", "hello", "42", "7", "65535"},
       [](auto& s) {
         auto m = s.logMessages.Snapshot();
         ASSERT_EQ(m.size(), 1u);
         EXPECT_STREQ(m[0].message.c_str(), "hello");
         EXPECT_EQ(m[0].timestamp, 42u);
         EXPECT_EQ(m[0].framecount, 7);
         // 65535 is 0xFFFF, which reads as -1 in a signed 16-bit number.
         EXPECT_EQ(m[0].type, -1);
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh state for every command, so a value left by an earlier case cannot make a check
    // pass.
    CrashHandlerState state;
    std::string out = Dispatch(state, host::MessagePayload(c.strings));
    c.check(state);
    EXPECT_EQ(out.find("Corrupt message"), std::string::npos) << c.strings[0] << ": " << out;
    // The count in brackets includes the command itself, so SetAppName with one parameter gives
    // "[2]". The rfind at position 0 below tests that the output starts with this text.
    std::string expectedHead = "Message payload [" + std::to_string(c.strings.size()) + "]: '" + c.strings[0] + "' ";
    EXPECT_EQ(out.rfind(expectedHead, 0), 0u) << out;

    // One parameter too many: reported with the command's own text, nothing changed.
    std::vector<std::string> extra = c.strings;
    // The extra string makes the count wrong for every command in the table, so even the ones with
    // valid values must be refused.
    extra.push_back("extra");
    CrashHandlerState untouched;
    std::string bad = Dispatch(untouched, host::MessagePayload(extra));
    EXPECT_NE(bad.find("Corrupt message sent to crash handler: Expected "), std::string::npos) << bad;
    EXPECT_NE(bad.find("Payload:\n  [0] " + c.strings[0] + "\n"), std::string::npos) << bad;
    EXPECT_EQ(untouched.appName, "<unknown>");
    // 10 is the slot count of a state that has received no SetLogBufferSize; the refused "5" must
    // not replace it.
    EXPECT_EQ(untouched.logMessages.SlotCount(), 10u);
  }
}

TEST(PipeCommands, MalformedMessagesAreReportedAndChangeNothing) {
  // Command names and the words "true" and "false" are matched by exact case, so "setappname" is
  // unknown and "True" is refused. The checks are null because this loop does not call them; it
  // compares the state with its defaults instead.
  const CommandCase cases[] = {
      {{""}, nullptr, "Corrupt message sent to crash handler: Unknown message\nPayload:\n  [0] \n"},
      {{"setappname", "x"}, nullptr, "Unknown message"},
      {{"SetAppName", "a", "b"}, nullptr, "Expected parameter 'name'"},
      {{"AddFile", "only"}, nullptr, "Expected two parameters 'file' and 'desc'"},
      {{"RecordLogMessage", "m", "1", "2"}, nullptr,
       "Expected four parameters 'message', 'timestamp', 'framecount', and 'type'"},
      {{"SetIsEditor", "True"}, nullptr, "Parameter for 'isEditor' should be 'true' or 'false'"},
      {{"SetShowDialog", "yes"}, nullptr, "Parameter for 'SetShowDialog' should be 'true' or 'false'"},
      {{"SetOrrerySessionId"}, nullptr, "Expected parameter 'path'"},
  };
  for (const auto& c : cases) {
    CrashHandlerState state;
    std::string out = Dispatch(state, host::MessagePayload(c.strings));
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_EQ(state.appName, "<unknown>");
    EXPECT_FALSE(state.isEditor);
    // The default is true, so a refused "yes" must not be taken as false.
    EXPECT_TRUE(state.showDialog);
    EXPECT_TRUE(state.filesToAttach.empty());
  }
}

TEST(PipeCommands, PayloadSplitting) {
  CrashHandlerState state;
  // Without a closing NUL, and with an empty parameter.
  Dispatch(state, host::MessagePayload({"SetAppName", "NoNul"}, false));
  EXPECT_EQ(state.appName, "NoNul");
  // The explicit length of 12 keeps both NULs: ten characters of the name, the NUL that ends it,
  // and a second NUL that ends an empty parameter.
  std::string out = Dispatch(state, std::string("SetAppName\0\0", 12));
  // The state still held "NoNul" from the message before, so an empty parameter does overwrite a
  // value.
  EXPECT_EQ(state.appName, "");
  EXPECT_NE(out.find("Message payload [2]: 'SetAppName' '' \n"), std::string::npos) << out;
}

TEST(PipeCommands, FileListKeepsOrderAndRemovesEveryCopy) {
  CrashHandlerState state;
  CommandSink sink(state);
  // The first and third entries differ in their separators but name the same file once stored. One
  // RemoveFile written with a slash takes out both and leaves b.log.
  for (auto strings : std::vector<std::vector<std::string>>{{"AddFile", "C:/a.log", "1"},
                                                            {"AddFile", "C:\\b.log", "2"},
                                                            {"AddFile", "C:\\a.log", "3"},
                                                            {"RemoveFile", "C:/a.log"}}) {
    std::string p = host::MessagePayload(strings);
    sink.OnMessage(p.data(), p.size());
  }
  ASSERT_EQ(state.filesToAttach.size(), 1u);
  EXPECT_EQ(state.filesToAttach.front().file, "C:\\b.log");
}

TEST(PipeCommands, NumbersInLogCommands) {
  struct Case {
    std::vector<std::string> strings;
    const char* warning;  // "" = none
    uint32_t slots;
    size_t recorded;
  };
  // A bad buffer size is dropped without a warning and the 10 slots stay; 4294967296 is 2^32, one
  // more than 32 bits hold. An empty text counts as 0. A bad number in a log message, such as
  // 2147483648, one above the largest signed 32-bit value, is reported, but the message is
  // recorded all the same.
  const Case cases[] = {
      {{"SetLogBufferSize", "5a"}, "", 10, 0},
      {{"SetLogBufferSize", ""}, "", 0, 0},
      {{"SetLogBufferSize", "4294967296"}, "", 10, 0},
      {{"RecordLogMessage", "m", "12x", "1", "2"}, "Corrupt log message timestamp sent to crash handler: 12x\n", 10, 1},
      {{"RecordLogMessage", "m", "1", "2147483648", "2"},
       "Corrupt log message framecount sent to crash handler: 2147483648\n", 10, 1},
      {{"RecordLogMessage", "m", "1", "2", "-1"}, "Corrupt log message type sent to crash handler: -1\n", 10, 1},
      {{"RecordLogMessage", "m", "", "", ""}, "", 10, 1},
  };
  for (const auto& c : cases) {
    CrashHandlerState state;
    std::string out = Dispatch(state, host::MessagePayload(c.strings));
    if (*c.warning) {
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("Corrupt message"), std::string::npos) << out;
    // Checked in both directions: a case without an expected warning must not print one either.
    EXPECT_EQ(out.find("Corrupt log message") != std::string::npos, *c.warning != 0) << out;
    EXPECT_EQ(state.logMessages.SlotCount(), c.slots) << c.strings[1];
    EXPECT_EQ(state.logMessages.Snapshot().size(), c.recorded);
  }
}

}  // namespace
