// What upload mode builds without sending anything: the respawn command line, its own arguments,
// the multipart body, the formatted and chunked texts and the URL checks.
#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "CrashHandlerState.h"
#include "HttpTransport.h"
#include "LaterModes.h"
#include "MessagePipe.h"
#include "ReportUpload.h"
#include "WideArguments.h"
#include "wincompat/testing.h"

namespace {

using Arguments = WideArguments;

// Takes a command line apart by the rules of CommandLineToArgvW, the reverse of the quoting that
// BuildRespawnCommandLine does. On failure the pointer is null, the loop is skipped and the result
// is empty.
std::vector<std::string> Split(const WideText& line) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; args && i < count; ++i) out.push_back(WideToUtf8(args[i]));
  // The array and its strings are one block, so a single LocalFree after the copies releases them
  // all.
  LocalFree(args);
  return out;
}

TEST(RespawnCommandLine, ExactFormWithOptionsPassedOn) {
  CrashHandlerState state;
  state.analyticsUrl = "https://events.example/v1/events?x=1";
  state.analyticsCrashBackupFilePath = "C:\\kvt\\backup.json";
  // The arguments are the positional ones, already without options. The options come from the raw
  // command line, which is handed over separately.
  Arguments args({"C:\\Tembrix\\OvrixCrashHandler64.exe", "4242", "140737488355328"});
  const WideText raw = Utf8ToWide(
      "\"C:\\Tembrix\\OvrixCrashHandler64.exe\" --attach --console 4242 --Wait-For-Debugger 140737488355328 "
      "--enable-file-log");
  // Of the four options in the raw line, --console and --enable-file-log are passed on, while
  // --attach and --Wait-For-Debugger are left out. The order is positional arguments, options,
  // then the "kvt" values.
  EXPECT_EQ(WideToUtf8(BuildRespawnCommandLine(args.Count(), args.Data(), raw.c_str(), state)),
            "\"C:\\Tembrix\\OvrixCrashHandler64.exe\" \"4242\" \"140737488355328\" --console --enable-file-log "
            "\"kvtUrl=https://events.example/v1/events?x=1\" \"kvtBackup=C:\\kvt\\backup.json\" ");

  // Without a URL "kvtUrl=" still comes, and without a backup path no "kvtBackup=".
  CrashHandlerState bare;
  EXPECT_EQ(WideToUtf8(BuildRespawnCommandLine(args.Count(), args.Data(), TEXT("x"), bare)),
            "\"C:\\Tembrix\\OvrixCrashHandler64.exe\" \"4242\" \"140737488355328\" \"kvtUrl=\" ");
}

// Builds a line from difficult values and splits it again. Comparing the whole list shows that no
// value breaks out of its quotes and becomes an argument of its own.
TEST(RespawnCommandLine, HostileValuesArriveAsSingleArguments) {
  struct Case {
    std::string url, backup;
    std::string urlArgument;  // what must arrive
  };
  // A quote inside a value must be escaped, and backslashes before a quote must be doubled. A
  // value ending in two backslashes needs four before the closing quote; with two, they would
  // collapse to one and the count of the rest would be off.
  const Case cases[] = {
      {"http://h/\" kvtBackup=C:\\x kvtFile=C:\\y --no-delete \"", "C:\\b\\\" kvtFile=C:\\z --no-delete \\",
       "kvtUrl=http://h/\" kvtBackup=C:\\x kvtFile=C:\\y --no-delete \""},
      {"https://h/a\\\\\" --no-delete", "C:\\trailing\\\\", "kvtUrl=https://h/a\\\\\" --no-delete"},
      // Only web addresses are passed on; user information never in the clear.
      {"file:///C:/Windows/\" --no-delete", "C:\\b", "kvtUrl="},
      {"HTTPS://user:secret@h:8443/v1/events", "C:\\b", "kvtUrl=HTTPS://h:8443/v1/events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CrashHandlerState state;
    state.analyticsUrl = c.url;
    state.analyticsCrashBackupFilePath = c.backup;
    // The program path has a space, so it too must be quoted to arrive as one argument.
    Arguments args({"C:\\Program Files\\Tembrix\\OvrixCrashHandler64.exe", "7", "8"});
    const WideText line = BuildRespawnCommandLine(args.Count(), args.Data(), TEXT(""), state);
    EXPECT_EQ(WideToUtf8(line).find("secret"), std::string::npos);
    const std::vector<std::string> expected = {"C:\\Program Files\\Tembrix\\OvrixCrashHandler64.exe", "7", "8",
                                               c.urlArgument, "kvtBackup=" + c.backup};
    // Exactly five arguments must come out. An extra "--no-delete" or "kvtFile=" split off from a
    // value would make the lists differ.
    EXPECT_EQ(Split(line), expected) << WideToUtf8(line);
  }
}

TEST(UploadModeArguments, LastOfEachPrefixWinsWithExactCase) {
  // The first entry stands where the program path normally is, and it is searched like the others.
  // "KVTURL=" has the wrong case and "kvtFileX" lacks the equals sign, so neither counts.
  Arguments args({"kvtFile=C:\\from-program-path", "kvtUrl=http://a/", "kvtFile=C:\\first", "KVTURL=http://b/",
                  "kvtBackup=C:\\backup", "kvtFile=C:\\second", "kvtFileX", "kvtUrl="});
  const UploadModeArguments read = ReadUploadModeArguments(args.Count(), args.Data());
  EXPECT_TRUE(read.hasUrl);
  EXPECT_EQ(read.url, "");  // an empty kvtUrl= empties the endpoint
  EXPECT_EQ(WideToUtf8(read.kvtFile), "C:\\second");
  EXPECT_EQ(WideToUtf8(read.kvtBackup), "C:\\backup");

  Arguments none({"prog", "KVTURL=http://b/"});
  EXPECT_FALSE(ReadUploadModeArguments(none.Count(), none.Data()).hasUrl);
  Arguments first({"kvtFile=C:\\only-in-program-path"});
  EXPECT_EQ(WideToUtf8(ReadUploadModeArguments(first.Count(), first.Data()).kvtFile), "C:\\only-in-program-path");
}

TEST(UploadModeArguments, ResultTexts) {
  // 7 and codes outside the known ones, such as 9 and -1, share the text "Unknown error", so the
  // number cannot be read back from the text.
  const std::pair<int, const char*> cases[] = {{0, "OK"},
                                               {1, "Missing metadata"},
                                               {2, "Missing report"},
                                               {3, "Metadata corrupt or wrong version"},
                                               {4, "Corrupt report"},
                                               {5, "Unknown version"},
                                               {6, "Failed to write"},
                                               {7, "Unknown error"},
                                               {8, "Failed to upload"},
                                               {9, "Unknown error"},
                                               {10, "ProjectID is empty"},
                                               {-1, "Unknown error"}};
  for (const auto& c : cases) EXPECT_STREQ(UploadResultText(c.first), c.second) << c.first;
}

TEST(MultipartBody, FixedPartsAroundTheStoredBytes) {
  StoredReport report;
  // 37 is odd, so the first 256 products modulo 256 give each byte value once. A builder that
  // treated the content as text would stop at a NUL or change a line end.
  for (int i = 0; i < 300; ++i) report.bytes.push_back((uint8_t)(i * 37));  // NULs, CR and LF among them
  report.projectId = "p";
  const std::vector<uint8_t> body = BuildMultipartBody(report);
  const std::string b = "----------V2ymHFg03ehbqgZCaKO6jy";
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"lan\"\r\n\r\nen\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.crashreportevent.gz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string(report.bytes.begin(), report.bytes.end()) + "\r\n--" + b + "--\r\n";
  // The 373 bytes are 87 for the "ver" part, 86 for "lan", 160 for the head of the file part and
  // 40 for the line end and the closing boundary. The boundary itself has 32 characters.
  EXPECT_EQ(body.size(), report.bytes.size() + 373);
  EXPECT_EQ(std::string(body.begin(), body.end()), expected);
}

TEST(UploadText, FormattedAndChunkedTexts) {
  // The byte already in the vector must survive: AppendFormat adds to the end and writes no
  // terminator into the result.
  std::vector<uint8_t> out = {'>'};
  // 5000 characters make the result far longer than a short line, so the formatted length has to
  // be measured and not assumed.
  const std::string big(5000, 'x');
  AppendFormat(out, "%s|%d", big.c_str(), 7);
  EXPECT_EQ(std::string(out.begin(), out.end()), ">" + big + "|7");

  // The small chunk sizes force single appends to be split over several chunks, and 64 holds the
  // whole text in one. The joined text must not depend on the size.
  for (uint64_t chunk : {1ull, 3ull, 7ull, 64ull}) {
    ChunkedTextBuilder builder(chunk);
    builder.Append("{\"common\":");
    builder.Append("", 0);
    builder.Append("{\"appid\":\"a\"}", 13);
    builder.Append("}\n{}");
    EXPECT_EQ(builder.Join(), "{\"common\":{\"appid\":\"a\"}}\n{}") << chunk;
    // 10 + 0 + 13 + 4 characters; the terminator is not counted.
    EXPECT_EQ(builder.Length(), 27u);
  }
}

TEST(UploadText, UrlChecks) {
  struct Case {
    const char* url;
    bool web;
    const char* redacted;
    const char* bare;
  };
  // User information ends at the last "@" before the path, so "a@b@h" has the host "h", while an
  // "@" in the query is left alone. Other schemes come back unchanged, and an address without a
  // host is not a web address even if it has a user.
  const Case cases[] = {
      {"https://h/v1/events", true, "https://h/v1/events", "https://h/v1/events"},
      {"http://u:p@127.0.0.1:8080/x?q=a@b", true, "http://***@127.0.0.1:8080/x?q=a@b", "http://127.0.0.1:8080/x?q=a@b"},
      {"HTTP://a@b@h", true, "HTTP://***@h", "HTTP://h"},
      {"ftp://u:p@h/", false, "ftp://u:p@h/", "ftp://u:p@h/"},
      {"https://", false, "https://", "https://"},
      {"https://u@/x", false, "https://***@/x", "https:///x"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHttpUrl(c.url), c.web) << c.url;
    EXPECT_EQ(RedactUrlUserInfo(c.url), c.redacted) << c.url;
    EXPECT_EQ(UrlWithoutUserInfo(c.url), c.bare) << c.url;
  }
  EXPECT_EQ(UrlWithUserInfo("https://h:1/e", "u:p"), "https://u:p@h:1/e");
  // User information already in the address is replaced, not added to.
  EXPECT_EQ(UrlWithUserInfo("https://x@h/e", "u:p"), "https://u:p@h/e");
  EXPECT_EQ(PercentEncodePathSegment("0f1e-2d3c_A.b~"), "0f1e-2d3c_A.b~");
  // The dots stay because the encoded slashes already keep ".." from being a path step of its own.
  EXPECT_EQ(PercentEncodePathSegment("a/../b?c#d e%"), "a%2F..%2Fb%3Fc%23d%20e%25");
  // A segment that is nothing but ".." would be taken as a step up in the path, so here the dots
  // are encoded as well.
  EXPECT_EQ(PercentEncodePathSegment(".."), "%2E%2E");
}

// The events address is printed without its user information; the state keeps it whole.
TEST(UploadText, PayloadLineHidesUrlUserInfo) {
  CrashHandlerState state;
  CommandSink sink(state);
  // The payload is put together piece by piece because one literal with embedded NULs would end at
  // the first of them when turned into a string. Each of the two fields ends in a NUL.
  std::string payload = std::string("SetAnalyticsURL") + '\0' + "https://user:secret@h/v1/events" + '\0';
  wincompat::testing::CaptureStdout();
  sink.OnMessage(payload.data(), payload.size());
  const std::string out = wincompat::testing::TakeStdout();
  EXPECT_EQ(out, "Message payload [2]: 'SetAnalyticsURL' 'https://***@h/v1/events' \n");
  EXPECT_EQ(state.analyticsUrl, "https://user:secret@h/v1/events");
}

}  // namespace
