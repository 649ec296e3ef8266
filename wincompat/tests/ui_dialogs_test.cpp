// Dialogs from an extended template in the program's resources: controls placed in dialog units,
// the modal loop ended by EndDialog from a posted message or another thread, the progress bar's
// range, and the failures that make DialogBoxParamA return -1.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "commctrl.h"
#include "windows.h"
#include "wincompat/resources.h"
#include "wincompat/testing.h"
#include "wincompat/ui_testing.h"

namespace {

struct Bytes {
  std::vector<BYTE> b;
  template <typename T>
  void Put(T v) {
    b.insert(b.end(), (BYTE*)&v, (BYTE*)&v + sizeof v);
  }
  void Str(const char16_t* s) {
    do Put<char16_t>(*s);
    while (*s++);
  }
  void Align() {
    while (b.size() % 4) b.push_back(0);
  }
};

// A .res file holding dialog 7: a caption, a static icon control 5 and a progress bar 6.
std::vector<BYTE> DialogRes() {
  Bytes t;
  t.Put<WORD>(1), t.Put<WORD>(0xFFFF), t.Put<DWORD>(0), t.Put<DWORD>(0);
  t.Put<DWORD>(WS_POPUP | WS_CAPTION | DS_SETFONT | DS_CENTER);
  t.Put<WORD>(2);
  t.Put<short>(0), t.Put<short>(0), t.Put<short>(100), t.Put<short>(50);
  t.Put<WORD>(0), t.Put<WORD>(0);  // no menu, the dialog class
  t.Str(u"Test");
  t.Put<WORD>(8), t.Put<WORD>(400), t.Put<BYTE>(0), t.Put<BYTE>(1);
  t.Str(u"MS Shell Dlg");
  t.Align();
  t.Put<DWORD>(0), t.Put<DWORD>(0), t.Put<DWORD>(WS_CHILD | WS_VISIBLE | SS_ICON);
  t.Put<short>(8), t.Put<short>(8), t.Put<short>(20), t.Put<short>(20);
  t.Put<DWORD>(5);
  t.Put<WORD>(0xFFFF), t.Put<WORD>(0x0082), t.Put<WORD>(0xFFFF), t.Put<WORD>(101), t.Put<WORD>(0);
  t.Align();
  t.Put<DWORD>(0), t.Put<DWORD>(0), t.Put<DWORD>(WS_CHILD | WS_VISIBLE | WS_BORDER);
  t.Put<short>(4), t.Put<short>(40), t.Put<short>(92), t.Put<short>(8);
  t.Put<DWORD>(6);
  t.Str(u"MSCTLS_PROGRESS32");  // class names compare without case
  t.Str(u"");
  t.Put<WORD>(0);

  Bytes r;
  auto header = [&](WORD type, WORD name, DWORD size) {
    r.Put<DWORD>(size), r.Put<DWORD>(32);
    r.Put<WORD>(0xFFFF), r.Put<WORD>(type), r.Put<WORD>(0xFFFF), r.Put<WORD>(name);
    r.Put<DWORD>(0), r.Put<WORD>(0), r.Put<WORD>(0x409), r.Put<DWORD>(0), r.Put<DWORD>(0);
  };
  header(0, 0, 0);
  header(5, 7, (DWORD)t.b.size());
  r.b.insert(r.b.end(), t.b.begin(), t.b.end());
  r.Align();
  return r.b;
}

void RegisterOnce() {
  static std::vector<BYTE>* res = new std::vector<BYTE>(DialogRes());
  static bool done = (wincompat_register_program_resources(res->data(), res->size()), true);
  (void)done;
}

struct Seen {
  RECT icon{}, bar{}, window{};
  std::string title;
  LRESULT oldPos = -1, pos = -1;
  std::thread closer;
} g_seen;

INT_PTR CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_INITDIALOG) {
    GetWindowRect(GetDlgItem(h, 5), &g_seen.icon);
    GetWindowRect(GetDlgItem(h, 6), &g_seen.bar);
    GetWindowRect(h, &g_seen.window);
    WCHAR t[32];
    int n = GetWindowTextW(h, t, 32);
    g_seen.title.assign(t, t + n);
    SendDlgItemMessageW(h, 6, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendDlgItemMessageW(h, 6, PBM_SETPOS, 30, 0);
    g_seen.oldPos = SendDlgItemMessageW(h, 6, PBM_SETPOS, 250, 0);
    g_seen.pos = SendDlgItemMessageW(h, 6, PBM_GETPOS, 0, 0);
    if (l == 1) PostMessageW(h, WM_USER, 42, 0);
    else g_seen.closer = std::thread([h] { EndDialog(h, 43); });
    return TRUE;
  }
  if (m == WM_USER) {
    EndDialog(h, (INT_PTR)w);
    return TRUE;
  }
  return FALSE;
}

TEST(UiDialogs, TemplateControlsAndTheModalLoop) {
  RegisterOnce();
  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_PROGRESS_CLASS};
  ASSERT_TRUE(InitCommonControlsEx(&classes));
  struct Case {
    LPARAM how;
    INT_PTR result;
  } cases[] = {{1, 42} /* a posted message ends it */, {2, 43} /* another thread ends it */};
  for (const Case& c : cases) {
    int64_t windows = wincompat::testing::LiveObjects("window");
    EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(7), nullptr, Proc, c.how), c.result);
    if (g_seen.closer.joinable()) g_seen.closer.join();
    EXPECT_EQ(wincompat::testing::LiveObjects("window"), windows);  // the dialog and its controls
    // Dialog units at 96 DPI: 6 x 13 pixel base units over 4 x 8.
    EXPECT_EQ(g_seen.icon.left, 12); EXPECT_EQ(g_seen.icon.top, 13);
    EXPECT_EQ(g_seen.icon.right, 42); EXPECT_EQ(g_seen.icon.bottom, 45);
    EXPECT_EQ(g_seen.bar.left, 6); EXPECT_EQ(g_seen.bar.top, 65);
    EXPECT_EQ(g_seen.bar.right - g_seen.bar.left, 138);
    // The client area of 150 x 81 in the caption's frame, centred.
    EXPECT_EQ(g_seen.window.right - g_seen.window.left, 156);
    EXPECT_EQ(g_seen.window.bottom - g_seen.window.top, 81 + 26 + 3);
    EXPECT_EQ(g_seen.window.left, (1920 - 156) / 2);
    EXPECT_EQ(g_seen.title, "Test");
    EXPECT_EQ(g_seen.oldPos, 30);
    EXPECT_EQ(g_seen.pos, 100);
  }
}

TEST(UiDialogs, FailuresReturnMinusOne) {
  RegisterOnce();
  // Without InitCommonControlsEx the progress bar class does not exist.
  struct Case {
    const char* what;
    LPCSTR name;
    DWORD error;
  } cases[] = {{"no progress class", MAKEINTRESOURCEA(7), ERROR_CANNOT_FIND_WND_CLASS},
               {"no such template", MAKEINTRESOURCEA(8), ERROR_RESOURCE_NAME_NOT_FOUND}};
  for (const Case& c : cases) {
    int64_t windows = wincompat::testing::LiveObjects("window");
    EXPECT_EQ(DialogBoxParamA(nullptr, c.name, nullptr, Proc, 1), -1) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(wincompat::testing::LiveObjects("window"), windows) << c.what;
  }
}

}  // namespace
