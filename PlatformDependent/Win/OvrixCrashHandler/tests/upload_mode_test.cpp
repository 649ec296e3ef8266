// Upload mode in-process: the report POSTs against a loopback server, the result lines, what is
// deleted and what stays.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AnalyticsUpload.h"
#include "CrashHandler.h"
#include "CrashPipeline.h"
#include "HandlerFolders.h"
#include "LaterModes.h"
#include "ReportUpload.h"
#include "StoredReports.h"

#include <wininet.h>
#include "wincompat/http_testing.h"
#include "NoOutsideService.h"
#include "WideArguments.h"
#include "wincompat/testing.h"
#include "wincompat/testing_files.h"

namespace {

using wincompat::testing::HttpReply;
using wincompat::testing::LoopbackHttpServer;

// The text ends in a line feed, so a result that follows it, such as "OK", starts a new output
// line. The expected outputs below rely on that.
const char kInsecure[] =
    "Warning: Using insecure URL scheme 'http'. The connection will not be encrypted. And might fail in production.\n";

using Arguments = WideArguments;

// Reports are stored on disk and the endpoints are process-wide strings, so both outlive a test.
// The fixture empties the store on both sides of each test and saves and restores the two
// endpoints around it.
class UploadModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests check exact report counts, such as "Found 2 potential reports", so leftovers of an
    // earlier run must go first.
    for (const WideText& path : ListStoredReports()) DeleteReportWithMeta(path);
    savedEvents_ = EventsEndpointUrl;
    savedBase_ = ReportEndpointBaseUrl;
  }
  // A run with "kvtUrl=" rewrites EventsEndpointUrl and one test empties ReportEndpointBaseUrl, so
  // both have to be put back before the next test reads them.
  void TearDown() override {
    RestoreNowhereReportService();
    EventsEndpointUrl = savedEvents_;
    ReportEndpointBaseUrl = savedBase_;
    for (const WideText& path : ListStoredReports()) DeleteReportWithMeta(path);
  }
  // A gzip-compressed JSON report stored with its meta file; its bytes as stored.
  WideText Store(const std::string& name, const std::string& projectId, std::string* stored = nullptr) {
    // The log is filled with varying digits, 0, 919, 838, 757 and so on, so the compressed bytes
    // are not just one long run. The largest product, 199 * 7919 = 1575881, fits an int.
    std::string json = "{\"name\":\"" + name + "\",\"log\":\"";
    for (int i = 0; i < 200; ++i) json += std::to_string(i * 7919 % 1000);
    json += "\"}";
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(GzipCompress(json.data(), json.size(), bytes));
    const WideText path = StoredReportsFolder() + Utf8ToWide(name + ".json.gz");
    // 0 is the success code here, the same one that UploadResultText prints as "OK".
    EXPECT_EQ(StoreReportWithMeta(bytes, path, projectId), 0);
    // The file is read back from disk instead of copying the vector, so a test compares the upload
    // with what was really stored. The stream needs the host's path, hence HostPath around the
    // Windows one.
    if (stored) {
      std::ifstream in(wincompat::testing::HostPath(WideToUtf8(path)), std::ios::binary);
      stored->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      EXPECT_EQ(stored->size(), bytes.size());
    }
    return path;
  }
  // Runs the whole mode with the given arguments and returns what it printed. The exit code is
  // expected to be 0 even in the cases where a single report fails to upload; such a failure shows
  // in the printed result line.
  std::string Run(const std::vector<std::string>& args) {
    Arguments a(args);
    wincompat::testing::CaptureStdout();
    EXPECT_EQ(RunUploadMode(a.Count(), a.Data()), 0);
    return wincompat::testing::TakeStdout();
  }
  // The endpoint values from before the test, written back in TearDown.
  EngineString savedEvents_, savedBase_;
};

TEST_F(UploadModeTest, EachReportIsOneMultipartPostAndDeletedWhenAccepted) {
  LoopbackHttpServer server;
  // A 204 has no body; the status alone must be enough for "OK" and for the deletion.
  server.SetReply(HttpReply{HttpReply::Action::Answer, 204});
  setenv(kReportEndpointVariable, server.Url("").c_str(), 1);
  std::string storedBytes[2];
  // The first project ID needs no escaping. The second has a slash and a space, which must reach
  // the server as "a%2Fb%20c" so that they stay inside one path segment.
  const WideText first = Store("CrashReport1", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", &storedBytes[0]);
  const WideText second = Store("CrashReport2", "a/b c", &storedBytes[1]);
  // The empty "kvtUrl=" gives the run no events address, so the two report POSTs are the requests
  // the server is expected to see.
  const std::string out = Run({"C:\\OvrixCrashHandler64.exe", "kvtUrl="});
  EXPECT_EQ(out, "Found 2 potential reports:\n .. " + WideToUtf8(first) + ": " + kInsecure + "OK\n .. " +
                     WideToUtf8(second) + ": " + kInsecure + "OK\nFound 0 pending KVT crash files\nDone.\n");
  EXPECT_TRUE(ListStoredReports().empty());

  const auto requests = server.Requests();
  // The count is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine, "POST /api/v2/projects/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/reports HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "POST /api/v2/projects/a%2Fb%20c/reports HTTP/1.1");
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    const std::string& stored = storedBytes[i];
    const size_t sizes[] = {storedBytes[0].size(), storedBytes[1].size()};
    EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=----------V2ymHFg03ehbqgZCaKO6jy");
    // The length is the stored file plus 373 bytes of fixed multipart text. It must appear once
    // and match the received body, or a server could cut the file short or wait for more.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(sizes[i] + 373));
    EXPECT_EQ(r.HeaderCount("Content-Length"), 1u);
    EXPECT_EQ(r.HeaderCount("Expect"), 0u);
    EXPECT_EQ(r.Header("User-Agent"), "OvrixCrashHandler");
    ASSERT_EQ(r.body.size(), sizes[i] + 373);
    // The file part carries the stored gzip bytes unchanged.
    const size_t at = r.body.find("Content-Type: application/octet-stream\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    // 42 is the length of the text searched for above: 38 characters of header and the 4 of the
    // blank line. The file's bytes start right after it.
    EXPECT_EQ(r.body.substr(at + 42, sizes[i]), stored);
    EXPECT_EQ(r.body.substr(0, 4), "----");
    // This also fails when the "ver" part is missing, since npos is not less than any position.
    EXPECT_LT(r.body.find("name=\"ver\""), r.body.find("name=\"lan\""));
  }
}

TEST_F(UploadModeTest, WhatStaysStored) {
  // One row gives the server's answer and the run's conditions, then the result text and whether
  // the report file is still there afterwards.
  struct Case {
    int status;
    bool keep;  // --no-delete
    bool dropMeta;
    const char* text;
    bool stays;
  };
  // A redirect, a server error and a throttling answer all keep the report for a later run. After
  // a 200 it stays under --no-delete, and a report without its meta file also stays. The last row
  // is the plain success that deletes it.
  const Case cases[] = {
      {302, false, false, "Failed to upload", true},
      {500, false, false, "Failed to upload", true},
      {429, false, false, "Failed to upload", true},
      {200, true, false, "OK", true},
      {200, false, true, "Missing metadata", true},
      {200, false, false, "OK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.keep ? " keep" : "") + (c.dropMeta ? " no meta" : ""));
    LoopbackHttpServer server;
    // The Location header goes out with each status but has a meaning for the 302 row, which must
    // be reported as a failure and not followed to a success.
    server.SetReply(HttpReply{HttpReply::Action::Answer, c.status, "", {{"Location", "http://127.0.0.1:1/"}}});
    setenv(kReportEndpointVariable, server.Url("/").c_str(), 1);  // a trailing separator is dropped
    const WideText path = Store("CrashReport", "p");
    // The meta file is removed after storing, so the report itself is intact and the missing
    // project ID data is the sole reason for the result.
    if (c.dropMeta) DeleteFileW(ReportMetaPath(path).c_str());
    std::vector<std::string> args = {"C:\\OvrixCrashHandler64.exe"};
    // The option is given in upper case on purpose: it must work whatever its case, unlike the
    // "kvt...=" prefixes, which need the exact case.
    if (c.keep) args.push_back("--NO-DELETE");
    const std::string out = Run(args);
    EXPECT_NE(out.find(std::string(c.text) + "\n"), std::string::npos) << out;
    // The attributes call serves as an existence test: it gives INVALID_FILE_ATTRIBUTES once the
    // file is gone.
    EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, c.stays);
    if (!c.dropMeta) {
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].target, "/api/v2/projects/p/reports");
    }
    if (c.stays && !c.dropMeta) {
      EXPECT_EQ(ListStoredReports().size(), 1u);
    }
    // The next row reuses the name "CrashReport", so the store must be empty again. The delete by
    // path below covers the file whether or not the list returned it.
    for (const WideText& p : ListStoredReports()) DeleteReportWithMeta(p);
    DeleteFileW(path.c_str());
  }
}

TEST_F(UploadModeTest, ReportChecksComeBeforeAnySend) {
  // The codes show the order of the checks: 2 is a report without bytes, 10 an empty project ID, 7
  // an empty base address.
  StoredReport report;
  report.projectId = "";
  EXPECT_EQ(UploadCrashReport(report), 2);  // no bytes comes first
  report.bytes = {1, 2, 3};
  EXPECT_EQ(UploadCrashReport(report), 10);
  // The project ID is still empty here, so getting 7 and not 10 shows that the base address is
  // checked before the project ID. TearDown puts the address back.
  ReportEndpointBaseUrl = "";
  EXPECT_EQ(UploadCrashReport(report), 7);
}

// The events address from "kvtUrl=", with the user information handed over beside the command
// line; the events POST reaches the loopback server.
TEST_F(UploadModeTest, EventsGoToTheGivenUrlWithItsUserInformation) {
  LoopbackHttpServer server;
  const std::string header = "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}";
  const WideText path = PendingCrashFolder() + TEXT("crash.json");
  // A pending crash file holds the common header on its first line and the events after the line
  // feed.
  const std::string content = header + "\n{\"msg\":{}}";
  ASSERT_TRUE(WriteWholeFile(path, content.data(), content.size()));
  // The run has to consume this variable: the last check of the test expects it to be gone.
  SetEnvironmentVariableW(kEventsUserInfoVariable, TEXT("user:pw"));
  const std::string out = Run({"prog", "kvtUrl=" + server.Url("/v1/events")});
  EXPECT_NE(out.find("Found 1 pending KVT crash files\n"), std::string::npos) << out;
  ASSERT_EQ(server.Requests().size(), 1u) << out;
  // The given URL has no user information; the run must splice "user:pw@" in before the host.
  const std::string withUser = "http://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/v1/events";
  EXPECT_EQ(std::string(EventsEndpointUrl.c_str()), withUser);
  // The header line is wrapped as the value of "common" and the rest of the file follows
  // unchanged.
  EXPECT_EQ(server.Requests()[0].body, "{\"common\":" + header + "}\n{\"msg\":{}}");
  WCHAR left[8];
  // The call returns 0 for a variable that does not exist. Were "user:pw" still set, its 7
  // characters and the terminator would fit the buffer and the result would be 7.
  EXPECT_EQ(GetEnvironmentVariableW(kEventsUserInfoVariable, left, 8), 0u);
}

}  // namespace

namespace {

// The restart, recorded instead of started: its result, the fallback header it leaves, and the
// user information handed over beside the command line and taken back.
class RespawnTest : public ::testing::Test {
 protected:
  // The process ID in the log's name keeps test processes that run at the same time apart. Log and
  // header are deleted first, so what a test reads was written by its own calls.
  void SetUp() override {
    log_ = ::testing::TempDir() + "/respawn_" + std::to_string(GetCurrentProcessId()) + ".txt";
    std::remove(log_.c_str());
    setenv("WINCOMPAT_CREATE_PROCESS_LOG", log_.c_str(), 1);
    header_ = PendingCrashFolder() + TEXT(".header");
    DeleteFileW(header_.c_str());
  }
  // The log variable and the injected failures are process-wide and would otherwise change later
  // tests.
  void TearDown() override {
    unsetenv("WINCOMPAT_CREATE_PROCESS_LOG");
    wincompat::testing::ClearFailures();
    std::remove(log_.c_str());
    DeleteFileW(header_.c_str());
  }
  std::string Header() {
    HANDLE h = CreateFileW(header_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<none>";
    char buffer[512];
    DWORD got = 0;
    ReadFile(h, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(h);
    return std::string(buffer, got);
  }
  // Passes the result of RespawnForUpload through: false means the new process was started, true
  // that it was not.
  bool Respawn(const std::string& event, const std::string& url = "") {
    CrashHandlerState state;
    state.analyticsCrashEventString = event;
    state.analyticsUrl = url;
    WideArguments args({"C:\\OvrixCrashHandler64.exe", "1", "2"});
    return RespawnForUpload(args.Count(), args.Data(), state);
  }
  std::string log_;
  WideText header_;
};

TEST_F(RespawnTest, FallbackHeaderOnlyFromACompleteHeaderLine) {
  const std::string valid = "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}";
  // The header is the event text up to its first line feed; the events after it must not end up in
  // the file.
  EXPECT_FALSE(Respawn(valid + "\n{\"msg\":{}}"));  // false: started
  EXPECT_EQ(Header(), valid);
  // No line feed, or an empty machineid: the earlier header stays, and no ".tmp" is left.
  EXPECT_FALSE(Respawn("{\"appid\":\"b\",\"userid\":\"u\",\"machineid\":\"m\"}"));
  EXPECT_FALSE(Respawn("{\"appid\":\"b\",\"userid\":\"u\",\"machineid\":\"\"}\n{}"));
  EXPECT_EQ(Header(), valid);
  // The new header is written under this name first and then moved over the old one, so the old
  // one is replaced in one step or not at all.
  const WideText temporary = header_ + TEXT(".tmp");
  EXPECT_EQ(GetFileAttributesW(temporary.c_str()), INVALID_FILE_ATTRIBUTES);
  // A failed move leaves no ".tmp" either.
  wincompat::testing::FailCall("MoveFileExW", 1, ERROR_ACCESS_DENIED);
  // The result is still false: a header that could not be replaced does not stop the restart.
  EXPECT_FALSE(Respawn("{\"appid\":\"c\",\"userid\":\"u\",\"machineid\":\"m\"}\n{}"));
  EXPECT_EQ(Header(), valid);
  EXPECT_EQ(GetFileAttributesW(temporary.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(RespawnTest, ResultAndTheUserInformationHandOver) {
  std::string seen;
  // The hook runs at the moment of the CreateProcessW call, when a child would inherit the
  // environment. This is the one point where the variable must be set; before and after, it must
  // not be needed.
  wincompat::testing::SetCallHook("CreateProcessW", [&] {
    WCHAR value[64] = {};
    const DWORD n = GetEnvironmentVariableW(kEventsUserInfoVariable, value, 64);
    seen = WideToUtf8(WideText(value, n));
  });
  EXPECT_FALSE(Respawn("", "https://user:pw@events.example/v1/events"));
  // The hook holds a reference to the local "seen", so it is removed as soon as it has done its
  // work.
  wincompat::testing::SetCallHook("CreateProcessW", {});
  EXPECT_EQ(seen, "user:pw");
  WCHAR left[8];
  EXPECT_EQ(GetEnvironmentVariableW(kEventsUserInfoVariable, left, 8), 0u);
  std::ifstream in(log_);
  std::string line;
  std::getline(in, line);
  // The address on the command line has lost "user:pw@", since other processes can read a command
  // line. Each argument is quoted and followed by a space, the last one too.
  EXPECT_EQ(line, "\"C:\\OvrixCrashHandler64.exe\" \"1\" \"2\" \"kvtUrl=https://events.example/v1/events\" ");

  wincompat::testing::FailCall("CreateProcessW", 1, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Respawn(""));  // true: not started
}

}  // namespace

namespace {

// Only the exact scheme "http" goes out in the clear, with the warning; "HTTP" and "https" ask
// for TLS, which the plain loopback server cannot answer.
TEST(HttpPostScheme, OnlyLowerCaseHttpIsSentInTheClear) {
  // The plain server never answers a TLS hello: the handshake waits for WinINet's connect
  // time-out, which the test shortens for every session and puts back after.
  auto setConnectTimeout = [](DWORD ms) {
    // A null handle sets the option for the whole process, not for one session.
    InternetSetOptionA(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms);
  };
  setConnectTimeout(3000);
  LoopbackHttpServer server;
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string scheme;
    bool clear;
  };
  const Case cases[] = {{"http", true}, {"HTTP", false}, {"https", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    // The server's request list grows over all three rows, so each row looks just at what came
    // after this count.
    const size_t before = server.Requests().size();
    wincompat::testing::CaptureStdout();
    const UploadResult r = HttpPost(CrackUrl((c.scheme + "://127.0.0.1:" + port + "/x?q=1").c_str()), "", "b", 1);
    const std::string out = wincompat::testing::TakeStdout();
    EXPECT_EQ(out.find(kInsecure) != std::string::npos, c.clear) << out;
    if (c.clear) {
      EXPECT_EQ(r.resultCode, 0);
      EXPECT_EQ(r.httpStatus, 200u);
      ASSERT_EQ(server.Requests().size(), before + 1);
      // The query "?q=1" of the address is not sent: the request line has the bare path.
      EXPECT_EQ(server.Requests().back().requestLine, "POST /x HTTP/1.1");
    } else {
      // 8 is the code printed as "Failed to upload"; the Windows error beside it must say why.
      EXPECT_EQ(r.resultCode, 8);
      EXPECT_NE(r.win32Error, 0u);
      // The server may list the bytes of a TLS hello as some request. What must not be among the
      // new entries is the readable POST.
      for (size_t i = before; i < server.Requests().size(); ++i)
        EXPECT_NE(server.Requests()[i].requestLine, "POST /x HTTP/1.1");
    }
  }
  setConnectTimeout(60000);
}

}  // namespace
