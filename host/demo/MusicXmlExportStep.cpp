// One MusicXML export through TembrixMusicXmlWebView2Exporter's exports: the test exporter page
// with the real score renderer from npm, in headless Chromium, polled as the player polls it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DemoSteps.h"
#include "host/PluginHost.h"
#include "wincompat/webview2_testing.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// Sends a fixed one-measure score through the exporter's C exports and judges the JSON that comes
// back. RunMusicXmlExport skips when the browser or the renderer is absent and fails when the
// library lacks an export. It then gathers the page and its scripts in one temporary folder,
// begins an export, polls until the state leaves 0, copies the result and gives back the text and
// the handle. The title Demo in this request is what the last check looks for in the result.
const char kScoreRequest[] =
    "{\"musicXml\":\"<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?>"
    "<score-partwise version=\\\"3.1\\\"><work><work-title>Demo</work-title></work>"
    "<part-list><score-part id=\\\"P1\\\"><part-name>Piano</part-name></score-part></part-list>"
    "<part id=\\\"P1\\\"><measure number=\\\"1\\\"><attributes><divisions>1</divisions>"
    "<time><beats>4</beats><beat-type>4</beat-type></time><clef><sign>G</sign><line>2</line></clef></attributes>"
    "<note><pitch><step>C</step><octave>4</octave></pitch><duration>4</duration><type>whole</type></note>"
    "</measure></part></score-partwise>\"}";

using BeginFn = int (*)(const char* pagePath, const char* requestJson);
using StateFn = int (*)(int handle);
using CopyFn = char* (*)(int handle);
using ReleaseFn = void (*)(int handle);
using FreeFn = void (*)(const char* text);

}  // namespace

Outcome RunMusicXmlExport() {
  const fs::path source = TEMBRIX_SOURCE_DIR;
  const fs::path renderer =
      source / "third_party/npm/node_modules/opensheetmusicdisplay/build/opensheetmusicdisplay.min.js";
  const fs::path pages = source / "musicxml_export/tests/pages";
  if (wincompat::testing::WebView2BrowserExecutable().empty()) return Skip("chromium is not installed");
  if (!fs::exists(renderer)) return Skip("the npm renderer package is not installed (tools/install-npm-deps.sh)");

  host::PluginHost plugin(host::DeliverablePath("TembrixMusicXmlWebView2Exporter"));
  auto begin = plugin.Function<BeginFn>("TXXMLWebView2Exporter_BeginExport");
  auto state = plugin.Function<StateFn>("TXXMLWebView2Exporter_GetExportState");
  auto result = plugin.Function<CopyFn>("TXXMLWebView2Exporter_CopyExportResult");
  auto release = plugin.Function<ReleaseFn>("TXXMLWebView2Exporter_ReleaseExport");
  auto freeString = plugin.Function<FreeFn>("TXXMLWebView2Exporter_FreeString");
  if (!begin || !state || !result || !release || !freeString) {
    printf("    TembrixMusicXmlWebView2Exporter lacks one of its exports\n");
    return Outcome::Failed;
  }
  TempFolder folder;
  if (!folder.Made()) return Skip("cannot make a temporary folder");
  // The page beside its scripts, and a browser profile of the demo's own.
  std::error_code error;
  const fs::path dir = folder.Path();
  fs::copy_file(renderer, dir / "opensheetmusicdisplay.min.js", error);
  // A successful copy_file clears the error code, so the guard keeps a later copy from hiding an
  // earlier failure.
  for (const char* name : {"exporter.html", "osmd-webkit-exporter.js"})
    if (!error) fs::copy_file(pages / name, dir / name, error);
  if (error) return Skip("cannot copy the exporter page");
  // Must be set before the export begins, since that is when the browser is started.
  setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);

  int handle = begin((dir / "exporter.html").c_str(), kScoreRequest);
  int s = 0;
  // State 0 means still running. 3000 rounds of 10 ms give about 30 seconds; after that s is still
  // 0 and the check for 1 fails.
  for (int round = 0; round < 3000 && s == 0; ++round) {
    s = state(handle);
    if (s == 0) usleep(10000);
  }
  char* text = result(handle);
  // Copied into our own string before the library's text is freed; a null result becomes an empty
  // string, which fails the check.
  std::string json = text ? text : "";
  freeString(text);
  release(handle);
  // Cuts at the first comma followed by a quote, leaving just the opening status field for the
  // printout.
  std::string head = json.substr(0, json.find(",\""));
  printf("    TXXMLWebView2Exporter_BeginExport(one-measure score) -> handle %d; state %d; result %zu chars "
         "(%s...)\n",
         handle, s, json.size(), head.c_str());
  bool right = s == 1 && json.rfind("{\"status\":\"success\"", 0) == 0 && json.find("\"title\":\"Demo\"") != std::string::npos;
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
