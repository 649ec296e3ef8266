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

// Every export answers a failure inside it (running out of memory above all) with its own failure
// value: nothing it throws reaches the host.

OVRIX_PLUGIN_EXPORT int TXXMLWebView2Exporter_BeginExport(const char* pagePath, const char* requestJson) {
  INT32 handle = nextHandle.fetch_add(1);
  std::shared_ptr<Runner> runner;
  try {
    runner = std::make_shared<Runner>(txxml::Utf8ToWide(pagePath), txxml::Utf8ToWide(requestJson ? requestJson : "{}"));
    {
      std::lock_guard<std::mutex> lock(runnersMutex);
      runners[handle] = runner;
    }
  } catch (...) {
    return handle;  // no Runner: the handle reads as unknown
  }
  runner->Start();  // fails the job itself on any error
  return handle;
}

OVRIX_PLUGIN_EXPORT int TXXMLWebView2Exporter_GetExportState(int handle) {
  try {
    auto runner = FindRunner(handle);
    return runner ? runner->Poll() : -1;
  } catch (...) {
    return -1;
  }
}

OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportDiagnostics(int handle) {
  try {
    auto runner = FindRunner(handle);
    return txxml::CopyToCString(runner ? runner->Diagnostics() : "runner=null");
  } catch (...) {
    return nullptr;
  }
}

OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportProgress(int handle) {
  try {
    auto runner = FindRunner(handle);
    return txxml::CopyToCString(runner ? runner->progressJson : std::string());
  } catch (...) {
    return nullptr;
  }
}

OVRIX_PLUGIN_EXPORT char* TXXMLWebView2Exporter_CopyExportResult(int handle) {
  try {
    auto runner = FindRunner(handle);
    if (runner && runner->completed && !runner->resultJson.empty()) return txxml::CopyToCString(runner->resultJson);
    const char* message = !runner              ? "WebView2 exporter handle does not exist."
                          : runner->completed ? "WebView2 MusicXML export completed without a result."
                                              : "WebView2 exporter has not completed yet.";
    return txxml::CopyToCString(txxml::MakeErrorJson(message));
  } catch (...) {
    return nullptr;
  }
}

OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_ReleaseExport(int handle) {
  try {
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
  } catch (...) {
  }
}

OVRIX_PLUGIN_EXPORT void TXXMLWebView2Exporter_FreeString(const char* text) {
  if (text) free(const_cast<char*>(text));
}
