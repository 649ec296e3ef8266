/*
 * Simulates the WebView2 runtime so that the runner can be tested without a browser. Runtime
 * installs a factory that leads the runner from an Environment to a Controller and a View, with
 * each result delivered by a queued task. The tasks are messages posted to a hidden window, so
 * callbacks run only when the test pumps messages. The Script chooses the outcomes, and Observed
 * records the calls and counts the live objects.
 */
#include "FakeWebView2.h"

#include <wrl/event.h>

#include <atomic>
#include <map>
#include <memory>

#include "ExportRunner.h"
#include "wincompat/webview2_testing.h"

using Microsoft::WRL::ComPtr;

namespace fake {
namespace {

// The message's lParam carries a heap-allocated function, which passes to TaskProc.
const UINT kTask = WM_APP + 7;

LRESULT CALLBACK TaskProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != kTask) return DefWindowProcW(h, m, w, l);
  // Ownership is taken before the call, so the function is freed even if it throws.
  std::unique_ptr<std::function<void()>> f(reinterpret_cast<std::function<void()>*>(l));
  (*f)();
  return 0;
}

// Allocated with CoTaskMemAlloc because the receiver of a COM out string frees it with
// CoTaskMemFree. The extra unit is the terminator, so an empty text still gives a valid pointer.
LPWSTR TaskText(const std::u16string& s) {
  auto* p = (LPWSTR)CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR));
  memcpy(p, s.data(), s.size() * sizeof(WCHAR));
  p[s.size()] = 0;
  return p;
}

// Reference counting shared by the fake COM objects. The count starts at 1 and belongs to whoever
// calls new, so a ComPtr must take the object with Attach; plain assignment would add a second
// reference and leak it. The Observed must outlive the object, whose destructor writes to it.
template <typename I>
class Object : public I {
 public:
  explicit Object(Observed* o) : o_(o) { ++o_->liveObjects; }
  virtual ~Object() { --o_->liveObjects; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == __uuidof(I)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }

 protected:
  Observed* o_;

 private:
  std::atomic<ULONG> refs_{1};
};

// Events the fake does not model refuse registration instead of silently accepting a handler that
// would never be called.
#define UNUSED_EVENT(name)                                                                       \
  HRESULT STDMETHODCALLTYPE add_##name(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; } \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override { return E_NOTIMPL; }
// Setters log name and value in call order: put_IsScriptEnabled(TRUE) appends
// "IsScriptEnabled=TRUE".
#define SETTING(name)                                                                     \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL*) override { return E_NOTIMPL; }             \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {                               \
    o_->settingsCalls.push_back(std::string(#name) + "=" + (v ? "TRUE" : "FALSE"));     \
    return S_OK;                                                                          \
  }

class Settings : public Object<ICoreWebView2Settings> {
 public:
  using Object::Object;
  SETTING(IsScriptEnabled)
  SETTING(IsWebMessageEnabled)
  SETTING(AreDefaultScriptDialogsEnabled)
  SETTING(IsStatusBarEnabled)
  SETTING(AreDevToolsEnabled)
  SETTING(AreDefaultContextMenusEnabled)
  SETTING(AreHostObjectsAllowed)
  SETTING(IsZoomControlEnabled)
  SETTING(IsBuiltInErrorPageEnabled)
};

class NavArgs : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  using Object::Object;
  // The comma expression stores the out value and then yields S_OK, a form used throughout these
  // fakes. Navigation is reported as successful here.
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override { return *v = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override { return *v = {}, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return *v = 1, S_OK; }
};

class MsgArgs : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MsgArgs(Observed* o, std::u16string text, bool isString, std::u16string source)
      : Object(o), text_(std::move(text)), isString_(isString), source_(std::move(source)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return *v = TaskText(source_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override { return *v = TaskText(text_), S_OK; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    // A non-string message gives null and an error code, which sends the runner to its "non-string
    // message" result.
    if (!isString_) return *v = nullptr, E_INVALIDARG;
    return *v = TaskText(text_), S_OK;
  }

 private:
  std::u16string text_;
  bool isString_;
  std::u16string source_;
};

}  // namespace

struct Runtime::View : public Object<ICoreWebView2> {
  View(Runtime* r) : Object(&r->observed()), runtime(r) {}
  ~View() override {
    // Runtime's pointer does not own the view, so it is cleared here, unless a newer view has
    // already taken its place.
    if (runtime->view == this) runtime->view = nullptr;
  }
  Runtime* runtime;
  // The maps own the registered handlers, keyed by token value. As the runner's handlers hold the
  // runner, it stays alive until they are removed or the view is destroyed.
  std::map<INT64, ComPtr<ICoreWebView2NavigationCompletedEventHandler>> nav;
  std::map<INT64, ComPtr<ICoreWebView2WebMessageReceivedEventHandler>> msg;
  INT64 next = 0;

  // Runs after each registration and removal, but not on destruction, so a handler that was never
  // removed still shows in the counts.
  void Sync() {
    o_->navigationHandlers = (int)nav.size();
    o_->messageHandlers = (int)msg.size();
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override { return *v = new Settings(o_), S_OK; }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
    // Read from the script at each call, so a test can change the document's source while a job is
    // running.
    return *v = TaskText(runtime->script().documentSource), S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    o_->html = (const char16_t*)html;
    ++o_->navigations;
    // Completion is queued, not called from here, so NavigateToString returns before the handler
    // runs.
    if (runtime->script().completeNavigation) runtime->CompleteNavigation();
    return S_OK;
  }
  UNUSED_EVENT(NavigationStarting)
  UNUSED_EVENT(ContentLoading)
  UNUSED_EVENT(SourceChanged)
  UNUSED_EVENT(HistoryChanged)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    // Tokens count from 1 across both maps, so a navigation token never equals a message token of
    // the same view.
    nav[t->value = ++next] = h;
    Sync();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
    nav.erase(t.value);
    Sync();
    return S_OK;
  }
  UNUSED_EVENT(FrameNavigationStarting)
  UNUSED_EVENT(FrameNavigationCompleted)
  UNUSED_EVENT(ScriptDialogOpening)
  UNUSED_EVENT(PermissionRequested)
  UNUSED_EVENT(ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    o_->scripts.push_back((const char16_t*)js);
    auto& answers = runtime->script().scriptAnswers;
    // The default answer once the scripted ones are used up. It carries its own quotes because
    // ExecuteScript returns results as JSON.
    std::optional<std::pair<HRESULT, std::u16string>> answer =
        std::make_pair(S_OK, std::u16string(u"\"__TXXML_NOT_READY__\""));
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // The runner's attempt then stays in flight, and TryStartExport sends no further script.
    if (!answer) return S_OK;  // never answered
    // The ComPtr adds a reference, since the caller's own may be gone when the task runs.
    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> handler(h);
    runtime->Queue([handler, answer] { handler->Invoke(answer->first, (LPCWSTR)answer->second.c_str()); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    msg[t->value = ++next] = h;
    Sync();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    msg.erase(t.value);
    Sync();
    return S_OK;
  }
};

namespace {

class Controller : public Object<ICoreWebView2Controller> {
 public:
  Controller(Observed* o, ComPtr<Runtime::View> v) : Object(o), view_(std::move(v)) {}
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override { return o_->visible = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT b) override { return o_->bounds = b, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  UNUSED_EVENT(ZoomFactorChanged)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return E_NOTIMPL; }
  UNUSED_EVENT(MoveFocusRequested)
  UNUSED_EVENT(GotFocus)
  UNUSED_EVENT(LostFocus)
  UNUSED_EVENT(AcceleratorKeyPressed)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override {
    o_->controllerClosed = true;
    // Drops only the controller's reference; the view lives on while the runner still holds it.
    // From here on get_CoreWebView2 gives null.
    view_.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    *v = view_.Get();
    // The out pointer carries a reference for the caller. Without a view the call still succeeds
    // with null, which the runner has to detect from the pointer.
    if (view_) view_->AddRef();
    return S_OK;
  }

 private:
  ComPtr<Runtime::View> view_;
};

class Environment : public Object<ICoreWebView2Environment> {
 public:
  Environment(Runtime* r) : Object(&r->observed()), runtime_(r) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    o_->parent = parent;
    // The window is checked at the time of the call; if it is not valid, no task is queued and the
    // handler is not called.
    if (!IsWindow(parent)) return E_INVALIDARG;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler(h);
    // The task captures the Runtime rather than this object, which may be released before the task
    // runs.
    Runtime* r = runtime_;
    r->Queue([r, handler] {
      const Script& s = r->script();
      // With nullController and a successful controllerCode, the handler gets a success code
      // together with a null controller.
      if (s.nullController || FAILED(s.controllerCode)) {
        handler->Invoke(s.controllerCode, nullptr);
        return;
      }
      ComPtr<Runtime::View> view;
      if (!s.nullWebView) {
        // Attach takes over the initial reference; the Runtime's own pointer below adds none.
        view.Attach(new Runtime::View(r));
        r->view = view.Get();
      }
      ComPtr<ICoreWebView2Controller> c;
      c.Attach(new Controller(&r->observed(), view));
      handler->Invoke(S_OK, c.Get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IUnknown*, int, LPCWSTR, LPCWSTR, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  UNUSED_EVENT(NewBrowserVersionAvailable)

 private:
  Runtime* runtime_;
};

}  // namespace

Runtime::Runtime(Script script) : script_(std::move(script)) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = TaskProc;
  wc.lpszClassName = u"FakeWebView2Tasks";
  // The result is not checked: for a second Runtime in the same process the class already exists,
  // and the window can still be created.
  RegisterClassExW(&wc);
  // A message-only window belongs to the thread that creates it, so the Runtime must be built on
  // the thread that later pumps messages.
  tasks_ = CreateWindowExW(0, u"FakeWebView2Tasks", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  wincompat::testing::SetWebView2EnvironmentFactory(
      [this](PCWSTR, PCWSTR folder, ICoreWebView2EnvironmentOptions*,
             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) -> HRESULT {
        // Recorded before the failure test, so the folder can be checked even when creation is
        // scripted to fail.
        observed_.userDataFolder = folder ? (const char16_t*)folder : u"";
        // createResult fails the request at once, without a callback; environmentCode below fails
        // later, through the handler.
        if (FAILED(script_.createResult)) return script_.createResult;
        ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(h);
        Queue([this, handler] {
          if (script_.nullEnvironment || FAILED(script_.environmentCode)) {
            handler->Invoke(script_.environmentCode, nullptr);
            return;
          }
          ComPtr<ICoreWebView2Environment> env;
          env.Attach(new Environment(this));
          handler->Invoke(S_OK, env.Get());
        });
        return S_OK;
      });
}

// The factory captured this Runtime, so it must not stay installed after it.
Runtime::~Runtime() { wincompat::testing::SetWebView2EnvironmentFactory(nullptr); }

// Wraps the task so that the thread it runs on is recorded first, which lets a test check where
// callbacks arrive. The allocated function is freed in TaskProc.
void Runtime::Queue(std::function<void()> f) {
  auto* task = new std::function<void()>([this, f] {
    observed_.callbackThreads.push_back(GetCurrentThreadId());
    f();
  });
  PostMessageW(tasks_, kTask, 0, (LPARAM)task);
}

void Runtime::CompleteNavigation() {
  Queue([this] {
    // The view may have been released between queuing and running; the task then does nothing.
    if (!view) return;
    ComPtr<ICoreWebView2NavigationCompletedEventArgs> args;
    args.Attach(new NavArgs(&observed_));
    // Walks a copy because a handler may unregister itself, which would erase from the map being
    // walked. The copy also keeps the handlers alive during the calls.
    auto handlers = view->nav;
    for (auto& h : handlers) h.second->Invoke(view, args.Get());
  });
}

void Runtime::Post(const std::u16string& text, bool isString, const std::u16string& source) {
  Queue([this, text, isString, source] {
    if (!view) return;
    ComPtr<ICoreWebView2WebMessageReceivedEventArgs> args;
    // An empty source means the document's own, looked up when the task runs and not when Post was
    // called.
    args.Attach(new MsgArgs(&observed_, text, isString, source.empty() ? script_.documentSource : source));
    auto handlers = view->msg;
    for (auto& h : handlers) h.second->Invoke(view, args.Get());
  });
}

// Uses the runner's own message loop, so tests dispatch messages just as Poll does.
void Pump() { txxml::PumpMessages(); }

}  // namespace fake
