// Windows and message queues in memory: classes, creation and destruction messages, posting to a
// window or a thread from any thread, dispatch to the window procedure, and WM_QUIT coming last.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "windows.h"
#include "wincompat/testing.h"

namespace {

// The tests drive the in-memory window layer through plain Win32 calls and compare what comes
// back. Make registers a class whose procedure is Record and creates one window of it. Record
// appends each message number to the vector that this pointer names, so a test sees what reached
// the procedure and in which order. A test aims the pointer at a local vector and clears it at the
// end of its body, before that vector is gone.
std::vector<UINT>* seen = nullptr;

// WM_USER answers twice its wParam, which lets a sender check that the procedure's own result
// travels back. The rest goes to DefWindowProcW, whose answer to WM_NCCREATE decides whether
// creation goes on.
LRESULT CALLBACK Record(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (seen) seen->push_back(m);
  if (m == WM_USER) return (LRESULT)w * 2;
  return DefWindowProcW(h, m, w, l);
}

// Each caller passes a class name of its own, because a second registration of a name fails and
// the result is not looked at here.
HWND Make(const char16_t* cls) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Record;
  wc.lpszClassName = (LPCWSTR)cls;
  RegisterClassExW(&wc);
  return CreateWindowExW(0, (LPCWSTR)cls, u"title", 0, 1, 2, 30, 40, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

TEST(UiClasses, RegisteringTwiceReportsTheClassExists) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"Twice";
  EXPECT_NE(RegisterClassExW(&wc), 0);
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_FIND_WND_CLASS);
  wc.cbSize = 0;
  EXPECT_EQ(RegisterClassExW(&wc), 0);
}

TEST(UiWindows, LifecycleMessagesAndProperties) {
  std::vector<UINT> log;
  // Set before Make, since the creation messages arrive while CreateWindowExW is still running.
  seen = &log;
  HWND w = Make(u"Life");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(log, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  RECT r{};
  ASSERT_TRUE(GetWindowRect(w, &r));
  EXPECT_EQ(r.left, 1);
  // Bottom is y plus height: 2 + 40.
  EXPECT_EQ(r.bottom, 42);
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
  EXPECT_EQ(SendMessageW(w, WM_USER, 21, 0), 42);
  PostMessageW(w, WM_USER + 5, 0, 0);  // dropped with the window
  log.clear();
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_EQ(log, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
  // The queue must be empty now: WM_USER + 5 was posted to the destroyed window and would turn up
  // here had it survived.
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  seen = nullptr;
}

TEST(UiQueue, PostedMessagesInOrderThenQuit) {
  std::vector<UINT> log;
  HWND w = Make(u"Order");
  // Set only after Make, so the log holds dispatched messages and no creation messages.
  seen = &log;
  // Requested before the posts, yet expected last: WM_QUIT is handed out only once no posted
  // message is waiting.
  PostQuitMessage(3);
  PostMessageW(w, WM_USER + 1, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0);
  PostMessageW(w, WM_USER + 3, 0, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, (UINT)(WM_USER + 1)) << "peeking leaves the message";
  std::vector<UINT> order;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    order.push_back(m.message);
    if (m.message == WM_QUIT) {
      EXPECT_EQ((int)m.wParam, 3);
      break;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3, WM_QUIT}));
  EXPECT_EQ(log, (std::vector<UINT>{WM_USER + 1, WM_USER + 3})) << "thread messages have no window procedure";
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "the quit request is taken once";
  seen = nullptr;
  DestroyWindow(w);
}

TEST(UiQueue, OtherThreadsPostIntoTheOwnersQueue) {
  HWND w = Make(u"Cross");
  std::vector<UINT> log;
  seen = &log;
  DWORD owner = GetCurrentThreadId();
  std::thread t([&] {
    EXPECT_TRUE(PostMessageW(w, WM_USER + 7, 1, 2));
    EXPECT_FALSE(DestroyWindow(w)) << "only the owner destroys its window";
    MSG none;
    EXPECT_FALSE(PeekMessageW(&none, nullptr, 0, 0, PM_REMOVE)) << "the message went to the owner's queue";
    PostThreadMessageW(owner, WM_USER + 8, 0, 0);
  });
  MSG m;
  // GetMessageW blocks until a message is there, so the test needs no sleep to wait for the other
  // thread.
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, (UINT)(WM_USER + 7));
  EXPECT_EQ(m.hwnd, w);
  DispatchMessageW(&m);
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, (UINT)(WM_USER + 8));
  t.join();
  PostQuitMessage(0);
  EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0)) << "GetMessageW answers FALSE for WM_QUIT";
  EXPECT_EQ(log, (std::vector<UINT>{WM_USER + 7}));
  seen = nullptr;
  DestroyWindow(w);
}
