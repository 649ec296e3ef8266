// The seven exports and the handle table, over the scripted browser.
#include <gtest/gtest.h>

#include <memory>

#include "ExporterPage.h"
#include "FakeWebView2.h"
#include "TembrixMusicXmlWebView2Exporter.h"
#include "TestSupport.h"
#include "host/PluginHost.h"

using testsupport::PageFolder;
using testsupport::TakeString;

// Looks the names up in the built library itself, so a function that is compiled but not exported
// is caught. Additional exported names do not fail the test.
TEST(Exports, AllSevenAreExportedByName) {
  auto names = host::ExportedNames(std::string(TEMBRIX_BINARY_DIR) + "/bin/TembrixMusicXmlWebView2Exporter.so");
  for (const char* n : {"TXXMLWebView2Exporter_BeginExport", "TXXMLWebView2Exporter_GetExportState",
                        "TXXMLWebView2Exporter_CopyExportDiagnostics", "TXXMLWebView2Exporter_CopyExportProgress",
                        "TXXMLWebView2Exporter_CopyExportResult", "TXXMLWebView2Exporter_ReleaseExport",
                        "TXXMLWebView2Exporter_FreeString"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// Expects the exact handles 1 and 2, so no export may have been begun earlier in the same process.
// No fake browser is installed, because a missing page ends the export before one is needed.
TEST(Exports, HandlesCountUpEvenWhenTheStartFails) {
  PageFolder dir;
  std::string missing = (dir.path() / "absent.html").string();
  int first = TXXMLWebView2Exporter_BeginExport(missing.c_str(), nullptr);
  int second = TXXMLWebView2Exporter_BeginExport(nullptr, "{}");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // A failed start still yields a valid handle that is already complete, with the reason as its
  // result.
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(first), 1);
  EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportResult(first)),
            "{\"status\":\"error\",\"message\":\"Could not open file: " + missing + "\"}");
  EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportProgress(first)), "");
  TXXMLWebView2Exporter_ReleaseExport(first);
  TXXMLWebView2Exporter_ReleaseExport(second);
}

TEST(Exports, UnknownAndReleasedHandles) {
  fake::Runtime browser;
  PageFolder dir;
  std::string page = dir.WriteStandardPage();
  int h = TXXMLWebView2Exporter_BeginExport(page.c_str(), "{}");
  // The default script answers every attempt with the not-ready text, so this export stays at 0
  // until it is released.
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportResult(h)),
            "{\"status\":\"error\",\"message\":\"WebView2 exporter has not completed yet.\"}");
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0) << "asking for the result changes nothing";
  TXXMLWebView2Exporter_ReleaseExport(h);
  // A released handle, zero, a negative number and a number never handed out must all behave
  // alike.
  for (int handle : {h, 0, -5, 999}) {
    EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(handle), -1);
    EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportDiagnostics(handle)), "runner=null");
    EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportProgress(handle)), "");
    EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportResult(handle)),
              "{\"status\":\"error\",\"message\":\"WebView2 exporter handle does not exist.\"}");
  }
  TXXMLWebView2Exporter_ReleaseExport(h);  // a second release does nothing
  TXXMLWebView2Exporter_FreeString(nullptr);
}

TEST(Exports, RequestReachesThePageAsGiven) {
  struct Case {
    const char* request;
    // The request as it must appear in the script, as a quoted string literal. A null request
    // turns into {}, while an empty one stays empty; {"a":1} arrives as "{\"a\":1}".
    std::u16string quoted;
  } cases[] = {{nullptr, u"\"{}\""}, {"", u"\"\""}, {"{\"a\":1}", u"\"{\\\"a\\\":1}\""}};
  PageFolder dir;
  std::string page = dir.WriteStandardPage();
  for (const Case& c : cases) {
    // A new runtime for each case starts with an empty script list, so scripts[0] belongs to this
    // request.
    fake::Runtime browser;
    int h = TXXMLWebView2Exporter_BeginExport(page.c_str(), c.request);
    // One poll runs the queued start-up far enough for the first script to be sent.
    TXXMLWebView2Exporter_GetExportState(h);
    ASSERT_FALSE(browser.observed().scripts.empty());
    EXPECT_NE(browser.observed().scripts[0].find(u"exportMusicXmlFromNative(" + c.quoted + u")"), std::u16string::npos)
        << (c.request ? c.request : "null");
    TXXMLWebView2Exporter_ReleaseExport(h);
  }
}

TEST(Exports, CompletedWithoutAResult) {
  fake::Runtime browser;
  PageFolder dir;
  int h = TXXMLWebView2Exporter_BeginExport(dir.WriteStandardPage().c_str(), "{}");
  // Start-up has to run first, so that the web view exists and listens before the page posts
  // anything.
  TXXMLWebView2Exporter_GetExportState(h);
  browser.PostString(u"");  // an empty final message completes the job with no text
  // PostString only queues the message; this poll delivers it and completes the export.
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 1);
  EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportResult(h)),
            "{\"status\":\"error\",\"message\":\"WebView2 MusicXML export completed without a result.\"}");
  TXXMLWebView2Exporter_ReleaseExport(h);
  // Runs whatever is still queued after the release while the fake is still installed; it is
  // uninstalled at the end of the scope.
  fake::Pump();
}
