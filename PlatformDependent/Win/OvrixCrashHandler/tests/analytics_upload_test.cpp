// The analytics uploader: the events POST, what a failure writes back into the file, header
// repair from the fallback header, the backup, deletion of what was sent and of `.header`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "AnalyticsDetails.h"
#include "AnalyticsUpload.h"
#include "CrashHandler.h"
#include "HandlerFolders.h"

#include <wininet.h>
#include "wincompat/http_testing.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace {

using wincompat::testing::HttpReply;
using wincompat::testing::HttpRequestRecord;
using wincompat::testing::LoopbackHttpServer;

// The two headers differ in every field, so a check can tell which one was sent and where its run
// mode came from.
const char kHeader[] = "{\"appid\":\"app\",\"userid\":\"user\",\"machineid\":\"machine\",\"runmode\":\"batch\"}";
const char kFallback[] = "{\"appid\":\"A\",\"userid\":\"U\",\"machineid\":\"M\",\"runmode\":\"normal\"}";

// The details travel as a JSON string inside the event, so the writer escapes them: {"a":1} goes
// in as "{\"a\":1}".
std::string Event(const std::string& detailsJson) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(detailsJson.c_str(), (rapidjson::SizeType)detailsJson.size());
  return "{\"type\":\"analytics.crash.v1\",\"msg\":{\"ts\":5,\"eventData\":{\"key\":\"CrashDetails\",\"value\":" +
         std::string(b.GetString(), b.GetSize()) + "}}}";
}

// The error words of the details inside a file's event.
std::vector<std::string> ErrorsIn(const std::string& content) {
  const size_t lineFeed = content.find('\n');
  rapidjson::Document d;
  d.Parse(content.c_str() + lineFeed + 1);
  EXPECT_FALSE(d.HasParseError()) << content;
  std::vector<std::string> out;
  // EXPECT_FALSE does not leave the function, so this return keeps the lookups below off a
  // document that did not parse.
  if (d.HasParseError()) return out;
  const auto& value = d["msg"]["eventData"]["value"];
  KVTCrashDetails details;
  EXPECT_TRUE(details.FromJSON(value.GetString()));
  for (const EngineString& e : details.errors) out.emplace_back(e.c_str(), e.size());
  return out;
}

class AnalyticsUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = WideToUtf8(PendingCrashFolder());
    // The uploader works through the whole folder, so leftovers from an earlier run would change
    // the counts and the fate of the header.
    std::filesystem::remove_all(Host(folder_));
    std::filesystem::create_directories(Host(folder_));
    // A global that tests overwrite, so TearDown has to put it back.
    savedUrl_ = EventsEndpointUrl;
  }
  void TearDown() override {
    wincompat::testing::ClearFailures();
    EventsEndpointUrl = savedUrl_;
    std::filesystem::remove_all(Host(folder_));
  }
  static std::string Host(const std::string& windowsPath) { return wincompat::testing::HostPath(windowsPath); }
  void Put(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the uploader opens it.
    std::ofstream(Host(folder_ + name), std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) {
    std::ifstream in(Host(folder_ + name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Has(const std::string& name) { return std::filesystem::exists(Host(folder_ + name)); }
  std::string Run(const std::string& kvtFile = "", const std::string& kvtBackup = "") {
    wincompat::testing::CaptureStdout();
    UploadPendingCrashFiles(Utf8ToWide(kvtFile), Utf8ToWide(kvtBackup));
    return wincompat::testing::TakeStdout();
  }
  std::string folder_;
  EngineString savedUrl_;
  // Starts with one word of its own, so a check can see that upload errors are appended after it
  // and not put in its place.
  const std::string details_ = "{\"is_hashed\":true,\"errors\":[\"stack_walk\"]}";
};

TEST_F(AnalyticsUploadTest, SentFileIsPostedOnceAndDeletedWithTheFallbackHeader) {
  LoopbackHttpServer server;
  server.SetReply(HttpReply{HttpReply::Action::Answer, 204});
  // Neither the query nor the fragment may reach the server: the request line below is just
  // /v1/events.
  EventsEndpointUrl = server.Url("/v1/events?source=handler#x").c_str();
  const std::string content = std::string(kHeader) + "\n" + Event(details_);
  Put("crash-1.json", content);
  Put(".header", kFallback);
  Put("half.tmp", "x");
  const std::string out = Run();
  // Only crash-1.json counts; the header and the .tmp file are not crash files.
  EXPECT_NE(out.find("Found 1 pending KVT crash files\n"), std::string::npos) << out;

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u) << out;
  const HttpRequestRecord& r = requests[0];
  EXPECT_EQ(r.requestLine, "POST /v1/events HTTP/1.1");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("User-Agent"), "OvrixCrashHandler");
  // The body is two lines: the file's header wrapped as the common member, then the event
  // unchanged.
  EXPECT_EQ(r.body, "{\"common\":" + std::string(kHeader) + "}\n" + Event(details_));
  EXPECT_FALSE(Has("crash-1.json"));
  // With the last pending file sent, the fallback header goes too; the .tmp file does not hold it
  // back and is left alone.
  EXPECT_FALSE(Has(".header"));
  EXPECT_TRUE(Has("half.tmp"));
}

TEST_F(AnalyticsUploadTest, FailuresWriteTheirWordsIntoTheFileAndKeepIt) {
  struct Case {
    HttpReply reply;
    // When set, the address points to a port where nothing listens and the reply is never used.
    bool refused;
    std::vector<std::string> words;
    const char* line;
  };
  const Case cases[] = {
      {HttpReply{HttpReply::Action::Answer, 500}, false, {"stack_walk", "upload:8", "upload_http:500"},
       "KVTCrashUploader::UploadContent: Failed (status: 8, HTTP: 500, Win32: 0)\n"},
      {HttpReply{HttpReply::Action::Answer, 429}, false, {"stack_walk", "upload:8", "upload_http:429"},
       "the server responded with code 429\n"},
      {HttpReply{HttpReply::Action::Answer, 302, "", {{"Location", "http://127.0.0.1:1/"}}}, false,
       {"stack_walk", "upload:8", "upload_http:302"}, "the server responded with code 302\n"},
      {HttpReply{}, true, {"stack_walk", "upload:8", "upload_win32:12029"},
       "KVTCrashUploader::UploadContent: Failed (status: 8, HTTP: 0, Win32: 12029)\n"},
  };
  // Every failure here adds upload:8 and then one word with the cause: the HTTP status when the
  // server answered, or the Win32 error, here 12029 for a refused connection. The redirect is not
  // followed; 302 counts as a failure like 500.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LoopbackHttpServer server;
    server.SetReply(c.reply);
    EventsEndpointUrl =
        (c.refused ? "http://127.0.0.1:" + std::to_string(wincompat::testing::UnusedLoopbackPort()) + "/v1/events"
                   : server.Url("/v1/events"))
            .c_str();
    Put("crash.json", std::string(kHeader) + "\n" + Event(details_));
    Put(".header", kFallback);
    const std::string out = Run();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    ASSERT_TRUE(Has("crash.json"));
    const std::string kept = Get("crash.json");
    // The rewrite adds words to the details inside the event but leaves the header line as it was.
    EXPECT_EQ(kept.substr(0, kept.find('\n')), kHeader);
    EXPECT_EQ(ErrorsIn(kept), c.words);
    EXPECT_TRUE(Has(".header"));
  }
}

TEST_F(AnalyticsUploadTest, StalledServerKeepsEverythingForTheNextRun) {
  // The handler keeps WinINet's own time-outs; the test shortens the receive wait for every session.
  DWORD receiveMs = 3000;
  // The null handle changes the process default, since the test has no access to the uploader's
  // own session handle.
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveMs, sizeof receiveMs));
  LoopbackHttpServer server;
  server.SetReply(HttpReply{HttpReply::Action::Stall});
  EventsEndpointUrl = server.Url("/v1/events").c_str();
  Put("crash.json", std::string(kHeader) + "\n" + Event(details_));
  Put(".header", kFallback);
  Run();
  EXPECT_EQ(server.Requests().size(), 1u);
  ASSERT_TRUE(Has("crash.json"));
  EXPECT_EQ(ErrorsIn(Get("crash.json")),
            (std::vector<std::string>{"stack_walk", "upload:8", "upload_win32:" + std::to_string(ERROR_INTERNET_TIMEOUT)}));
  EXPECT_TRUE(Has(".header"));
  // The setting outlives the test, so a longer wait is put back for the tests that follow.
  receiveMs = 30000;
  InternetSetOptionA(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveMs, sizeof receiveMs);
}

// Only the last five words stay; a failed POST with a status adds two per run.
TEST_F(AnalyticsUploadTest, RepeatedFailuresKeepTheLastFiveWords) {
  LoopbackHttpServer server;
  server.SetReply(HttpReply{HttpReply::Action::Answer, 503});
  EventsEndpointUrl = server.Url("/e").c_str();
  Put("crash.json", std::string(kHeader) + "\n" + Event(details_));
  // stack_walk and three runs of two words make seven; the two oldest, stack_walk and the first
  // upload:8, drop out, so the list begins with upload_http:503.
  for (int i = 0; i < 3; ++i) Run();
  EXPECT_EQ(ErrorsIn(Get("crash.json")),
            (std::vector<std::string>{"upload_http:503", "upload:8", "upload_http:503", "upload:8", "upload_http:503"}));
}

// The header is removed only when nothing is left: one file sent, one refused.
TEST_F(AnalyticsUploadTest, FallbackHeaderStaysWhileAFileIsPending) {
  // Answers by content: only b.json carries the word fail in its debug_hint, so it gets 500 and
  // a.json gets 200, whatever order they are sent in.
  LoopbackHttpServer server([](const HttpRequestRecord& r) {
    return HttpReply{HttpReply::Action::Answer, r.body.find("fail") != std::string::npos ? 500 : 200};
  });
  EventsEndpointUrl = server.Url("/e").c_str();
  Put("a.json", std::string(kHeader) + "\n" + Event(details_));
  Put("b.json", std::string(kHeader) + "\n" + Event("{\"debug_hint\":\"fail\"}"));
  Put(".header", kFallback);
  Run();
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_FALSE(Has("a.json"));
  EXPECT_TRUE(Has("b.json"));
  EXPECT_TRUE(Has(".header"));
}

// A header without machineid is sent with the fallback header carrying the file's run mode; the
// backup gets the content as it stands after the run.
TEST_F(AnalyticsUploadTest, InvalidHeaderIsPatchedFromTheFallback) {
  LoopbackHttpServer server;
  server.SetReply(HttpReply{HttpReply::Action::Answer, 500});
  EventsEndpointUrl = server.Url("/e").c_str();
  const std::string header = "{\"appid\":\"app\",\"userid\":\"user\",\"runmode\":\"batch\"}";
  Put("crash.json", header + "\n" + Event(details_));
  Put(".header", kFallback);
  const std::string out = Run("", folder_ + "backup\\kvt.json");
  EXPECT_NE(out.find("KVT: Valid fallback header loaded from "), std::string::npos) << out;
  EXPECT_NE(out.find("KVT: Patched invalid header in \""), std::string::npos) << out;
  // The ids come from the fallback, the run mode batch from the file's own header.
  const std::string patched = "{\"appid\":\"A\",\"userid\":\"U\",\"machineid\":\"M\",\"runmode\":\"batch\"}";
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "{\"common\":" + patched + "}\n" + Event(details_));
  const std::string kept = Get("crash.json");
  // The repaired header is kept in the file although the send failed, so a later run starts from a
  // valid one.
  EXPECT_EQ(kept.substr(0, kept.find('\n')), patched);
  EXPECT_EQ(Get("backup\\kvt.json"), kept);
}

// Without a valid fallback an invalid header is refused before sending, and the file stays.
TEST_F(AnalyticsUploadTest, InvalidHeaderWithoutFallbackFailsWithEleven) {
  LoopbackHttpServer server;
  EventsEndpointUrl = server.Url("/e").c_str();
  Put("crash.json", std::string("{\"appid\":\"app\"}\n") + Event(details_));
  // This fallback lacks userid and machineid itself, so it is turned down and cannot repair
  // anything.
  Put(".header", "{\"appid\":\"only\"}");
  const std::string out = Run("", folder_ + "backup.json");
  EXPECT_NE(out.find("KVT: Fallback header at "), std::string::npos) << out;
  EXPECT_NE(out.find("KVTCrashUploader::UploadContent: Invalid metrics header - missing required field(s). Header: "
                     "{\"appid\":\"app\"}\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(server.Requests().empty());
  // Nothing was sent, so there is no upload:8 and no status, just the one word for the header.
  EXPECT_EQ(ErrorsIn(Get("crash.json")), (std::vector<std::string>{"stack_walk", "invalid_metrics_header"}));
  EXPECT_FALSE(Has("backup.json"));  // backups need a valid fallback header
}

// A failed rewrite must not cost the file its content: the old bytes are put back.
TEST_F(AnalyticsUploadTest, FailedRewriteKeepsTheEarlierContent) {
  EventsEndpointUrl =
      ("http://127.0.0.1:" + std::to_string(wincompat::testing::UnusedLoopbackPort()) + "/e").c_str();
  const std::string content = std::string(kHeader) + "\n" + Event(details_);
  Put("crash.json", content);
  // The refused connection makes the uploader rewrite the file with its error words, and this
  // failure hits that rewrite. The old bytes win over the new words, so this run leaves no trace
  // in the file.
  wincompat::testing::FailCall("WriteFile", 1, ERROR_DISK_FULL);
  const std::string out = Run();
  EXPECT_NE(out.find("its earlier content is kept"), std::string::npos) << out;
  EXPECT_EQ(Get("crash.json"), content);
}

TEST_F(AnalyticsUploadTest, ListingSkipsTheHeaderAndTemporaryNames) {
  for (const char* name : {".header", "a.tmp", ".tmp", "tmp", "b.TMP", "c.json"}) Put(name, "x");
  std::filesystem::create_directories(Host(folder_ + "sub"));
  std::vector<std::string> names;
  for (const WideText& p : ListPendingCrashFiles()) names.push_back(WideToUtf8(p).substr(folder_.size()));
  std::sort(names.begin(), names.end());
  // The .tmp ending is matched with its dot and in lower case, so tmp and b.TMP are listed while
  // a.tmp and .tmp are not.
  EXPECT_EQ(names, (std::vector<std::string>{"b.TMP", "c.json", "tmp"}));
}

// A file another handler holds is skipped and left alone.
TEST_F(AnalyticsUploadTest, FileInUseIsSkipped) {
  LoopbackHttpServer server;
  EventsEndpointUrl = server.Url("/e").c_str();
  const std::string content = std::string(kHeader) + "\n" + Event(details_);
  Put("held.json", content);
  // A share mode of 0 refuses each further open until the handle is closed, as another handler
  // holding its file would.
  HANDLE held = CreateFileW(Utf8ToWide(folder_ + "held.json").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string out = Run();
  CloseHandle(held);
  EXPECT_NE(out.find("KVT: Skipping \"" + folder_ + "held.json\" (in use by another process)\n"), std::string::npos)
      << out;
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Get("held.json"), content);
}

TEST(AnalyticsUploadText, PatchMetricsHeaderKeepsTheRunMode) {
  struct Case {
    std::string fallback, content, expected;
  };
  // In the first case the ids of the fallback replace those of the file, and batch replaces
  // normal. A content without a line feed or with an empty header line gives an empty result.
  const Case cases[] = {
      {kFallback, "{\"appid\":\"x\",\"runmode\":\"batch\"}\n{}",
       "{\"appid\":\"A\",\"userid\":\"U\",\"machineid\":\"M\",\"runmode\":\"batch\"}\n{}"},
      // No run mode in the old header, or an empty one: the fallback exactly as loaded.
      {"{ \"appid\":\"A\", \"runmode\":\"n\" }", "{\"appid\":\"x\"}\n{}", "{ \"appid\":\"A\", \"runmode\":\"n\" }\n{}"},
      {"{\"appid\":\"A\",\"runmode\":\"n\"}", "{\"runmode\":\"\"}\n{}", "{\"appid\":\"A\",\"runmode\":\"n\"}\n{}"},
      // The fallback has no run mode to replace.
      {"{\"appid\":\"A\"}", "{\"runmode\":\"batch\"}\nrest", "{\"appid\":\"A\"}\nrest"},
      {kFallback, "no line feed", ""},
      {kFallback, "\n{}", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PatchMetricsHeader(c.fallback, c.content.data(), c.content.size()), c.expected) << c.content;
}

TEST(AnalyticsUploadText, RecordUploadErrorsLeavesOtherContentAlone) {
  UploadResult failed;
  failed.resultCode = 8;
  failed.httpStatus = 500;
  // Five contents with no details text to extend: no line feed, an empty header line, a body that
  // is not an object, a value that is not a string, and a body that does not parse. Each comes
  // back unchanged.
  for (const std::string content : {"h", "\n{}", "h\n[1]", "h\n{\"msg\":{\"eventData\":{\"value\":3}}}", "h\n{"})
    EXPECT_EQ(RecordUploadErrors(content.data(), content.size(), failed), content);
  // Here the event parses but the text inside its value is not JSON, so the old details cannot be
  // kept; a new list starts with malformed_crash_json and the upload words follow.
  const std::string malformed = std::string("h\n") + Event("{not json");
  EXPECT_EQ(ErrorsIn(RecordUploadErrors(malformed.data(), malformed.size(), failed)),
            (std::vector<std::string>{"malformed_crash_json", "upload:8", "upload_http:500"}));
}

}  // namespace
