// The analytics crash file: creation checks, the file's form, rewrites with truncation and the
// backup, the hold against other processes, the bug reporter's JSON copy and the pending folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "AnalyticsCrashFile.h"
#include "HandlerFolders.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace {

// Started again as a child with this variable set, the test program tries to open the named
// host file and exits with the open's error (0 when it opened).
const char kTryOpenVariable[] = "ANALYTICS_FILE_TEST_TRY_OPEN";
// The initializer runs before main, so the child leaves here without starting a test, and _exit
// also skips the exit handlers. Without the variable it yields 0 and the tests run as usual.
[[maybe_unused]] const int g_childMode = [] {
  if (const char* path = getenv(kTryOpenVariable)) {
    const WideText w = Utf8ToWide(path);
    // Shares both reading and writing, so a refusal comes from the way the other process holds the
    // file, not from this request being strict.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    _exit(h == INVALID_HANDLE_VALUE ? (int)GetLastError() : 0);
  }
  return 0;
}();

// The child inherits the variable, which has to be set before the start and removed afterwards so
// that later children do not take the same path. /proc/self/exe is this test program itself.
DWORD OpenFromAnotherProcess(const std::string& hostPath) {
  setenv(kTryOpenVariable, hostPath.c_str(), 1);
  const DWORD code = wincompat::testing::RunProcessAndWait(u"/proc/self/exe");
  unsetenv(kTryOpenVariable);
  return code;
}

// Reads through the host file system in binary mode; a missing file gives an empty string.
std::string ReadHost(const std::string& windowsPath) {
  std::ifstream in(wincompat::testing::HostPath(windowsPath), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
bool Exists(const std::string& windowsPath) {
  return GetFileAttributesW(Utf8ToWide(windowsPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

const char kHeader[] = "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}";
// The space in [1, 2] must be gone from the written file, and "tail" must still follow msg, which
// shows that the event is parsed and written out anew rather than copied.
const char kEvent[] =
    "{\"type\":\"analytics.crash.v1\",\"msg\":{\"ts\":5,\"eventData\":{\"key\":\"CrashDetails\",\"value\":null,"
    "\"extra\":[1, 2]}},\"tail\":true}";

class AnalyticsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = WideToUtf8(GetTempFolder()) + "OvrixKVTCrashes\\";
    // The process id in the name keeps test programs running at the same time from sharing a file.
    path_ = folder_ + "crash-" + std::to_string(GetCurrentProcessId()) + ".json";
    state_.isEditor = true;
    state_.analyticsCrashEventString = std::string(kHeader) + "\n" + kEvent;
    state_.analyticsCrashFilePath = path_;
  }
  void TearDown() override {
    // Cleared before the delete so that no planned failure reaches it or the next test.
    wincompat::testing::ClearFailures();
    DeleteFileW(Utf8ToWide(path_).c_str());
  }
  // The whole file as it should stand, with the given JSON text in place of the null value.
  std::string Expected(const std::string& value) {
    return std::string(kHeader) +
           "\n{\"type\":\"analytics.crash.v1\",\"msg\":{\"ts\":5,\"eventData\":{\"key\":\"CrashDetails\",\"value\":" +
           value + ",\"extra\":[1,2]}},\"tail\":true}";
  }
  std::string folder_;
  std::string path_;
  CrashHandlerState state_;
};

TEST_F(AnalyticsFileTest, CreationChecksTheEventString) {
  // An empty message means a silent refusal: the key must be exactly CrashDetails, the value
  // member must exist and msg must be an object.
  struct Case {
    bool editor;
    std::string event;
    bool withPath;
    std::string message;
  } cases[] = {
      {false, "h\n{}", true, "CreateAndPrepareCrashFile called from non-editor. This shouldn't be possible\n"},
      {true, "", true, "CreateAndPrepareCrashFile: No crash event string received from editor\n"},
      {true, "h\n{}", false, "CreateAndPrepareCrashFile: No crash file path configured\n"},
      {true, "h {}", true, "CreateAndPrepareCrashFile: No newline separator in crash event string\n"},
      {true, "h\n", true, "CreateAndPrepareCrashFile: No JSON object after newline in crash event string\n"},
      {true, "h\n{\"msg\":", true, "CreateAndPrepareCrashFile: Failed to parse event body JSON (error 3 at offset 7)\n"},
      {true, "h\n{} x", true, "CreateAndPrepareCrashFile: Failed to parse event body JSON (error 2 at offset 3)\n"},
      {true, "h\n[{}]", true, "CreateAndPrepareCrashFile: Failed to parse event body JSON (error 2 at offset 2)\n"},
      {true, "h\n{\"msg\":{\"eventData\":{\"key\":\"crashdetails\",\"value\":1}}}", true, ""},
      {true, "h\n{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\"}}}", true, ""},
      {true, "h\n{\"msg\":[{\"eventData\":{\"key\":\"CrashDetails\",\"value\":1}}]}", true, ""},
      {true, "h\n{\"msg\":{\"eventData\":{\"key\":\"CrashDetailsX\",\"value\":1}}}", true, ""},
  };
  // Offsets in the messages count from the first brace after the line feed: for [{}] the opening
  // bracket is dropped, {} parses, and the stray ] at offset 2 is the error. The cut-off body of
  // seven characters fails at its end, offset 7.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    CrashHandlerState state;
    state.isEditor = c.editor;
    state.analyticsCrashEventString = c.event;
    if (c.withPath) state.analyticsCrashFilePath = path_;
    AnalyticsCrashFile file(state);
    wincompat::testing::CaptureStdout();
    EXPECT_FALSE(file.CreateAndPrepareCrashFile());
    EXPECT_EQ(wincompat::testing::TakeStdout(), c.message);
    // A refused call must not leave a file behind, not even an empty one.
    EXPECT_FALSE(Exists(path_));
  }
}

TEST_F(AnalyticsFileTest, WritesHeaderAndCompactEventThenTruncatesAndBacksUp) {
  // The header goes through byte for byte, JSON or not; text before the "{" is dropped.
  const std::string header = "not json {\t\xc3\xa4";
  state_.analyticsCrashEventString = header + "\nprefix " + kEvent;
  AnalyticsCrashFile file(state_);
  ASSERT_TRUE(file.CreateAndPrepareCrashFile());
  std::string expected = Expected("null");
  expected.replace(0, strlen(kHeader), header);
  EXPECT_EQ(ReadHost(path_), expected);

  const std::string backup = folder_ + "backup\\copy.json";
  file.SetBackupPath(backup);
  KVTCrashDetails details;
  // Makes the first version clearly longer than the second, so a rewrite that fails to truncate
  // would leave old bytes at the end.
  for (int i = 0; i < 4; ++i) details.AddError(EngineString("a long error text that makes the event longer"));
  file.UpdateCrashFileDetails(details);
  const std::string longer = ReadHost(path_);
  // The null has become a JSON string that itself holds the details as JSON, hence the escaped
  // quotes.
  EXPECT_NE(longer.find("\"value\":\"{\\\"is_hashed\\\":true"), std::string::npos);
  EXPECT_EQ(ReadHost(backup), longer);

  details.errors.resize(0);
  file.UpdateCrashFileDetails(details);
  const std::string shorter = ReadHost(path_);
  EXPECT_LT(shorter.size(), longer.size());
  std::string value;
  {
    rapidjson::StringBuffer b;
    // The writer adds the outer quotes and the escapes, as the value in the file has them.
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    const EngineString json = details.ToJSON();
    w.String(json.c_str(), (rapidjson::SizeType)json.size());
    value.assign(b.GetString(), b.GetSize());
  }
  std::string expectedShort = Expected(value);
  expectedShort.replace(0, strlen(kHeader), header);
  EXPECT_EQ(shorter, expectedShort);
  EXPECT_EQ(ReadHost(backup), shorter);

  DWORD error = 0;
  EXPECT_TRUE(file.CloseCrashFile(&error));
  DeleteFileW(Utf8ToWide(backup).c_str());
}

TEST_F(AnalyticsFileTest, AnotherProcessCannotOpenTheHeldFile) {
  AnalyticsCrashFile file(state_);
  ASSERT_TRUE(file.CreateAndPrepareCrashFile());
  const std::string host = wincompat::testing::HostPath(path_);
  // The open handle is what refuses the child; the same open returns 0 once CloseCrashFile has
  // run.
  EXPECT_EQ(OpenFromAnotherProcess(host), (DWORD)ERROR_SHARING_VIOLATION);
  DWORD error = 0;
  ASSERT_TRUE(file.CloseCrashFile(&error));
  EXPECT_EQ(OpenFromAnotherProcess(host), 0u);
}

TEST_F(AnalyticsFileTest, FailedWritesReportAndLeaveTheFileUsable) {
  AnalyticsCrashFile file(state_);
  ASSERT_TRUE(file.CreateAndPrepareCrashFile());
  // A rewrite without new details puts out the same text, so the file should read the same
  // whichever step fails.
  const std::string text = Expected("null");
  struct Case {
    const char* api;
    std::string message;
  } cases[] = {
      {"SetFilePointer", "Failed to set file pointer to beginning for \"" + path_ + "\" (error 5)\n"},
      // The requested length is the whole text, header included.
      {"WriteFile", "Failed to write JSON to \"" + path_ + "\" (WriteFile failed, error 5, bytesWritten 0, expected " +
                        std::to_string(text.size()) + ")\n"},
      {"SetEndOfFile", "Failed to truncate file \"" + path_ + "\" after write (SetEndOfFile failed, error 5)\n"},
      {"FlushFileBuffers",
       "Failed to flush file buffers for \"" + path_ + "\" (FlushFileBuffers failed, error 5)\n"},
  };
  for (const Case& c : cases) {
    // Makes the named call fail with ERROR_ACCESS_DENIED, which is the error 5 in the messages;
    // the next rounds rely on the crash file still being usable after it.
    wincompat::testing::FailCall(c.api, 1, ERROR_ACCESS_DENIED);
    wincompat::testing::CaptureStdout();
    file.RewriteCrashFile();
    EXPECT_EQ(wincompat::testing::TakeStdout(), c.message);
    wincompat::testing::ClearFailures();
    EXPECT_EQ(ReadHost(path_), text) << c.api;
  }
  file.SetBackupPath(folder_ + "b.json");
  wincompat::testing::FailCall("CreateFileW", 1, ERROR_ACCESS_DENIED);
  wincompat::testing::CaptureStdout();
  EXPECT_FALSE(file.WriteCrashFileBackup(text));
  EXPECT_EQ(wincompat::testing::TakeStdout(), "Failed to create backup file \"" + folder_ + "b.json\" (error 5)\n");
}

TEST_F(AnalyticsFileTest, BugReporterJSONOnlyWhileTheFileIsOpen) {
  const WideText json = GetTempFolder() + TEXT("BugReporterCrashReportJson\\CrashReport_id.json");
  KVTCrashDetails details;
  details.crash_guid = "id";
  {
    state_.isEditor = false;
    // Creation is refused outside the editor, so this object never has an open crash file and must
    // write no JSON copy.
    AnalyticsCrashFile player(state_);
    wincompat::testing::CaptureStdout();
    EXPECT_FALSE(player.CreateAndPrepareCrashFile());
    wincompat::testing::TakeStdout();
    EXPECT_FALSE(player.WriteJSONFile(json, details));
    EXPECT_FALSE(Exists(WideToUtf8(json)));
    state_.isEditor = true;
  }
  AnalyticsCrashFile file(state_);
  ASSERT_TRUE(file.CreateAndPrepareCrashFile());
  details.debug_hint = "first";
  ASSERT_TRUE(file.WriteJSONFile(json, details));
  details.debug_hint = "second";
  ASSERT_TRUE(file.WriteJSONFile(json, details));
  const std::string written = ReadHost(WideToUtf8(json));
  // WriteJSONFile leaves the details set to the plain form, as the comparison with ToJSON shows.
  EXPECT_EQ(written, std::string(details.ToJSON().c_str()));
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.rfind("{\"is_hashed\":false,", 0), 0u);
  EXPECT_EQ(written.find("first"), std::string::npos);

  // The same details go into the crash file in hashed form, although they were just written plain.
  file.UpdateCrashFileDetails(details);
  EXPECT_NE(ReadHost(path_).find("{\\\"is_hashed\\\":true"), std::string::npos);
  DeleteFileW(json.c_str());
}

TEST(PendingCrashFolder, NamesThatUploadModeSends) {
  struct Case {
    const char* name;
    bool pending;
  } cases[] = {{"crash.json", true}, {".header", false}, {".header.tmp", false}, {"x.tmp", false},
               {"x.tmp.json", true}, {".HEADER", true}, {"", false}};
  // The .tmp counts only as the ending and the case must match, so x.tmp.json and .HEADER are
  // pending; an empty name is not.
  for (const Case& c : cases) EXPECT_EQ(IsPendingCrashFileName(Utf8ToWide(c.name)), c.pending) << c.name;
  EXPECT_EQ(WideText(kPendingCrashFolderName), Utf8ToWide("OvrixKVTCrashes"));
}

}  // namespace
