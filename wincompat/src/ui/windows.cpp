// Windows and message queues in memory. A window belongs to the thread that created it; each
// thread has one queue of posted messages and a quit flag, as on Windows.
// Leaves out: painting, input, sent messages between threads (SendMessageW only calls the window
// procedure on the owner thread), message filters other than "all", timers, window hierarchy
// beyond storing the parent, and class styles.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "windows.h"
#include "wincompat/layer.h"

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
};

UiState& State() {
  static UiState* s = new UiState;  // lives as long as the process, like the window station
  return *s;
}

std::u16string Text(LPCWSTR s) { return s ? std::u16string((const char16_t*)s) : std::u16string(); }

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
  std::u16string name = Text(c->lpszClassName);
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
  std::u16string name = Text(lpClassName);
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
    auto c = s.classes.find(Text(lpClassName));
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
