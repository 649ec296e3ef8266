// Test control over the WebView2 layer: a factory that replaces the headless browser behind
// CreateCoreWebView2EnvironmentWithOptions (a scripted fake for the fast tests).
#pragma once
#include <functional>

#include "WebView2.h"

namespace wincompat::testing {

using WebView2EnvironmentFactory =
    std::function<HRESULT(PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>;
// An empty factory restores the headless browser.
void SetWebView2EnvironmentFactory(WebView2EnvironmentFactory factory);

// The browser the layer would start ("" when none is found): the setting TEMBRIX_CHROMIUM, else
// chromium (or chromium-browser, google-chrome) on PATH.
std::string WebView2BrowserExecutable();

}  // namespace wincompat::testing
