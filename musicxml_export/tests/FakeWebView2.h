// A scripted stand-in for the WebView2 runtime, installed behind
// CreateCoreWebView2EnvironmentWithOptions. Every completion and event it gives is posted to the
// calling thread's message queue and runs only when that queue is pumped, as with the real runtime.
#pragma once
#include <windows.h>
#include <wrl/client.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WebView2.h"

namespace fake {

struct Script {
  HRESULT createResult = S_OK;  // returned by CreateCoreWebView2EnvironmentWithOptions itself
  HRESULT environmentCode = S_OK;
  bool nullEnvironment = false;
  HRESULT controllerCode = S_OK;
  bool nullController = false;
  bool nullWebView = false;
  // Answers of ExecuteScript, in order; once used up, "__TXXML_NOT_READY__" as a JSON string.
  // An empty optional means the call is never answered.
  std::deque<std::optional<std::pair<HRESULT, std::u16string>>> scriptAnswers;
  bool completeNavigation = true;  // NavigateToString is followed by NavigationCompleted
  std::u16string documentSource = u"about:blank";
};

struct Observed {
  std::u16string userDataFolder;
  std::u16string html;
  std::vector<std::u16string> scripts;
  int navigations = 0;
  int navigationHandlers = 0;
  int messageHandlers = 0;
  bool controllerClosed = false;
  bool visible = true;
  RECT bounds{};
  HWND parent = nullptr;
  std::vector<std::string> settingsCalls;
  std::vector<DWORD> callbackThreads;
  int liveObjects = 0;
};

// Installs the fake for the current test; uninstalls it when destroyed.
class Runtime {
 public:
  explicit Runtime(Script script = Script());
  ~Runtime();
  Script& script() { return script_; }
  Observed& observed() { return observed_; }
  // Sends a web message from the page (queued like every browser event).
  void PostString(const std::u16string& text, const std::u16string& source = u"") { Post(text, true, source); }
  void PostJsonObject(const std::u16string& json, const std::u16string& source = u"") { Post(json, false, source); }
  void CompleteNavigation();
  // The parts of the fake, for tests that drive them directly.
  void Queue(std::function<void()> f);
  struct View;
  View* view = nullptr;

 private:
  void Post(const std::u16string& text, bool isString, const std::u16string& source);
  Script script_;
  Observed observed_;
  HWND tasks_ = nullptr;
};

// Drains the calling thread's queue as the exporter does.
void Pump();

}  // namespace fake
