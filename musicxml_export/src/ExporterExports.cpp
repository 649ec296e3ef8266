// Exports of the MusicXML export plug-in and the table from export handles to their runners.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "ExportRunner.h"
#include "ExporterText.h"
#include "TembrixMusicXmlWebView2Exporter.h"

using txxml::Runner;

namespace {

std::atomic<INT32> nextHandle{1};
std::map<INT32, std::shared_ptr<Runner>> runners;
std::mutex runnersMutex;

std::shared_ptr<Runner> FindRunner(INT32 handle) {
  std::lock_guard<std::mutex> lock(runnersMutex);
  auto it = runners.find(handle);
  return it == runners.end() ? std::shared_ptr<Runner>() : it->second;
}

}  // namespace

OVRIX_PLUGIN_EXPORT int TXXMLWebView2Exporter_BeginExport(const char* pagePath, const char* requestJson) {
  INT32 handle = nextHandle.fetch_add(1);
  auto runner = std::make_shared<Runner>(txxml::Utf8ToWide(pagePath), txxml::Utf8ToWide(requestJson ? requestJson : "{}"));
  {
    std::lock_guard<std::mutex> lock(runnersMutex);
    runners[handle] = runner;
  }
  runner->Start();
  return handle;
}

OVRIX_PLUGIN_EXPORT int TXXMLWebView2Exporter_GetExportState(int handle) {
  auto runner = FindRunner(handle);
  return runner ? runner->Poll() : -1;
}

OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportDiagnostics(int handle) {
  auto runner = FindRunner(handle);
  return txxml::CopyToCString(runner ? runner->Diagnostics() : "runner=null");
}

OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportProgress(int handle) {
  auto runner = FindRunner(handle);
  return txxml::CopyToCString(runner ? runner->progressJson : std::string());
}

OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportResult(int handle) {
  auto runner = FindRunner(handle);
  std::string text;
  if (!runner)
    text = txxml::MakeErrorJson("WebView2 exporter handle does not exist.");
  else if (runner->completed && !runner->resultJson.empty())
    text = runner->resultJson;
  else if (runner->completed)
    text = txxml::MakeErrorJson("WebView2 MusicXML export completed without a result.");
  else
    text = txxml::MakeErrorJson("WebView2 exporter has not completed yet.");
  return txxml::CopyToCString(text);
}

OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_ReleaseExport(int handle) {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard<std::mutex> lock(runnersMutex);
    auto it = runners.find(handle);
    if (it == runners.end()) return;
    runner = std::move(it->second);
    runners.erase(it);
  }
  // Teardown unregisters the browser's handlers, which hold the other references to the runner.
  runner->Teardown();
}

OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_FreeString(const char* text) {
  if (text) free(const_cast<char*>(text));
}
