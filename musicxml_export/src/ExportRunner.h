// One export job: a hidden window, a WebView2 browser in it, the page, the trigger attempts and the
// page's messages. Everything runs on the thread that began the export.
#pragma once
#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <new>
#include <string>

#include "ExporterText.h"
#include "WebView2.h"

namespace txxml {

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(WideString page, WideString request);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Start();
  int Poll();
  std::string Diagnostics() const;
  void Fail(const std::string& message) noexcept;
  void TryStartExport();
  void Teardown();

  HRESULT OnEnvironmentCreated(HRESULT code, ICoreWebView2Environment* environment);
  HRESULT OnControllerCreated(HRESULT code, ICoreWebView2Controller* created);
  HRESULT OnNavigationCompleted(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT OnWebMessageReceived(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT OnScriptCompleted(HRESULT code, LPCWSTR scriptResult);

  // The job's state. Only the export thread touches it: the exports read it, the callbacks change it.
  WideString pagePath;
  WideString requestJson;
  WideString pageHtml;
  std::string resultJson;
  std::string progressJson;
  std::string lastEvaluateError;
  bool completed = false;
  bool exportStarted = false;
  bool exportAttemptInFlight = false;
  bool didFinishNavigation = false;
  INT32 attempts = 0;
  INT32 completions = 0;
  HWND window = nullptr;
  Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller;
  Microsoft::WRL::ComPtr<ICoreWebView2> webview;
  EventRegistrationToken navigationCompletedToken{};
  EventRegistrationToken webMessageReceivedToken{};
  WideString documentSource;  // source of the page's document, taken when its navigation completed
  bool tornDown = false;       // Teardown has run: a controller that still arrives is closed at once

 private:
  // Runs one step of the job: whatever it throws (running out of memory above all) fails the job
  // instead of escaping into the browser's callback or the host.
  template <typename Step>
  void Guarded(Step&& step) noexcept {
    try {
      step();
    } catch (const std::bad_alloc&) {
      Fail("WebView2 exporter ran out of memory.");
    } catch (...) {
      Fail("WebView2 exporter failed unexpectedly.");
    }
  }
  WideString CurrentSource() const;
  bool FromLoadedDocument(ICoreWebView2WebMessageReceivedEventArgs* args) const;
};

bool EnsureComInitialized();
bool RegisterExporterWindowClass();
WideString ExporterUserDataFolder();
void PumpMessages();
std::string FormatHresult(HRESULT code);


}  // namespace txxml
