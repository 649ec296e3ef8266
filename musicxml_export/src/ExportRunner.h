// One export job: a hidden window, a WebView2 browser in it, the page, the trigger attempts and the
// page's messages. Everything runs on the thread that began the export.
#pragma once
#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <string>

#include "ExporterText.h"
#include "WebView2.h"

namespace txxml {

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(WideString pagePath, WideString requestJson);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Start();
  int Poll();
  std::string Diagnostics() const;
  void Fail(const std::string& message);
  void TryStartExport();
  void Teardown();

  HRESULT OnEnvironmentCreated(HRESULT code, ICoreWebView2Environment* environment);
  HRESULT OnControllerCreated(HRESULT code, ICoreWebView2Controller* controller);
  HRESULT OnNavigationCompleted(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT OnWebMessageReceived(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT OnScriptCompleted(HRESULT code, LPCWSTR resultJson);

  bool completed() const { return completed_; }
  const std::string& resultJson() const { return resultJson_; }
  const std::string& progressJson() const { return progressJson_; }
  HWND window() const { return window_; }

 private:
  WideString CurrentSource() const;
  bool FromLoadedDocument(ICoreWebView2WebMessageReceivedEventArgs* args) const;

  WideString pagePath_;
  WideString requestJson_;
  WideString pageHtml_;
  std::string resultJson_;
  std::string progressJson_;
  std::string lastEvaluateError_;
  bool completed_ = false;
  bool exportStarted_ = false;
  bool exportAttemptInFlight_ = false;
  bool didFinishNavigation_ = false;
  INT32 attempts_ = 0;
  INT32 completions_ = 0;
  HWND window_ = nullptr;
  Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller_;
  Microsoft::WRL::ComPtr<ICoreWebView2> webview_;
  EventRegistrationToken navigationCompletedToken_{};
  EventRegistrationToken webMessageReceivedToken_{};
  WideString documentSource_;  // source of the page's document, taken when its navigation completed
};

bool EnsureComInitialized();
bool RegisterExporterWindowClass();
WideString ExporterUserDataFolder();
void PumpMessages();
std::string FormatHresult(HRESULT code);


}  // namespace txxml
