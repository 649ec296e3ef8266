// The WebView2 layer over headless Chromium: environment, controller, NavigateToString and its
// completion, ExecuteScript values, web messages (string and JSON) with their source, scripts run
// on document creation, and delivery only through the creating thread's message queue.
#include <gtest/gtest.h>
#include <wrl/event.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "WebView2.h"
#include "wincompat/testing.h"
#include "wincompat/webview2_testing.h"

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

namespace {

// The tests run a real browser behind the WebView2 interfaces and check what reaches the host. The
// fixture's SetUp creates a window, a temporary user-data folder, an environment, a controller and
// a view, in that order, and TearDown releases them in reverse. Completions and events arrive as
// window messages, so whoever waits for one must keep dispatching on the creating thread, which
// PumpUntil does. Load and Evaluate build on it to turn asynchronous calls into plain ones. The
// last tests start this same binary as a child process to see what remains of a profile once its
// host has ended.
std::string U8(LPCWSTR s) {
  std::string out;
  for (; s && *s; ++s) out += (char)*s;  // the texts compared here are ASCII
  return out;
}

LRESULT CALLBACK Plain(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// Pumps the thread's queue until `done` holds; bounded by a number of rounds, not by time.
bool PumpUntil(const std::function<bool()>& done) {
  // With nothing arriving this gives up after 6000 sleeps of 5 ms, at least 30 seconds. A round
  // that dispatches the awaited message skips its sleep.
  for (int round = 0; round < 6000 && !done(); ++round) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    if (!done()) usleep(5000);
  }
  return done();
}

// The event handlers registered in SetUp capture this and write to messages_, units_ and
// navigations_. They run only while the thread dispatches messages, so these fields need no lock.
class ChromiumWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (wincompat::testing::WebView2BrowserExecutable().empty()) {
      // Without a browser the tests are skipped on a developer's machine but fail in CI, where a
      // skip would hide that nothing was tested.
      if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "chromium is required in CI";
      GTEST_SKIP() << "chromium is not installed (set TEMBRIX_CHROMIUM or put chromium on PATH)";
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Plain;
    wc.lpszClassName = u"WebView2TestHost";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, u"WebView2TestHost", u"", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
    // literal.
    std::string dir = ::testing::TempDir() + "wv2-XXXXXX";
    folder_ = mkdtemp(dir.data());
    // Widens byte by byte, which is right only for an ASCII path.
    std::u16string wide(folder_.begin(), folder_.end());
    // E_PENDING stands for "handler not called yet"; the pump below waits for any other value, so
    // a failure code ends the wait too and is then reported by the ASSERT.
    HRESULT created = E_PENDING;
    // True only while the create call is on the stack, so a handler invoked directly from inside
    // it is caught.
    bool insideCall = true;
    HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, (LPCWSTR)wide.c_str(), nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [&](HRESULT code, ICoreWebView2Environment* env) {
              EXPECT_FALSE(insideCall) << "completions arrive through the message queue";
              created = code;
              // Assigning to the ComPtr takes a reference, which keeps the environment alive after
              // the handler returns.
              env_ = env;
              return S_OK;
            })
            .Get());
    insideCall = false;
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(PumpUntil([&] { return created != E_PENDING; }));
    ASSERT_EQ(created, S_OK);
    HRESULT made = E_PENDING;
    ASSERT_EQ(env_->CreateCoreWebView2Controller(
                  window_, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                               [&](HRESULT code, ICoreWebView2Controller* c) {
                                 made = code;
                                 controller_ = c;
                                 return S_OK;
                               })
                               .Get()),
              S_OK);
    ASSERT_TRUE(PumpUntil([&] { return made != E_PENDING; }));
    ASSERT_EQ(made, S_OK);
    ASSERT_EQ(controller_->get_CoreWebView2(&view_), S_OK);
    view_->add_WebMessageReceived(Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                                      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                        // Each message is kept as one line of source, JSON and
                                        // kind, for example: about:blank "hello" string:hello. The
                                        // strings belong to the caller and are freed below;
                                        // CoTaskMemFree accepts null.
                                        LPWSTR json = nullptr, text = nullptr, source = nullptr;
                                        args->get_WebMessageAsJson(&json);
                                        args->get_Source(&source);
                                        // This call fails for a message that is not a string, and
                                        // that failure is what tells the two kinds apart.
                                        HRESULT asString = args->TryGetWebMessageAsString(&text);
                                        // Kept as raw units as well, because U8 cuts each unit
                                        // down to one char and would lose anything beyond ASCII.
                                        if (SUCCEEDED(asString) && text) units_.push_back((const char16_t*)text);
                                        messages_.push_back(U8(source) + " " + U8(json) + " " +
                                                            (SUCCEEDED(asString) ? "string:" + U8(text) : "not-a-string"));
                                        CoTaskMemFree(json);
                                        CoTaskMemFree(text);
                                        CoTaskMemFree(source);
                                        return S_OK;
                                      })
                                      .Get(),
                                  &messageToken_);
    view_->add_NavigationCompleted(Callback<ICoreWebView2NavigationCompletedEventHandler>(
                                       [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                                         BOOL ok = FALSE;
                                         args->get_IsSuccess(&ok);
                                         // One counter carries both outcomes: a success adds 1 and
                                         // a failure adds 100. Load sees that it changed and then
                                         // asks for exactly one more than before.
                                         navigations_ += ok ? 1 : 100;
                                         return S_OK;
                                       })
                                       .Get(),
                                   &navigationToken_);
  }
  // GoogleTest calls this even when SetUp was skipped or stopped halfway, and one test releases
  // the objects itself, so each step first checks that there is something to undo.
  void TearDown() override {
    if (view_) {
      view_->remove_WebMessageReceived(messageToken_);
      view_->remove_NavigationCompleted(navigationToken_);
    }
    view_.Reset();
    if (controller_) controller_->Close();
    controller_.Reset();
    env_.Reset();
    if (window_) DestroyWindow(window_);
    // Comes last, since the browser's profile lives in this folder until the environment is
    // released.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Runs a script and waits for its value as JSON text. The handler writes to locals by reference,
  // which is why the pump runs before they go out of scope. A null result reads as an empty
  // string.
  std::string Evaluate(const std::u16string& js, HRESULT* code = nullptr) {
    std::string result;
    bool done = false;
    HRESULT hr = view_->ExecuteScript((LPCWSTR)js.c_str(), Callback<ICoreWebView2ExecuteScriptCompletedHandler>(
                                                               [&](HRESULT c, LPCWSTR json) {
                                                                 if (code) *code = c;
                                                                 result = U8(json);
                                                                 done = true;
                                                                 return S_OK;
                                                               })
                                                               .Get());
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(PumpUntil([&] { return done; }));
    return result;
  }

  // Returns once the navigation has completed. Messages posted by the page's scripts may still be
  // on their way, so tests wait for those separately.
  void Load(const std::u16string& html) {
    int before = navigations_;
    ASSERT_EQ(view_->NavigateToString((LPCWSTR)html.c_str()), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return navigations_ != before; }));
    ASSERT_EQ(navigations_, before + 1);
  }

  HWND window_ = nullptr;
  std::string folder_;
  ComPtr<ICoreWebView2Environment> env_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  // Needed to unregister the handlers, which point back at this fixture.
  EventRegistrationToken messageToken_{}, navigationToken_{};
  std::vector<std::string> messages_;
  std::vector<std::u16string> units_;  // string messages as the 16-bit units handed over
  int navigations_ = 0;
};

}  // namespace

TEST_F(ChromiumWebView, ScriptValuesComeBackAsJson) {
  Load(u"<html><body><script>window.answer = 42;</script></body></html>");
  // The expected text is JSON, not the bare value: a string keeps its quotes and an inner quote is
  // escaped, so a"b comes back as "a\"b". JSON has no undefined, and a script that throws yields
  // null as well.
  struct Case {
    std::u16string js;
    std::string json;
  } cases[] = {
      {u"window.answer", "42"},
      {u"'a\"b'", "\"a\\\"b\""},
      {u"undefined", "null"},
      {u"({x:[1,true,null]})", "{\"x\":[1,true,null]}"},
      {u"(function(){return 'inner'})()", "\"inner\""},
      {u"throw new Error('x')", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Evaluate(c.js), c.json);
}

TEST_F(ChromiumWebView, WebMessagesCarryTheirKindAndSource) {
  Load(u"<html><body><script>"
       u"window.chrome.webview.postMessage('hello');"
       u"window.chrome.webview.postMessage({a:1});"
       u"</script></body></html>");
  ASSERT_TRUE(PumpUntil([&] { return messages_.size() >= 2; }));
  EXPECT_EQ(messages_[0], "about:blank \"hello\" string:hello");
  EXPECT_EQ(messages_[1], "about:blank {\"a\":1} not-a-string");
  LPWSTR source = nullptr;
  ASSERT_EQ(view_->get_Source(&source), S_OK);
  EXPECT_EQ(U8(source), "about:blank");
  CoTaskMemFree(source);
}

// A string with a lone surrogate is no valid UTF-8 or DevTools text, yet the page may post one:
// it arrives as the same 16-bit units, as WebView2 hands them over.
TEST_F(ChromiumWebView, StringMessagesKeepLoneSurrogates) {
  // The doubled backslash leaves the escape for the page's JavaScript to decode, so the HTML
  // passed in is plain ASCII and the lone surrogate first exists inside the page.
  Load(u"<html><body><script>"
       u"window.chrome.webview.postMessage('\\ud800x');"
       u"window.chrome.webview.postMessage('a\\udc00');"
       u"window.chrome.webview.postMessage('\\ud83d\\ude00 \\u00e9');"
       u"</script></body></html>");
  ASSERT_TRUE(PumpUntil([&] { return units_.size() >= 3; }));
  EXPECT_EQ(units_[0], std::u16string({0xD800, u'x'}));
  EXPECT_EQ(units_[1], std::u16string({u'a', 0xDC00}));
  // The counterpart to the lone halves: a proper pair stays two units, so this message has four in
  // all.
  EXPECT_EQ(units_[2], std::u16string({0xD83D, 0xDE00, u' ', 0xE9}));
}

TEST_F(ChromiumWebView, ScriptsAddedRunInEveryNewDocumentFirst) {
  bool added = false;
  ASSERT_EQ(view_->AddScriptToExecuteOnDocumentCreated(
                u"window.early = 'yes';",
                Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([&](HRESULT hr, LPCWSTR id) {
                  EXPECT_EQ(hr, S_OK);
                  EXPECT_NE(U8(id), "");
                  added = true;
                  return S_OK;
                }).Get()),
            S_OK);
  ASSERT_TRUE(PumpUntil([&] { return added; }));
  // The trailing 1 gives the script a value of its own to return, whatever the reload does.
  EXPECT_EQ(Evaluate(u"location.reload(); 1"), "1");
  // The reload runs on its own time and the old document may still answer, so the question is
  // repeated until a document that ran the added script replies.
  EXPECT_TRUE(PumpUntil([&] { return Evaluate(u"window.early || 'no'") == "\"yes\""; }));
}

TEST_F(ChromiumWebView, ClosedViewRefusesWork) {
  // view_ still holds its reference after this, so the calls below reach a live object and must
  // answer with an error.
  controller_->Close();
  EXPECT_EQ(view_->NavigateToString(u"<p></p>"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(view_->ExecuteScript(u"1", nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  std::u16string big(2 * 1024 * 1024 + 1, u'a');
  EXPECT_NE(view_->NavigateToString((LPCWSTR)big.c_str()), S_OK);
}

TEST_F(ChromiumWebView, ReleasingEverythingEndsTheBrowserAndItsProfile) {
  Load(u"<p>x</p>");
  // Both handlers go before the view is released, as in TearDown, which later finds these pointers
  // null and has only the window and folder left to handle.
  view_->remove_WebMessageReceived(messageToken_);
  view_->remove_NavigationCompleted(navigationToken_);
  view_.Reset();
  controller_->Close();
  controller_.Reset();
  env_.Reset();
  // Work still waiting in the queue is dispatched before the objects are counted.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  EXPECT_EQ(wincompat::testing::LiveObjects("com"), 0);
  // The new profile the browser ran with, made inside the user-data folder, is gone with it.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST(ChromiumEnvironment, MissingBrowserIsReportedAtOnce) {
  setenv("TEMBRIX_CHROMIUM", "/nonexistent/chromium", 1);
  // The error is the return value of the call itself, so nothing is pumped and the handler has
  // nothing to check.
  HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, u"/tmp", nullptr,
      Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [](HRESULT, ICoreWebView2Environment*) { return S_OK; })
          .Get());
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

namespace {

// Gives bare names in whatever order the directory yields them, so callers count or sort.
std::vector<std::string> Profiles(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// Run only as the child of ProfilesOfEndedHostsAreRemoved: starts a browser, leaves everything
// unreleased and exits, as a host that never releases its export does.
TEST(ChromiumChild, ExitsWithTheBrowserUnreleased) {
  // A normal run of the binary also reaches this test; without the variable, it skips.
  const char* folder = getenv("WINCOMPAT_WEBVIEW2_CHILD_FOLDER");
  if (!folder) GTEST_SKIP() << "runs only as a child process";
  std::u16string wide(folder, folder + strlen(folder));
  bool created = false;
  ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(
                nullptr, (LPCWSTR)wide.c_str(), nullptr,
                Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                    [&](HRESULT, ICoreWebView2Environment* env) {
                      if (env) env->AddRef();  // never released
                      created = true;
                      return S_OK;
                    })
                    .Get()),
            S_OK);
  ASSERT_TRUE(PumpUntil([&] { return created; }));
  // The closing hyphen keeps one pid from matching a longer one: profile-12- is no prefix of
  // profile-123-abcdef.
  const std::string own = "profile-" + std::to_string(getpid()) + "-";
  auto names = Profiles(folder);
  // Proves that a profile did exist while the child ran; otherwise the parent's check for an empty
  // folder would show nothing.
  ASSERT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(own, 0) == 0; }), 1);
  // Ends the process without unwinding this function, but exit handlers and static destructors
  // still run. The parent requires status 0.
  exit(0);
}

// A profile outlives neither its host's exit (the host never released its browser) nor, when
// the host was killed, the next start, which sweeps the profiles of hosts that are gone.
TEST(ChromiumEnvironment, ProfilesOfEndedHostsAreRemoved) {
  if (wincompat::testing::WebView2BrowserExecutable().empty()) {
    if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "chromium is required in CI";
    GTEST_SKIP() << "chromium is not installed";
  }
  std::string dir = ::testing::TempDir() + "wv2-profiles-XXXXXX";
  const std::string folder = mkdtemp(dir.data());
  // Resolves to the running test binary, which is then started again with a filter for the child
  // test alone.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The child leaks its browser (and its reader thread) on purpose: the leak checkers of a
  // sanitizer build must not fail it.
  const std::string run = "ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_thread_leaks=0 WINCOMPAT_WEBVIEW2_CHILD_FOLDER='" +
                          folder + "' '" + self +
                          "' --gtest_filter=ChromiumChild.ExitsWithTheBrowserUnreleased >/dev/null 2>&1";
  ASSERT_EQ(system(run.c_str()), 0);
  EXPECT_TRUE(Profiles(folder).empty());

  // A profile left by a host that was killed: its pid names a process that has ended.
  pid_t gone = fork();
  // _exit skips the exit handlers and buffered output that the fork copied from the parent.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Reaping matters: until then the ended child remains as a zombie and its pid still counts as
  // existing.
  waitpid(gone, nullptr, 0);
  const std::string stale = folder + "/profile-" + std::to_string(gone) + "-abcdef";
  // A nested directory makes the sweep remove a tree and not just an empty folder.
  std::filesystem::create_directories(stale + "/Default");
  std::filesystem::create_directories(folder + "/profile-1-keep");  // pid 1 is alive
  // Lacks the profile prefix, so the sweep has to leave it alone.
  std::filesystem::create_directories(folder + "/unrelated");
  // The second child sweeps the stale profile when it starts and its own goes when it exits, which
  // leaves just the two directories that must stay.
  ASSERT_EQ(system(run.c_str()), 0);
  auto left = Profiles(folder);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"profile-1-keep", "unrelated"}));
  std::filesystem::remove_all(folder);
}
