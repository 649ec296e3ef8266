/*
 * Carries one export job through a chain of browser callbacks. Start builds the page and requests
 * an environment; that leads to a controller, a web view, a navigation and trigger scripts, until
 * a message from the page supplies the result. Callbacks run as the thread's messages are
 * dispatched, so Poll has to be called repeatedly: it pumps messages and retries the trigger. A
 * failure passed to Fail also completes the job, with an error as its result. The callbacks hold a
 * shared_ptr to the runner, and Teardown drops the registered ones.
 */
#include "ExportRunner.h"

#include <wrl/event.h>

#include <cstdio>
#include <cstring>

#include "ExporterPage.h"

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

namespace txxml {

namespace {

// Each flag is set once its setup has succeeded and is not cleared again; after a failure it stays
// false, so the next job tries again.
bool comInitialized = false;
bool windowClassRegistered = false;
const WCHAR kWindowClass[] = TEXT("TembrixMusicXmlWebView2ExporterWindow");
const WCHAR kWindowTitle[] = TEXT("Tembrix MusicXML WebView2 Exporter");
const WCHAR kUserDataName[] = TEXT("TembrixMusicXmlWebView2Exporter");
const int kWidth = 2400;
const int kHeight = 900;

const char* Flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string FormatHresult(HRESULT code) {
  char buf[16];
  // The cast through uint32_t keeps a negative HRESULT at eight digits where long is 64 bits wide:
  // E_INVALIDARG gives 0x80070057, 11 bytes with the terminator.
  snprintf(buf, sizeof buf, "0x%08lx", (unsigned long)(uint32_t)code);
  return buf;
}

bool EnsureComInitialized() {
  if (comInitialized) return true;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE means COM is already running on this thread in another threading model; the
  // job goes on with that one.
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return false;
  comInitialized = true;
  return true;
}

bool RegisterExporterWindowClass() {
  if (windowClassRegistered) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // DefWindowProcW itself rather than a procedure of this module: the class is registered under the
  // host's module and outlives an unload of the plug-in, so a later load that finds it registered
  // must not inherit a stale pointer into the unloaded module.
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  // GetLastError is read only when registration returned 0. A class that already exists counts as
  // success, as after a reload of the plug-in, when the flag starts false again.
  windowClassRegistered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  return windowClassRegistered;
}

WideString ExporterUserDataFolder() {
  WCHAR buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(TEXT("LOCALAPPDATA"), buffer, MAX_PATH);
  // On success n is the length without the terminator; for a buffer that is too small it is the
  // size needed, so n >= MAX_PATH means the buffer holds no usable path.
  if (n > 0 && n < MAX_PATH) return WideString(buffer, n) + TEXT("\\") + kUserDataName;
  n = GetTempPathW(MAX_PATH, buffer);
  // GetTempPathW ends its path with a backslash, so no separator is added here.
  if (n > 0 && n < MAX_PATH) return WideString(buffer, n) + kUserDataName;
  return kUserDataName;
}

void PumpMessages() {
  MSG msg;
  // The null window handle takes messages for every window of this thread, which includes those
  // that deliver the browser's callbacks. PeekMessageW does not wait, so an empty queue returns at
  // once.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The quit request belongs to the host's own loop: hand it back and stop here.
      PostQuitMessage((int)msg.wParam);
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

Runner::Runner(WideString page, WideString request) : pagePath(std::move(page)), requestJson(std::move(request)) {}

Runner::~Runner() { Teardown(); }

// Must run after construction: shared_from_this throws unless a shared_ptr already owns the
// runner.
void Runner::Start() {
  Guarded([&] {
    if (!EnsureComInitialized()) return Fail("Could not initialize COM for WebView2 exporter.");
    if (!RegisterExporterWindowClass()) return Fail("Could not register WebView2 exporter window class.");
    std::string error;
    pageHtml = BuildExporterPage(pagePath, &error);
    // The page can be empty without an error text, for example when its file exists but has no
    // content; the fallback message covers that.
    if (pageHtml.empty()) return Fail(error.empty() ? "Could not read WebView2 exporter page." : error);
    window = CreateWindowExW(0, kWindowClass, kWindowTitle, 0, 0, 0, kWidth, kHeight, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (!window) return Fail("Could not create WebView2 exporter window.");
    auto self = shared_from_this();
    // The return value covers only the request. The environment itself, or the reason there is
    // none, arrives later in OnEnvironmentCreated.
    HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, ExporterUserDataFolder().c_str(), nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [self](HRESULT code, ICoreWebView2Environment* environment) {
              return self->OnEnvironmentCreated(code, environment);
            })
            .Get());
    if (FAILED(hr)) Fail("Could not begin WebView2 environment creation. HRESULT=" + FormatHresult(hr));
  });
}

HRESULT Runner::OnEnvironmentCreated(HRESULT code, ICoreWebView2Environment* environment) {
  Guarded([&] {
    if (SUCCEEDED(code) && environment) {
      auto self = shared_from_this();
      environment->CreateCoreWebView2Controller(
          window, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                       [self](HRESULT hr, ICoreWebView2Controller* created) {
                         return self->OnControllerCreated(hr, created);
                       })
                       .Get());
    } else {
      Fail("Could not create WebView2 environment. HRESULT=" + FormatHresult(code));
    }
  });
  return S_OK;
}

HRESULT Runner::OnControllerCreated(HRESULT code, ICoreWebView2Controller* created) {
  Guarded([&] {
    if (FAILED(code) || !created) {
      Fail("Could not create WebView2 controller. HRESULT=" + FormatHresult(code));
      return;
    }
    if (tornDown) {
      // The job was released while the controller was on its way: nothing would ever close it.
      created->Close();
      return;
    }
    controller = created;
    controller->put_IsVisible(FALSE);
    controller->put_Bounds(RECT{0, 0, kWidth, kHeight});
    controller->get_CoreWebView2(webview.ReleaseAndGetAddressOf());
    // The pointer decides, not the HRESULT: ReleaseAndGetAddressOf cleared it first, so a call
    // that stores nothing leaves it null.
    if (!webview) {
      Fail("WebView2 controller did not return a WebView.");
      return;
    }
    ComPtr<ICoreWebView2Settings> settings;
    // WebView2 applies changed settings from the next navigation on, so they are set before
    // NavigateToString. Scripts stay enabled because the export entry is a script of the page.
    if (SUCCEEDED(webview->get_Settings(&settings)) && settings) {
      settings->put_IsScriptEnabled(TRUE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
    }
    auto self = shared_from_this();
    // Both handlers are registered before the navigation begins, so neither its completion nor an
    // early message is missed. Each holds the runner while the runner holds the view; Teardown
    // breaks that cycle with the tokens.
    webview->add_NavigationCompleted(
        Callback<ICoreWebView2NavigationCompletedEventHandler>(
            [self](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
              return self->OnNavigationCompleted(sender, args);
            })
            .Get(),
        &navigationCompletedToken);
    webview->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [self](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
              return self->OnWebMessageReceived(sender, args);
            })
            .Get(),
        &webMessageReceivedToken);
    webview->NavigateToString(pageHtml.c_str());
    TryStartExport();
  });
  return S_OK;
}

HRESULT Runner::OnNavigationCompleted(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
  Guarded([&] {
    // Only the first completion sets the source. A later navigation leaves it as it was, so
    // messages from another document do not match it.
    if (!didFinishNavigation) documentSource = CurrentSource();
    didFinishNavigation = true;
    TryStartExport();
  });
  return S_OK;
}

void Runner::TryStartExport() {
  // One script at a time, and none once the export has started, so the page is not asked to export
  // twice. The webview test covers polls made before the controller has arrived.
  if (completed || exportStarted || exportAttemptInFlight || !webview) return;
  exportAttemptInFlight = true;
  ++attempts;
  auto self = shared_from_this();
  webview->ExecuteScript(ExportTriggerScript(requestJson).c_str(),
                          Callback<ICoreWebView2ExecuteScriptCompletedHandler>(
                              [self](HRESULT code, LPCWSTR result) { return self->OnScriptCompleted(code, result); })
                              .Get());
}

HRESULT Runner::OnScriptCompleted(HRESULT code, LPCWSTR scriptResult) {
  Guarded([&] {
    ++completions;
    exportAttemptInFlight = false;
    if (FAILED(code)) {
      // A failed script does not fail the job: the in-flight flag is already cleared, so the next
      // Poll tries again.
      lastEvaluateError = "ExecuteScript failed. HRESULT=" + FormatHresult(code);
      return;
    }
    WideString result = scriptResult ? WideString(scriptResult) : WideString();
    // The result arrives as JSON, with the sentinel in quotes, hence a search rather than a
    // comparison. "__TXXML_NOT_READY__" goes to the else branch and leaves the trigger free to run
    // again.
    if (result.find(TEXT("__TXXML_STARTED__")) != WideString::npos) {
      lastEvaluateError.clear();
      exportStarted = true;
    } else {
      lastEvaluateError = "entrypoint not ready, value=" + WideToUtf8(result);
    }
  });
  return S_OK;
}

HRESULT Runner::OnWebMessageReceived(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
  Guarded([&] {
    // Only the document this job loaded speaks for the export: a message from a document the page
    // navigated to, or from any other source, is not heard.
    if (!FromLoadedDocument(args)) return;

    LPWSTR text = nullptr;
    if (SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
      std::string message = WideToUtf8(WideString(text));
      CoTaskMemFree(text);
      // Progress replaces the previous progress and leaves the job open; any other string is taken
      // as the final result.
      if (IsProgressMessage(message)) {
        progressJson = message;
        return;
      }
      resultJson = message;
    } else {
      if (text) CoTaskMemFree(text);
      resultJson = MakeErrorJson("WebView2 exporter returned a non-string message.");
    }
    completed = true;
  });
  return S_OK;
}

WideString Runner::CurrentSource() const {
  LPWSTR uri = nullptr;
  WideString out;
  if (webview && SUCCEEDED(webview->get_Source(&uri)) && uri) out = uri;
  if (uri) CoTaskMemFree(uri);
  return out;
}

bool Runner::FromLoadedDocument(ICoreWebView2WebMessageReceivedEventArgs* args) const {
  LPWSTR uri = nullptr;
  WideString source;
  if (SUCCEEDED(args->get_Source(&uri)) && uri) source = uri;
  if (uri) CoTaskMemFree(uri);
  // Without this test an empty source would equal a documentSource that could not be read.
  if (source.empty()) return false;
  // Until the page's navigation has completed, the document on show is the one being loaded.
  return source == (didFinishNavigation ? documentSource : CurrentSource());
}

int Runner::Poll() {
  Guarded([&] {
    // Pumping comes first so that the flags tested below include what the waiting callbacks
    // changed. A return of 1 means finished, whether by success or failure.
    PumpMessages();
    if (!completed && !exportStarted) TryStartExport();
  });
  return completed ? 1 : 0;
}

void Runner::Fail(const std::string& message) noexcept {
  // Without room even for the error text the job still completes; the result export then says
  // that it completed without a result.
  try {
    resultJson = MakeErrorJson(message);
  } catch (...) {
    resultJson.clear();
  }
  completed = true;
}

std::string Runner::Diagnostics() const {
  return std::string("didFinishNavigation=") + Flag(didFinishNavigation) + " exportStarted=" + Flag(exportStarted) +
         " exportAttemptInFlight=" + Flag(exportAttemptInFlight) + " attempts=" + std::to_string(attempts) +
         " completions=" + std::to_string(completions) +
         " progressJsonChars=" + std::to_string(progressJson.size()) + " lastEvaluateError=" + lastEvaluateError;
}

// May run twice, on release and again from the destructor, so each block clears what it let go.
// Handlers go first, then the controller closes while its parent window still exists. Removing the
// handlers drops their references, so the caller must hold one of its own during the call.
void Runner::Teardown() {
  tornDown = true;
  if (webview) {
    webview->remove_NavigationCompleted(navigationCompletedToken);
    webview->remove_WebMessageReceived(webMessageReceivedToken);
    webview.Reset();
  }
  if (controller) {
    controller->Close();
    controller.Reset();
  }
  if (window) {
    DestroyWindow(window);
    window = nullptr;
  }
}

}  // namespace txxml
