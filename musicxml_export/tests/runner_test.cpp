// The export runner over the scripted browser: start failures, the trigger's retries, the page's
// messages, diagnostics, teardown and the message pump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "ExportRunner.h"
#include "FakeWebView2.h"
#include "TembrixMusicXmlWebView2Exporter.h"
#include "TestSupport.h"
#include "wincompat/testing.h"

using testsupport::PageFolder;
using testsupport::TakeString;
using testsupport::W;

namespace {

std::string Result(int h) { return TakeString(TXXMLWebView2Exporter_CopyExportResult(h)); }
std::string Diagnostics(int h) { return TakeString(TXXMLWebView2Exporter_CopyExportDiagnostics(h)); }
// Builds the exact JSON text an error result must have. The message goes in unescaped, so an
// expected text containing quotes or backslashes would not give valid JSON here.
std::string Error(const std::string& m) { return "{\"status\":\"error\",\"message\":\"" + m + "\"}"; }

// Gives each test its own folder holding a standard page, and short ways to start and end an
// export on it. The scripted browser is not a member: a test creates it as a local before calling
// Begin, so it is still alive when End runs.
class RunnerTest : public ::testing::Test {
 protected:
  int Begin(const char* request = "{}") { return TXXMLWebView2Exporter_BeginExport(page_.c_str(), request); }
  // Releases the export while its browser is still there, so nothing outlives the test.
  static void End(int h) {
    TXXMLWebView2Exporter_ReleaseExport(h);
    fake::Pump();
  }
  PageFolder dir_;
  // Must stay below dir_, because members are initialised in declaration order and this
  // initialiser writes into that folder.
  std::string page_ = dir_.WriteStandardPage();
};

}  // namespace

// Breaks the start at successive stages, from environment through controller to web view. A stage
// that reports success but hands over no object must fail too, which is why two of the messages
// carry HRESULT 0x00000000.
TEST_F(RunnerTest, StartFailuresCompleteWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(fake::Script&)> setup;
    std::string message;
  } cases[] = {
      {"environment refused", [](fake::Script& s) { s.createResult = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); },
       "Could not begin WebView2 environment creation. HRESULT=0x80070002"},
      {"environment failed", [](fake::Script& s) { s.environmentCode = E_ACCESSDENIED; },
       "Could not create WebView2 environment. HRESULT=0x80070005"},
      {"no environment", [](fake::Script& s) { s.nullEnvironment = true; },
       "Could not create WebView2 environment. HRESULT=0x00000000"},
      {"controller failed", [](fake::Script& s) { s.controllerCode = E_FAIL; },
       "Could not create WebView2 controller. HRESULT=0x80004005"},
      {"no controller", [](fake::Script& s) { s.nullController = true; },
       "Could not create WebView2 controller. HRESULT=0x00000000"},
      {"no webview", [](fake::Script& s) { s.nullWebView = true; }, "WebView2 controller did not return a WebView."},
  };
  for (const Case& c : cases) {
    fake::Script script;
    c.setup(script);
    fake::Runtime browser(script);
    int h = Begin();
    int state = 0;
    // State 0 means still running and 1 means completed. A failure may need several polls to
    // surface, since each stage answers through the message queue; the limit of five makes a stuck
    // start fail the test instead of hanging it.
    for (int i = 0; i < 5 && state == 0; ++i) state = TXXMLWebView2Exporter_GetExportState(h);
    EXPECT_EQ(state, 1) << c.name;
    EXPECT_EQ(Result(h), Error(c.message)) << c.name;
    // Released inside the loop body, before this case's browser is destroyed at the closing brace
    // and the next case installs its own.
    TXXMLWebView2Exporter_ReleaseExport(h);
  }
}

// Makes one Windows call fail per case, before the browser is involved. BeginExport still returns
// a handle, and the failure is read through it like any other result, already at the first poll.
TEST_F(RunnerTest, PlatformFailuresBeforeTheBrowser) {
  struct Case {
    const char* api;
    uint32_t code;
    std::string message;
  } cases[] = {
      {"CoInitializeEx", (uint32_t)E_OUTOFMEMORY, "Could not initialize COM for WebView2 exporter."},
      {"RegisterClassExW", ERROR_NOT_ENOUGH_MEMORY, "Could not register WebView2 exporter window class."},
      {"CreateWindowExW", ERROR_NOT_ENOUGH_MEMORY, "Could not create WebView2 exporter window."},
  };
  for (const Case& c : cases) {
    fake::Runtime browser;
    wincompat::testing::FailCall(c.api, 1, c.code);
    int h = Begin();
    EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 1) << c.api;
    EXPECT_EQ(Result(h), Error(c.message)) << c.api;
    TXXMLWebView2Exporter_ReleaseExport(h);
    // Cleared in every round, so that one case's injected failure cannot reach the next case or
    // the normal start below the loop.
    wincompat::testing::ClearFailures();
  }
  // A failed registration is tried again by the next start; COM accepted the thread meanwhile.
  fake::Runtime browser;
  int h = Begin();
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  End(h);
}

TEST_F(RunnerTest, ThreadInAnotherApartmentIsAccepted) {
  // The thread enters the multithreaded apartment before the exporter makes its own COM call, and
  // the start must still go through. The two scripts counted below are the attempts made at
  // controller creation and at navigation completion.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  fake::Runtime browser;
  int h = Begin();
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  EXPECT_EQ(browser.observed().scripts.size(), 2u);
  End(h);
}

TEST_F(RunnerTest, BrowserIsSetUpAsTheExporterAsks) {
  fake::Runtime browser;
  int h = Begin();
  TXXMLWebView2Exporter_GetExportState(h);
  const fake::Observed& o = browser.observed();
  EXPECT_FALSE(o.visible);
  EXPECT_EQ(o.bounds.right, 2400);
  EXPECT_EQ(o.bounds.bottom, 900);
  EXPECT_NE(o.parent, nullptr);
  // The vectors are compared whole, so this fixes the order of the settings calls as well as their
  // values, and a further settings call would fail the test.
  EXPECT_EQ(o.settingsCalls, (std::vector<std::string>{"IsScriptEnabled=TRUE", "AreDefaultContextMenusEnabled=FALSE",
                                                       "AreDevToolsEnabled=FALSE", "AreHostObjectsAllowed=FALSE"}));
  // The page reaches the browser as one string with both script bodies written inline, each
  // between line breaks.
  EXPECT_EQ(o.html, u"<html><script>\nvar renderer=1;\n</script><script>\nvar exporter=2;\n</script></html>");
  WCHAR title[64] = {};
  GetWindowTextW(o.parent, title, 64);
  EXPECT_EQ(std::u16string((const char16_t*)title), u"Tembrix MusicXML WebView2 Exporter");
  // The parent window exists only to host the browser: it has a title and a size but must never
  // show up on the user's screen.
  EXPECT_FALSE(IsWindowVisible(o.parent));
  End(h);
}

TEST_F(RunnerTest, RetriesUntilTheEntryIsThere) {
  fake::Runtime browser;
  int h = Begin();
  // Controller creation and navigation completion each try once, and every poll tries again
  // once the previous attempt has answered.
  TXXMLWebView2Exporter_GetExportState(h);
  TXXMLWebView2Exporter_GetExportState(h);
  fake::Pump();
  EXPECT_EQ(Diagnostics(h),
            "didFinishNavigation=true exportStarted=false exportAttemptInFlight=false attempts=3 completions=3 "
            "progressJsonChars=0 lastEvaluateError=entrypoint not ready, value=\"__TXXML_NOT_READY__\"");
  // Each poll takes in the previous answer and then sends a new attempt. Attempts therefore go 4,
  // 5, 6 while completions reach only 5, because the sixth is still waiting for its answer.
  for (int i = 0; i < 3; ++i) TXXMLWebView2Exporter_GetExportState(h);
  EXPECT_NE(Diagnostics(h).find("exportAttemptInFlight=true attempts=6 completions=5"), std::string::npos)
      << Diagnostics(h);
  fake::Pump();

  // Scripts the answers for attempts seven and eight: first a failed call, then the start marker.
  // A failed ExecuteScript counts as an answer, so it shows up in the diagnostics and the next
  // poll simply tries again.
  browser.script().scriptAnswers = {std::make_pair(E_ACCESSDENIED, std::u16string()),
                                    std::make_pair(S_OK, std::u16string(u"\"__TXXML_STARTED__\""))};
  TXXMLWebView2Exporter_GetExportState(h);
  fake::Pump();
  EXPECT_NE(Diagnostics(h).find("lastEvaluateError=ExecuteScript failed. HRESULT=0x80070005"), std::string::npos)
      << Diagnostics(h);
  TXXMLWebView2Exporter_GetExportState(h);
  fake::Pump();
  std::string d = Diagnostics(h);
  EXPECT_NE(d.find("exportStarted=true"), std::string::npos) << d;
  EXPECT_NE(d.find("attempts=8 completions=8"), std::string::npos) << d;
  // The label is 18 characters long, so this checks that nothing follows it: the successful start
  // has wiped the error left by attempt seven.
  EXPECT_EQ(d.substr(d.size() - 18), "lastEvaluateError=");
  size_t scripts = browser.observed().scripts.size();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  EXPECT_EQ(browser.observed().scripts.size(), scripts) << "no attempt after the start";
  End(h);
}

TEST_F(RunnerTest, AnAttemptThatNeverAnswersBlocksFurtherAttempts) {
  fake::Script script;
  // An empty optional scripts an attempt whose answer never comes. The attempt made at controller
  // creation stays in flight, so navigation completion and all four polls must add no second
  // script.
  script.scriptAnswers = {std::nullopt};
  fake::Runtime browser(script);
  int h = Begin();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  EXPECT_EQ(browser.observed().scripts.size(), 1u);
  EXPECT_NE(Diagnostics(h).find("exportAttemptInFlight=true attempts=1 completions=0"), std::string::npos);
  End(h);
}

TEST_F(RunnerTest, ProgressAndResultMessages) {
  fake::Script script;
  script.scriptAnswers = {std::make_pair(S_OK, std::u16string(u"\"__TXXML_STARTED__\""))};
  fake::Runtime browser(script);
  int h = Begin();
  TXXMLWebView2Exporter_GetExportState(h);
  browser.PostString(u"{\"status\":\"progress\",\"percent\":10}");
  // This message replaces the first progress text. Its accented letter is one UTF-16 unit but two
  // bytes in UTF-8, C3 A9, which is what tells a byte count from a character count in the check
  // below.
  browser.PostString(u"{\"status\":\"progress\",\"percent\":\u00e9}");
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0) << "progress never completes";
  EXPECT_EQ(TakeString(TXXMLWebView2Exporter_CopyExportProgress(h)), "{\"status\":\"progress\",\"percent\":\xc3\xa9}");
  std::string latest = "{\"status\":\"progress\",\"percent\":\xc3\xa9}";
  EXPECT_NE(Diagnostics(h).find("progressJsonChars=" + std::to_string(latest.size())), std::string::npos)
      << "counted in UTF-8 bytes";
  // A final result that holds the progress marker anywhere is still taken for progress.
  browser.PostString(u"{\"status\":\"success\",\"inner\":{\"status\":\"progress\"}}");
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  // The first message without the progress marker completes the export, and its text must come
  // back unchanged as the result.
  browser.PostString(u"{\"status\":\"success\",\"message\":\"\",\"musicXml\":\"<score/>\"}");
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 1);
  EXPECT_EQ(Result(h), "{\"status\":\"success\",\"message\":\"\",\"musicXml\":\"<score/>\"}");
  // Later messages still replace what was kept.
  browser.PostString(u"{\"status\":\"error\",\"message\":\"late\"}");
  TXXMLWebView2Exporter_GetExportState(h);
  EXPECT_EQ(Result(h), Error("late"));
  // A message posted as an object instead of a string is not converted. It puts a fixed error in
  // place of the kept result, even though the object itself says success.
  browser.PostJsonObject(u"{\"status\":\"success\"}");
  TXXMLWebView2Exporter_GetExportState(h);
  EXPECT_EQ(Result(h), Error("WebView2 exporter returned a non-string message."));
  End(h);
}

TEST_F(RunnerTest, MessagesFromOtherDocumentsAreNotHeard) {
  fake::Runtime browser;
  int h = Begin();
  TXXMLWebView2Exporter_GetExportState(h);
  // Both kinds of message are tried from a foreign source. The object matters as well, since a
  // heard one would complete the export with the non-string error.
  browser.PostString(u"{\"status\":\"success\",\"message\":\"forged\"}", u"https://elsewhere.example/");
  browser.PostJsonObject(u"{}", u"https://elsewhere.example/");
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  // Asking for the result too early gives a well-formed error text rather than an empty one, and
  // does not complete the export.
  EXPECT_EQ(Result(h), Error("WebView2 exporter has not completed yet."));
  // The page navigating away does not move the trusted source with it.
  browser.script().documentSource = u"https://elsewhere.example/";
  browser.CompleteNavigation();
  browser.PostString(u"{\"status\":\"success\",\"message\":\"forged\"}");
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 0);
  // The source in force at the start was about:blank, and a message under it is still heard after
  // the browser has navigated elsewhere.
  browser.PostString(u"{\"status\":\"success\",\"message\":\"ours\"}", u"about:blank");
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 1);
  EXPECT_EQ(Result(h), "{\"status\":\"success\",\"message\":\"ours\"}");
  End(h);
}

TEST_F(RunnerTest, ReleaseTearsTheBrowserDownAndFreesTheRunner) {
  fake::Runtime browser;
  // Works on the runner directly instead of through a handle, so that the weak pointer can show
  // when the last reference goes, including those held by pending callbacks.
  auto runner = std::make_shared<txxml::Runner>(W(page_), u"{}");
  std::weak_ptr<txxml::Runner> weak = runner;
  runner->Start();
  runner->Poll();
  HWND window = runner->window;
  ASSERT_TRUE(IsWindow(window));
  EXPECT_EQ(browser.observed().navigationHandlers, 1);
  EXPECT_EQ(browser.observed().messageHandlers, 1);
  browser.PostString(u"{\"status\":\"progress\"}");  // still queued at the release
  runner->Teardown();
  runner.reset();
  // Checked before any pumping: Teardown itself must remove the handlers, close the controller and
  // destroy the window, not leave that to later messages.
  EXPECT_EQ(browser.observed().navigationHandlers, 0);
  EXPECT_EQ(browser.observed().messageHandlers, 0);
  EXPECT_TRUE(browser.observed().controllerClosed);
  EXPECT_FALSE(IsWindow(window));
  // The progress message queued above is delivered only now, to a runner already torn down.
  // Freedom from leaks is checked after it, because queued work may hold the last references.
  fake::Pump();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(browser.observed().liveObjects, 0);
}

TEST_F(RunnerTest, LateEnvironmentAfterReleaseAsksForNothingAndFrees) {
  fake::Runtime browser;
  auto runner = std::make_shared<txxml::Runner>(W(page_), u"{}");
  std::weak_ptr<txxml::Runner> weak = runner;
  runner->Start();
  runner->Teardown();  // before the environment answers
  runner.reset();
  EXPECT_FALSE(weak.expired()) << "the pending callback keeps it";
  // The first pump delivers the late environment; the second picks up anything that delivery may
  // have queued in turn. The runner must be gone after both.
  fake::Pump();
  fake::Pump();
  EXPECT_TRUE(weak.expired());
}

TEST_F(RunnerTest, ControllerArrivingAfterReleaseIsClosedAtOnce) {
  fake::Runtime browser;
  auto runner = std::make_shared<txxml::Runner>(W(page_), u"{}");
  std::weak_ptr<txxml::Runner> weak = runner;
  runner->Start();
  MSG m;
  // Takes exactly one message instead of pumping, which stops the start between its two
  // asynchronous steps: the environment is there and the controller is still on its way.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageW(&m);  // the environment arrives and asks for a controller
  runner->Teardown();
  runner.reset();
  fake::Pump();
  // Nobody else is left to close a controller that arrives now, so its callback has to do it, and
  // must neither navigate nor register a message handler first.
  EXPECT_TRUE(browser.observed().controllerClosed);
  EXPECT_EQ(browser.observed().navigations, 0);
  EXPECT_EQ(browser.observed().messageHandlers, 0);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(browser.observed().liveObjects, 0);
}

TEST_F(RunnerTest, CallbacksRunOnlyInsideThePollOnTheExportThread) {
  fake::Runtime browser;
  int h = Begin();
  // BeginExport only queues work. If a callback ran inside it, the host would be re-entered before
  // it even had its handle.
  EXPECT_TRUE(browser.observed().callbackThreads.empty()) << "nothing runs inside BeginExport";
  TXXMLWebView2Exporter_GetExportState(h);
  ASSERT_FALSE(browser.observed().callbackThreads.empty());
  for (DWORD t : browser.observed().callbackThreads) EXPECT_EQ(t, GetCurrentThreadId());
  End(h);
}

TEST_F(RunnerTest, QuitRequestIsHandedBackToTheHostLoop) {
  fake::Runtime browser;
  int h = Begin();
  // The poll pumps the host thread's queue, so it also meets a quit request meant for the host.
  // Swallowing it would leave the host's own loop running forever.
  PostQuitMessage(7);
  TXXMLWebView2Exporter_GetExportState(h);
  EXPECT_EQ(browser.observed().scripts.size(), 2u) << "the browser's messages came first";
  // Plays the host's message loop: it collects what the poll left behind and stops at WM_QUIT, as
  // a real loop would, so a quit request is the last entry.
  auto drain = [] {
    std::vector<MSG> left;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      left.push_back(m);
      if (m.message == WM_QUIT) break;
      DispatchMessageW(&m);
    }
    return left;
  };
  std::vector<MSG> left = drain();
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back().message, (UINT)WM_QUIT);
  EXPECT_EQ((int)left.back().wParam, 7);
  // The host's own posted messages are taken like any other.
  EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0));
  TXXMLWebView2Exporter_GetExportState(h);
  // The poll has already removed the posted thread message, so the host's loop no longer finds it.
  for (const MSG& m : drain()) EXPECT_NE(m.message, (UINT)(WM_USER + 1));
  End(h);
}

TEST(UserDataFolder, FromLocalAppDataElseTempElseBare) {
  // With 300 characters the variable is set but does not fit, and must be treated as if it were
  // missing, never cut short.
  std::string longValue(300, 'x');
  setenv("LOCALAPPDATA", "/data/local", 1);
  EXPECT_EQ(txxml::ExporterUserDataFolder(), u"/data/local\\TembrixMusicXmlWebView2Exporter");
  setenv("LOCALAPPDATA", longValue.c_str(), 1);  // too long for the 260-unit buffer
  WCHAR temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  ASSERT_GT(n, 0u);
  // No separator is added here, unlike after LOCALAPPDATA, because GetTempPathW returns a path
  // that already ends in a backslash.
  EXPECT_EQ(txxml::ExporterUserDataFolder(), std::u16string((const char16_t*)temp, n) + u"TembrixMusicXmlWebView2Exporter");
  unsetenv("LOCALAPPDATA");
  // With neither the variable nor a temp path available, the folder name is used alone, as a
  // relative path.
  wincompat::testing::FailCall("GetTempPathW", 0, ERROR_ACCESS_DENIED);
  EXPECT_EQ(txxml::ExporterUserDataFolder(), u"TembrixMusicXmlWebView2Exporter");
  wincompat::testing::ClearFailures();
}

TEST(FormatHresult, EightLowerCaseDigits) {
  EXPECT_EQ(txxml::FormatHresult(E_ACCESSDENIED), "0x80070005");
  EXPECT_EQ(txxml::FormatHresult(S_OK), "0x00000000");
  // Shows both rules at once: the leading zero is kept to fill eight digits, and the letters come
  // out in lower case.
  EXPECT_EQ(txxml::FormatHresult(0x0ABCDEF1), "0x0abcdef1");
}

// Whatever a step of the export throws while the host polls (running out of memory above all)
// completes the export with an error result; nothing reaches the host.
TEST_F(RunnerTest, ThrowDuringThePollFailsTheExportInsteadOfTheHost) {
  fake::Runtime browser;
  int h = Begin();
  // The queued function runs while the poll pumps messages, so the exception starts beneath the
  // poll and has to be stopped before it crosses the exported call.
  browser.Queue([] { throw std::bad_alloc(); });
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 1);
  EXPECT_EQ(Result(h), Error("WebView2 exporter ran out of memory."));
  End(h);
  h = Begin();
  // An int is not a std::exception, so only a catch-all can stop it; this covers the path that has
  // no text to report.
  browser.Queue([] { throw 42; });
  EXPECT_EQ(TXXMLWebView2Exporter_GetExportState(h), 1);
  EXPECT_EQ(Result(h), Error("WebView2 exporter failed unexpectedly."));
  End(h);
}
