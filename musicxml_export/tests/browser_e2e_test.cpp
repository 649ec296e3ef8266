// End to end through headless Chromium: the exporter page with the real score renderer from npm,
// driven only through the plug-in's exports, as the host drives it.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TembrixMusicXmlWebView2Exporter.h"
#include "TestSupport.h"
#include "wincompat/webview2_testing.h"

namespace fs = std::filesystem;
using testsupport::PageFolder;
using testsupport::TakeString;

namespace {

// One part with two whole-note measures, which the results below count. The title holds double
// quotes and the bytes E2 80 A8 (U+2028, a line separator) because both are awkward inside a
// script string and must come back unchanged.
const char kScore[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<score-partwise version=\"3.1\"><work><work-title>Tembrix \"Test\" \xE2\x80\xA8 Score</work-title></work>"
    "<part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list>"
    "<part id=\"P1\">"
    "<measure number=\"1\"><attributes><divisions>1</divisions><key><fifths>0</fifths></key>"
    "<time><beats>4</beats><beat-type>4</beat-type></time><clef><sign>G</sign><line>2</line></clef></attributes>"
    "<note><pitch><step>C</step><octave>4</octave></pitch><duration>4</duration><type>whole</type></note></measure>"
    "<measure number=\"2\"><note><pitch><step>G</step><octave>4</octave></pitch><duration>4</duration>"
    "<type>whole</type></note></measure>"
    "</part></score-partwise>";

// Makes a JSON string by escaping only quotes and backslashes, so a"b becomes "a\"b". That is
// enough for kScore, which has no control characters; UTF-8 bytes pass through as they are.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class BrowserExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing browser or renderer fails the test when CI is "true" and skips it elsewhere.
    // Either way SetUp returns early and the test body does not run, so the bodies can rely on the
    // copied files.
    bool ci = getenv("CI") && std::string(getenv("CI")) == "true";
    std::string missing;
    if (wincompat::testing::WebView2BrowserExecutable().empty()) missing = "chromium";
    if (!fs::exists(renderer_)) missing += (missing.empty() ? "" : " and ") + std::string("the npm package opensheetmusicdisplay (tools/install-npm-deps.sh)");
    if (!missing.empty()) {
      if (ci) FAIL() << missing << " is required in CI";
      GTEST_SKIP() << "skipped: " << missing << " is not installed";
    }
    // A user-data folder of the test's own.
    setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
    // Scripts are looked for beside the page, so the renderer, the page and its exporter script
    // all have to end up in this one folder.
    fs::copy_file(renderer_, dir_.path() / "opensheetmusicdisplay.min.js");
    fs::path pages = fs::path(TEMBRIX_SOURCE_DIR) / "musicxml_export/tests/pages";
    fs::copy_file(pages / "exporter.html", dir_.path() / "exporter.html");
    fs::copy_file(pages / "osmd-webkit-exporter.js", dir_.path() / "osmd-webkit-exporter.js");
  }

  // Polls as the host does, bounded by rounds rather than by time.
  int PollUntilDone(int handle, int rounds) {
    // State 0 means the export is still running. Any other value ends the loop, including -1 for
    // an unknown handle, so callers compare with 1. The state call also delivers the browser's
    // queued events, so without polling the export would not advance.
    int state = 0;
    for (int i = 0; i < rounds && state == 0; ++i) {
      state = TXXMLWebView2Exporter_GetExportState(handle);
      if (state == 0) usleep(10000);
    }
    return state;
  }

  fs::path renderer_ = fs::path(TEMBRIX_SOURCE_DIR) /
                       "third_party/npm/node_modules/opensheetmusicdisplay/build/opensheetmusicdisplay.min.js";
  PageFolder dir_;
};

}  // namespace

TEST_F(BrowserExport, ScoreIsLoadedAndRenderedByTheRealRenderer) {
  std::string request = "{\"musicXml\":" + Quote(kScore) + "}";
  int h = TXXMLWebView2Exporter_BeginExport((dir_.path() / "exporter.html").c_str(), request.c_str());
  // 6000 rounds of 10 ms sleeps allow at least a minute for browser start-up and rendering. The
  // diagnostics are copied only if the assertion fails.
  ASSERT_EQ(PollUntilDone(h, 6000), 1) << TakeString(TXXMLWebView2Exporter_CopyExportDiagnostics(h));
  std::string result = TakeString(TXXMLWebView2Exporter_CopyExportResult(h));
  rapidjson::Document doc;
  doc.Parse(result.c_str());
  ASSERT_FALSE(doc.HasParseError()) << result;
  ASSERT_STREQ(doc["status"].GetString(), "success") << result;
  EXPECT_STREQ(doc["platform"].GetString(), "windows");
  // Equality here shows that the quotes and the line separator survived the request, the trigger
  // script, the page and the result JSON.
  EXPECT_EQ(std::string(doc["title"].GetString()), "Tembrix \"Test\" \xE2\x80\xA8 Score");
  EXPECT_EQ(doc["measures"].GetInt(), 2);
  EXPECT_EQ(doc["parts"].GetInt(), 1);
  EXPECT_TRUE(doc["rendered"].GetBool());
  // The G occurs only in the second measure, so finding it shows that the returned score was not
  // cut short.
  EXPECT_NE(std::string(doc["musicXml"].GetString()).find("<step>G</step>"), std::string::npos);
  // The last progress message stays readable after completion and is kept apart from the final
  // result.
  std::string progress = TakeString(TXXMLWebView2Exporter_CopyExportProgress(h));
  EXPECT_EQ(progress, "{\"status\":\"progress\",\"stage\":\"rendering\"}");
  // The page's messages may overtake the completion of the script that started it, so the start
  // may still be in flight here.
  std::string diagnostics = TakeString(TXXMLWebView2Exporter_CopyExportDiagnostics(h));
  EXPECT_NE(diagnostics.find("didFinishNavigation=true"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("exportStarted=false exportAttemptInFlight=false"), std::string::npos) << diagnostics;
  TXXMLWebView2Exporter_ReleaseExport(h);
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), -1);
}

// A score the page cannot load still completes the export with state 1; only the status inside the
// result tells failure from success.
TEST_F(BrowserExport, FailingLoadIsThePagesErrorResult) {
  int h = TXXMLWebView2Exporter_BeginExport((dir_.path() / "exporter.html").c_str(), "{\"musicXml\":\"not a score\"}");
  ASSERT_EQ(PollUntilDone(h, 6000), 1) << TakeString(TXXMLWebView2Exporter_CopyExportDiagnostics(h));
  std::string result = TakeString(TXXMLWebView2Exporter_CopyExportResult(h));
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // renderer's own wording open.
  EXPECT_EQ(result.rfind("{\"status\":\"error\",\"message\":\"", 0), 0u) << result;
  TXXMLWebView2Exporter_ReleaseExport(h);
}

TEST_F(BrowserExport, PageWithoutTheEntryKeepsRetrying) {
  // The page still loads but never defines the entry function. The script must be replaced before
  // the export begins.
  std::ofstream(dir_.path() / "osmd-webkit-exporter.js", std::ios::trunc) << "window.somethingElse = 1;";
  int h = TXXMLWebView2Exporter_BeginExport((dir_.path() / "exporter.html").c_str(), "{}");
  std::string diagnostics;
  for (int i = 0; i < 6000; ++i) {
    // A missing entry is not a failure, so the state has to stay 0 on every round.
    ASSERT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
    diagnostics = TakeString(TXXMLWebView2Exporter_CopyExportDiagnostics(h));
    // Three answered attempts are awaited after navigation so that the last error comes from a
    // loaded page and not from the first, early attempt. If this never happens, the loop runs out
    // and the checks below print the last diagnostics.
    if (diagnostics.find("didFinishNavigation=true") != std::string::npos &&
        diagnostics.find("completions=3") != std::string::npos)
      break;
    usleep(10000);
  }
  EXPECT_NE(diagnostics.find("didFinishNavigation=true exportStarted=false"), std::string::npos) << diagnostics;
  // The first attempt may race the navigation; the later ones find the page without its entry.
  EXPECT_NE(diagnostics.find("lastEvaluateError=entrypoint not ready, value=\"__TXXML_NOT_READY__\""),
            std::string::npos)
      << diagnostics;
  TXXMLWebView2Exporter_ReleaseExport(h);
}
