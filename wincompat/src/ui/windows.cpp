// Windows and message queues in memory. A window belongs to the thread that created it; each
// thread has one queue of posted messages and a quit flag, as on Windows.
// Dialogs come from extended templates in the module's resources and run a modal loop on the
// calling thread; the static (icon) and progress bar controls keep their state in the window.
// Leaves out: painting, input, sent messages between threads (SendMessageW calls the window
// procedure on the sending thread, so tests must not race the owner), message filters other
// than "all", timers, window hierarchy beyond storing the parent and the insert-after window,
// class styles, and fonts (dialog units use base units of 6 x 13 pixels at 96 DPI, scaled by
// the window DPI).
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "windows.h"
#include "commctrl.h"
#include "wincompat/layer.h"
#include "wincompat/ui_testing.h"

namespace {

struct WindowClass {
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
};

struct Window {
  std::u16string className;
  std::u16string title;
  WNDPROC proc = nullptr;
  DWORD thread = 0;
  DWORD style = 0;
  RECT rect{};
  HWND parent = nullptr;
  int id = 0;
  HWND insertAfter = nullptr;
  // Dialogs: the dialog procedure and the EndDialog request.
  DLGPROC dlgProc = nullptr;
  bool ended = false;
  INT_PTR result = 0;
  // Static controls: the image; progress bars: range and position.
  HANDLE image = nullptr;
  int low = 0, high = 100, pos = 0;
};

struct Queue {
  std::deque<MSG> posted;
  bool quit = false;
  int quitCode = 0;
};

struct UiState {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::u16string, WindowClass> classes;
  std::map<HWND, Window> windows;
  std::map<DWORD, Queue> queues;
  uintptr_t nextWindow = 0x10010;
  HWND foreground = nullptr;
  UINT dpi = 96;
};

UiState& State() {
  static UiState* s = new UiState;  // lives as long as the process, like the window station
  return *s;
}

std::u16string Text(LPCWSTR s) { return s ? std::u16string((const char16_t*)s) : std::u16string(); }

// Class names compare without regard to (ASCII) case, as on Windows.
std::u16string ClassKey(LPCWSTR s) {
  std::u16string k = Text(s);
  for (auto& c : k)
    if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
  return k;
}

void Enqueue(UiState& s, DWORD thread, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  MSG m{};
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = w;
  m.lParam = l;
  m.time = 0;  // message times are not kept
  s.queues[thread].posted.push_back(m);
  s.changed.notify_all();
}

// A copy of the window's record, taken under the lock; none (with ERROR_INVALID_WINDOW_HANDLE)
// when the handle names no window.
std::optional<Window> Lookup(HWND hwnd) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  auto w = s.windows.find(hwnd);
  if (w == s.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return std::nullopt;
  }
  return w->second;
}

// Runs `f` on the window's record under the lock; false when the handle names no window.
template <typename F>
bool Edit(HWND hwnd, F f) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  auto w = s.windows.find(hwnd);
  if (w == s.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  f(w->second);
  return true;
}

// Takes the next message of the calling thread: posted messages first; WM_QUIT only once no
// posted message is left, as Windows generates it from the quit flag.
bool Take(UiState& s, MSG* out, bool remove) {
  Queue& q = s.queues[GetCurrentThreadId()];
  if (!q.posted.empty()) {
    *out = q.posted.front();
    if (remove) q.posted.pop_front();
    return true;
  }
  if (q.quit) {
    MSG m{};
    m.message = WM_QUIT;
    m.wParam = (WPARAM)(intptr_t)q.quitCode;
    m.time = 0;  // message times are not kept
    *out = m;
    if (remove) q.quit = false;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* c) {
  WINC_FAULT_WIN32("RegisterClassExW", 0);
  if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpszClassName || !c->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  std::u16string name = ClassKey(c->lpszClassName);
  if (s.classes.count(name)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  s.classes[name] = WindowClass{c->lpfnWndProc, c->hInstance};
  return (ATOM)(0xC000 + s.classes.size());
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  std::u16string name = ClassKey(lpClassName);
  if (!s.classes.erase(name)) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                            int nHeight, HWND hWndParent, HMENU, HINSTANCE, LPVOID lpParam) {
  WINC_FAULT_WIN32("CreateWindowExW", nullptr);
  UiState& s = State();
  HWND hwnd;
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto c = s.classes.find(ClassKey(lpClassName));
    if (c == s.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    hwnd = (HWND)(s.nextWindow += 4);
    Window w;
    w.className = c->first;
    w.title = Text(lpWindowName);
    w.proc = proc = c->second.proc;
    w.thread = GetCurrentThreadId();
    w.style = dwStyle;
    w.rect = RECT{X, Y, X + nWidth, Y + nHeight};
    w.parent = hWndParent;
    s.windows[hwnd] = w;
  }
  wincompat::detail::CountObject("window", +1);
  // The creation messages reach the window procedure before CreateWindowExW returns; a refusal of
  // WM_NCCREATE or WM_CREATE destroys the window again.
  if (!proc(hwnd, WM_NCCREATE, 0, (LPARAM)lpParam) || proc(hwnd, WM_CREATE, 0, (LPARAM)lpParam) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  WINC_FAULT_WIN32("DestroyWindow", FALSE);
  UiState& s = State();
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto w = s.windows.find(hWnd);
    if (w == s.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->second.thread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    proc = w->second.proc;
  }
  proc(hWnd, WM_DESTROY, 0, 0);
  proc(hWnd, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.windows.erase(hWnd);
    // Messages still queued for the window are dropped with it.
    for (auto& q : s.queues) {
      auto& p = q.second.posted;
      for (auto it = p.begin(); it != p.end();) it = it->hwnd == hWnd ? p.erase(it) : it + 1;
    }
  }
  wincompat::detail::CountObject("window", -1);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.windows.count(hWnd) ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
  auto w = Lookup(hWnd);
  return w && (w->style & 0x10000000L /* WS_VISIBLE */) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  auto w = Lookup(hWnd);
  if (!w) return 0;
  if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
  return w->thread;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  auto w = Lookup(hWnd);
  if (!w || !lpString || nMaxCount <= 0) return 0;
  int n = (int)std::min<size_t>(w->title.size(), (size_t)nMaxCount - 1);
  memcpy(lpString, w->title.data(), n * sizeof(WCHAR));
  lpString[n] = 0;
  return n;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  auto w = Lookup(hWnd);
  if (!w || !lpRect) return FALSE;
  *lpRect = w->rect;
  return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND, UINT Msg, WPARAM, LPARAM) {
  // WM_NCCREATE is accepted; everything else has no default action in memory.
  return Msg == WM_NCCREATE ? TRUE : 0;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto w = Lookup(hWnd);
  return w ? w->proc(hWnd, Msg, wParam, lParam) : 0;
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT, UINT, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return Take(s, lpMsg, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND, UINT, UINT) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  UiState& s = State();
  std::unique_lock<std::mutex> g(s.lock);
  s.changed.wait(g, [&] { return Take(s, lpMsg, true); });
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }  // no keyboard input to translate

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) return 0;  // thread messages have no window procedure
  auto w = Lookup(lpMsg->hwnd);
  if (!w) return 0;
  if (w->thread != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return w->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  WINC_FAULT_WIN32("PostMessageW", FALSE);
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (!hWnd) {
    Enqueue(s, GetCurrentThreadId(), nullptr, Msg, wParam, lParam);
    return TRUE;
  }
  auto w = s.windows.find(hWnd);
  if (w == s.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Enqueue(s, w->second.thread, hWnd, Msg, wParam, lParam);
  return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  Enqueue(s, idThread, nullptr, Msg, wParam, lParam);
  return TRUE;
}

void WINAPI PostQuitMessage(int nExitCode) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  Queue& q = s.queues[GetCurrentThreadId()];
  q.quit = true;
  q.quitCode = nExitCode;
  s.changed.notify_all();
}

}  // extern "C"

// ---- Built-in classes, dialogs, icons ------------------------------------------------------

namespace {

const char16_t kDialogClass[] = u"#32770";
const char16_t kStaticClass[] = u"static";
const char16_t kProgressClass[] = u"msctls_progress32";

// Icons and their colour bitmaps are blocks of this shape; the bitmap of an icon is the icon's
// own block, so GetObjectA reads the size from either.
struct IconObject {
  LONG width, height;
  WORD bits;
};

// Icons belong to the process until DestroyIcon, as GDI objects do; the set keeps them reachable.
std::mutex g_iconLock;
std::set<IconObject*>* g_icons = new std::set<IconObject*>;

LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  auto rec = Lookup(hwnd);
  INT_PTR r = rec && rec->dlgProc ? rec->dlgProc(hwnd, msg, w, l) : 0;
  return r ? (LRESULT)r : DefWindowProcW(hwnd, msg, w, l);
}

LRESULT CALLBACK StaticClassProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  HANDLE old = nullptr;
  if (msg == STM_SETIMAGE && w == IMAGE_ICON) {
    Edit(hwnd, [&](Window& r) { old = r.image; r.image = (HANDLE)l; });
    return (LRESULT)old;
  }
  if (msg == STM_GETIMAGE && w == IMAGE_ICON) {
    Edit(hwnd, [&](Window& r) { old = r.image; });
    return (LRESULT)old;
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

LRESULT CALLBACK ProgressClassProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  LRESULT out = 0;
  switch (msg) {
    case WM_USER + 1:  // PBM_SETRANGE: returns the old range, positions clamp into the new one
      Edit(hwnd, [&](Window& r) {
        out = MAKELPARAM(r.low, r.high);
        r.low = (short)LOWORD(l);
        r.high = (short)LOWORD((DWORD)l >> 16);
        r.pos = std::min(std::max(r.pos, r.low), r.high);
      });
      return out;
    case WM_USER + 2:  // PBM_SETPOS: returns the old position
      Edit(hwnd, [&](Window& r) {
        out = r.pos;
        r.pos = std::min(std::max((int)w, r.low), r.high);
      });
      return out;
    case WM_USER + 8:  // PBM_GETPOS
      Edit(hwnd, [&](Window& r) { out = r.pos; });
      return out;
    default:
      return DefWindowProcW(hwnd, msg, w, l);
  }
}

void RegisterBuiltIn(const char16_t* name, WNDPROC proc) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.classes.emplace(name, WindowClass{proc, nullptr});
}

// Template reading: fields are little-endian and packed; strings are UTF-16 and terminated.
struct Reader {
  const BYTE* p;
  size_t size, at = 0;
  bool ok = true;
  template <typename T>
  T Get() {
    T v{};
    if (at + sizeof(T) > size) {
      ok = false;
      return v;
    }
    memcpy(&v, p + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
  std::u16string Str() {
    std::u16string out;
    while (ok) {
      char16_t c = Get<char16_t>();
      if (!c) break;
      out += c;
    }
    return out;
  }
  // A class, menu or title field: an ordinal after 0xFFFF, or a string.
  std::u16string StrOrOrd(WORD* ordinal) {
    *ordinal = 0;
    if (at + 2 <= size && p[at] == 0xFF && p[at + 1] == 0xFF) {
      at += 2;
      *ordinal = Get<WORD>();
      return std::u16string();
    }
    return Str();
  }
  void Align4() { at = (at + 3) & ~(size_t)3; }
};

struct ItemTemplate {
  DWORD style;
  short x, y, cx, cy;
  int id;
  std::u16string cls, title;
};

struct DialogTemplate {
  DWORD style;
  short x, y, cx, cy;
  std::u16string title;
  std::vector<ItemTemplate> items;
};

bool ParseTemplate(const BYTE* p, size_t size, DialogTemplate& t) {
  Reader r{p, size};
  if (r.Get<WORD>() != 1 || r.Get<WORD>() != 0xFFFF) return false;  // only extended templates
  r.Get<DWORD>();                                                     // help id
  r.Get<DWORD>();                                                     // extended style
  t.style = r.Get<DWORD>();
  WORD count = r.Get<WORD>();
  t.x = r.Get<short>(), t.y = r.Get<short>(), t.cx = r.Get<short>(), t.cy = r.Get<short>();
  WORD ord;
  r.StrOrOrd(&ord);  // menu
  r.StrOrOrd(&ord);  // class
  t.title = r.Str();
  if (t.style & (DS_SETFONT | DS_FIXEDSYS)) {
    r.Get<WORD>(), r.Get<WORD>(), r.Get<BYTE>(), r.Get<BYTE>();
    r.Str();  // typeface
  }
  for (WORD i = 0; i < count && r.ok; ++i) {
    r.Align4();
    ItemTemplate it;
    r.Get<DWORD>();  // help id
    r.Get<DWORD>();  // extended style
    it.style = r.Get<DWORD>();
    it.x = r.Get<short>(), it.y = r.Get<short>(), it.cx = r.Get<short>(), it.cy = r.Get<short>();
    it.id = (int)r.Get<DWORD>();
    WORD clsOrd;
    it.cls = r.StrOrOrd(&clsOrd);
    static const char16_t* const kOrdinalClasses[] = {u"button", u"edit", u"static", u"listbox", u"scrollbar",
                                                      u"combobox"};
    if (clsOrd >= 0x80 && clsOrd <= 0x85) it.cls = kOrdinalClasses[clsOrd - 0x80];
    it.title = r.StrOrOrd(&ord);
    WORD extra = r.Get<WORD>();
    r.at += extra;
    t.items.push_back(it);
  }
  return r.ok;
}

void DestroyWithChildren(HWND hwnd) {
  std::vector<HWND> children;
  {
    UiState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& w : s.windows)
      if (w.second.parent == hwnd) children.push_back(w.first);
  }
  for (HWND c : children) DestroyWindow(c);
  DestroyWindow(hwnd);
}

}  // namespace

namespace wincompat::testing {

void SetWindowDpi(UINT dpi) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  s.dpi = dpi ? dpi : 96;
}

HWND ForegroundWindowForTest() {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.foreground;
}

HWND InsertAfterForTest(HWND hwnd) {
  auto w = Lookup(hwnd);
  return w ? w->insertAfter : nullptr;
}

std::vector<HWND> DialogsForTest() {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<HWND> out;
  for (auto& w : s.windows)
    if (w.second.className == kDialogClass) out.push_back(w.first);
  return out;
}

}  // namespace wincompat::testing

extern "C" {

// Registers the progress bar class; the other classes of the flags are not provided.
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
  WINC_FAULT_WIN32("InitCommonControlsEx", FALSE);
  if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  if (picce->dwICC & ICC_PROGRESS_CLASS) RegisterBuiltIn(kProgressClass, ProgressClassProc);
  return TRUE;
}

// Returns -1 when the template is missing or unreadable or a window cannot be created, as
// Windows does; the dialog procedure sees WM_INITDIALOG once every control exists.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
  WINC_FAULT_WIN32("DialogBoxParamA", -1);
  HRSRC res = FindResourceA(hInstance, lpTemplateName, RT_DIALOG);
  if (!res) return -1;
  DialogTemplate t;
  if (!ParseTemplate((const BYTE*)LockResource(LoadResource(hInstance, res)), SizeofResource(hInstance, res), t)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return -1;
  }
  RegisterBuiltIn(kDialogClass, DialogClassProc);
  RegisterBuiltIn(kStaticClass, StaticClassProc);
  UINT dpi = State().dpi;
  auto px = [&](int v, int base, int div) { return v * base * (int)dpi / (96 * div); };
  RECT r{0, 0, px(t.cx, 6, 4), px(t.cy, 13, 8)};
  AdjustWindowRect(&r, t.style, FALSE);
  int w = r.right - r.left, h = r.bottom - r.top;
  // DS_CENTER centres on a 1920 x 1080 work area.
  int x = (t.style & DS_CENTER) ? (1920 - w) / 2 : px(t.x, 6, 4);
  int y = (t.style & DS_CENTER) ? (1080 - h) / 2 : px(t.y, 13, 8);
  HWND dlg = CreateWindowExW(0, (LPCWSTR)kDialogClass, (LPCWSTR)t.title.c_str(), t.style, x, y, w, h, hWndParent,
                             nullptr, hInstance, nullptr);
  if (!dlg) return -1;
  Edit(dlg, [&](Window& rec) { rec.dlgProc = lpDialogFunc; });
  for (const ItemTemplate& it : t.items) {
    HWND c = CreateWindowExW(0, (LPCWSTR)it.cls.c_str(), (LPCWSTR)it.title.c_str(), it.style, px(it.x, 6, 4),
                             px(it.y, 13, 8), px(it.cx, 6, 4), px(it.cy, 13, 8), dlg, nullptr, hInstance, nullptr);
    if (!c) {
      DWORD err = GetLastError();
      DestroyWithChildren(dlg);
      SetLastError(err);
      return -1;
    }
    Edit(c, [&](Window& rec) { rec.id = it.id; });
  }
  lpDialogFunc(dlg, WM_INITDIALOG, 0, dwInitParam);
  // The modal loop: posted messages are dispatched until EndDialog is called from any thread.
  UiState& s = State();
  INT_PTR result = 0;
  for (;;) {
    MSG m{};
    {
      std::unique_lock<std::mutex> g(s.lock);
      bool ended = false;
      s.changed.wait(g, [&] {
        auto rec = s.windows.find(dlg);
        ended = rec == s.windows.end() || rec->second.ended;
        if (ended && rec != s.windows.end()) result = rec->second.result;
        return ended || Take(s, &m, true);
      });
      if (ended) break;
    }
    if (m.message == WM_QUIT) {
      PostQuitMessage((int)m.wParam);  // a quit ends the loop and stays for the outer loop
      break;
    }
    DispatchMessageW(&m);
  }
  if (IsWindow(dlg)) DestroyWithChildren(dlg);
  return result;
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
  bool ok = Edit(hDlg, [&](Window& r) {
    r.ended = true;
    r.result = nResult;
  });
  State().changed.notify_all();
  return ok ? TRUE : FALSE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& w : s.windows)
    if (w.second.parent == hDlg && w.second.id == nIDDlgItem) return w.first;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  return c ? SendMessageW(c, Msg, wParam, lParam) : 0;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  return Edit(hWnd, [&](Window& r) { r.title = Text(lpString); }) ? TRUE : FALSE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.windows.count(hWnd)) return FALSE;
  s.foreground = hWnd;
  return TRUE;
}

// Child rectangles are kept in the parent's client coordinates (GetWindowRect returns them so).
BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  WINC_FAULT_WIN32("SetWindowPos", FALSE);
  return Edit(hWnd, [&](Window& r) {
           if (!(uFlags & SWP_NOMOVE)) {
             int w = r.rect.right - r.rect.left, h = r.rect.bottom - r.rect.top;
             r.rect = RECT{X, Y, X + w, Y + h};
           }
           if (!(uFlags & SWP_NOSIZE)) {
             r.rect.right = r.rect.left + cx;
             r.rect.bottom = r.rect.top + cy;
           }
           if (!(uFlags & SWP_NOZORDER)) r.insertAfter = hWndInsertAfter;
         })
             ? TRUE
             : FALSE;
}

// Frame metrics of 96 DPI: a caption of 23 pixels, a dialog frame of 3, a thin border of 1, a
// sizing frame of 4 more; menus are not drawn.
BOOL WINAPI AdjustWindowRect(LPRECT lpRect, DWORD dwStyle, BOOL) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int frame = (dwStyle & WS_DLGFRAME) ? 3 : (dwStyle & WS_BORDER) ? 1 : 0;
  if (dwStyle & WS_THICKFRAME) frame += 4;
  int caption = ((dwStyle & WS_CAPTION) == WS_CAPTION) ? 23 : 0;
  lpRect->left -= frame;
  lpRect->right += frame;
  lpRect->top -= frame + caption;
  lpRect->bottom += frame;
  return TRUE;
}

UINT WINAPI GetDpiForWindow(HWND hwnd) {
  UiState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  return s.windows.count(hwnd) ? s.dpi : 0;
}

// Icons from RT_GROUP_ICON and RT_ICON resources; the image bits are not decoded, only the size
// (from the BITMAPINFOHEADER or PNG header of the icon image, or the asked size) is kept.
HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, int cx, int cy, UINT fuLoad) {
  WINC_FAULT_WIN32("LoadImageA", nullptr);
  if (type != IMAGE_ICON) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HRSRC group = FindResourceA(hInst, name, RT_GROUP_ICON);
  if (!group) return nullptr;
  int id = LookupIconIdFromDirectoryEx((PBYTE)LockResource(LoadResource(hInst, group)), TRUE, cx, cy, fuLoad);
  HRSRC icon = id ? FindResourceA(hInst, MAKEINTRESOURCEA(id), RT_ICON) : nullptr;
  if (!icon) return nullptr;
  return CreateIconFromResourceEx((PBYTE)LockResource(LoadResource(hInst, icon)), SizeofResource(hInst, icon), TRUE,
                                  0x00030000, cx, cy, fuLoad);
}

// Picks the entry of the exact size, else the smallest larger one, else the largest.
int WINAPI LookupIconIdFromDirectoryEx(PBYTE presbits, BOOL, int cxDesired, int cyDesired, UINT) {
  if (!presbits) return 0;
  WORD count;
  memcpy(&count, presbits + 4, 2);
  int best = 0, bestSize = -1;
  bool bestLarger = false;
  for (WORD i = 0; i < count; ++i) {
    const BYTE* e = presbits + 6 + 14 * i;
    int w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    WORD id;
    memcpy(&id, e + 12, 2);
    if (w == cxDesired && h == cyDesired) return id;
    bool larger = w >= cxDesired;
    if (best == 0 || (larger && (!bestLarger || w < bestSize)) || (!larger && !bestLarger && w > bestSize)) {
      best = id, bestSize = w, bestLarger = larger;
    }
  }
  return best;
}

HICON WINAPI CreateIconFromResourceEx(PBYTE presbits, DWORD dwResSize, BOOL, DWORD, int cxDesired, int cyDesired,
                                      UINT) {
  WINC_FAULT_WIN32("CreateIconFromResourceEx", nullptr);
  if (!presbits || dwResSize < 24) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  LONG w = 0, h = 0;
  if (presbits[0] == 0x89 && presbits[1] == 'P') {
    w = (presbits[16] << 24) | (presbits[17] << 16) | (presbits[18] << 8) | presbits[19];
    h = (presbits[20] << 24) | (presbits[21] << 16) | (presbits[22] << 8) | presbits[23];
  } else {
    memcpy(&w, presbits + 4, 4);
    memcpy(&h, presbits + 8, 4);
    h /= 2;  // the height counts the mask too
  }
  auto* icon = new IconObject{cxDesired ? cxDesired : w, cyDesired ? cyDesired : h, 32};
  {
    std::lock_guard<std::mutex> g(g_iconLock);
    g_icons->insert(icon);
  }
  wincompat::detail::CountObject("icon", +1);
  return (HICON)icon;
}

BOOL WINAPI DestroyIcon(HICON hIcon) {
  {
    std::lock_guard<std::mutex> g(g_iconLock);
    if (!hIcon || !g_icons->erase((IconObject*)hIcon)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete (IconObject*)hIcon;
  wincompat::detail::CountObject("icon", -1);
  return TRUE;
}

// The colour and mask bitmaps name the icon itself and need no DeleteObject.
BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo) {
  if (!hIcon || !piconinfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *piconinfo = ICONINFO{TRUE, 0, 0, (HBITMAP)hIcon, (HBITMAP)hIcon};
  return TRUE;
}

int WINAPI GetObjectA(HANDLE h, int c, LPVOID pv) {
  if (!h || !pv || c < (int)sizeof(BITMAP)) return 0;
  const IconObject* o = (const IconObject*)h;
  BITMAP b{0, o->width, o->height, o->width * 4, 1, o->bits, nullptr};
  memcpy(pv, &b, sizeof b);
  return (int)sizeof b;
}

BOOL WINAPI DeleteObject(HGDIOBJ) { return TRUE; }

}  // extern "C"

extern "C" LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  // Only the style is kept.
  auto w = Lookup(hWnd);
  if (!w) return 0;
  if (nIndex != GWL_STYLE) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return (LONG_PTR)w->style;
}
