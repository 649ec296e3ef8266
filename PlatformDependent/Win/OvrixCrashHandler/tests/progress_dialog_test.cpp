// The progress window in the layer's window system: its layout at two DPIs, the title and icon
// from the player's executable, the bar, Finish and Close, and a dialog that fails to create.
// The dialog shows once per process, so each test shows it at most once (each test runs in its
// own process).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ProgressDialog.h"
#include "commctrl.h"
#include "wincompat/testing.h"
#include "wincompat/ui_testing.h"

namespace {

WideText W(const char* s) { return Utf8ToWide(s); }

WideText OwnExecutable() {
  WCHAR path[4096];
  GetModuleFileNameW(nullptr, path, 4096);
  return path;
}

RECT Rect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

int BarPosition(HWND dialog) { return (int)SendDlgItemMessageW(dialog, 1001, PBM_GETPOS, 0, 0); }

std::string Title(HWND window) {
  WCHAR text[1024];
  int n = GetWindowTextW(window, text, 1024);
  return WideToUtf8(WideText(text, n));
}

struct LayoutCase {
  const char* name;
  UINT dpi;
  bool hideDpiQuery;
  int icon, badge, barWidth, barHeight, margin;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ProgressLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ProgressLayout, IconsBadgeAndBarFollowTheWindowScale) {
  const LayoutCase& c = GetParam();
  wincompat::testing::SetWindowDpi(c.dpi);
  wincompat::testing::HideExport("GetDpiForWindow", c.hideDpiQuery);
  ProgressDialog& dialog = ProgressDialog::Get();
  ASSERT_TRUE(dialog.ShowDialog(OwnExecutable(), W("Ovrix Player"), W("crashed")));
  HWND window = dialog.Window();
  HWND icon = GetDlgItem(window, 1002), badge = GetDlgItem(window, 1003), bar = GetDlgItem(window, 1001);

  const int m = c.margin, left = m + (c.barWidth - c.icon) / 2;
  RECT want = {left, m, left + c.icon, m + c.icon};
  RECT got = Rect(icon);
  EXPECT_EQ(got.left, want.left); EXPECT_EQ(got.top, want.top);
  EXPECT_EQ(got.right, want.right); EXPECT_EQ(got.bottom, want.bottom);
  got = Rect(badge);
  EXPECT_EQ(got.left, want.left); EXPECT_EQ(got.top, want.top);
  EXPECT_EQ(got.right - got.left, c.badge); EXPECT_EQ(got.bottom - got.top, c.badge);
  EXPECT_EQ(wincompat::testing::InsertAfterForTest(badge), icon);  // the badge lies over the icon
  got = Rect(bar);
  EXPECT_EQ(got.left, m); EXPECT_EQ(got.top, m + c.icon + m);
  EXPECT_EQ(got.right - got.left, c.barWidth); EXPECT_EQ(got.bottom - got.top, c.barHeight);

  // The client area holds both with a margin all round; the frame comes from AdjustWindowRect.
  RECT client = {0, 0, m + c.barWidth + m, m + c.icon + m + c.barHeight + m};
  AdjustWindowRect(&client, (DWORD)GetWindowLongPtrW(window, GWL_STYLE), FALSE);
  got = Rect(window);
  EXPECT_EQ(got.right - got.left, client.right - client.left);
  EXPECT_EQ(got.bottom - got.top, client.bottom - client.top);
  EXPECT_EQ(wincompat::testing::ForegroundWindowForTest(), window);
  EXPECT_TRUE(dialog.CloseDialog());
  wincompat::testing::HideExport("GetDpiForWindow", false);
}

INSTANTIATE_TEST_SUITE_P(
    Dpi, ProgressLayout,
    ::testing::Values(LayoutCase{"dpi96", 96, false, 128, 32, 340, 8, 25},
                      LayoutCase{"dpi144", 144, false, 192, 48, 510, 12, 37},
                      // Without the per-window query the window lays out at scale 1.
                      LayoutCase{"dpi144_no_query", 144, true, 128, 32, 340, 8, 25}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST(ProgressDialogTitle, NameFromTheExecutableAndCutToTheBuffer) {
  struct Case {
    const char* path;
    const char* name;
    std::string text, want;
  } cases[] = {
      {"C:\\Games\\Demo.exe", "", "crashed", "Demo.exe - crashed"},
      {"/games/linux/Demo", "", "x", "Demo - x"},
      {"Bare.exe", "", "x", "Bare.exe - x"},
      {"C:\\Games\\Demo.exe", "Ovrix Player", "crashed", "Ovrix Player - crashed"},
      {"C:\\A.exe", "A", std::string(600, 'y'), "A - " + std::string(511 - 4, 'y')},
  };
  for (const Case& c : cases) {
    WideText name = ProgressDialogAppName(W(c.path), W(c.name));
    EXPECT_EQ(WideToUtf8(ProgressDialogTitle(name, W(c.text.c_str()))), c.want) << c.path;
  }
}

TEST(ProgressDialog, TitleAndIconComeFromThePlayersExecutable) {
  ProgressDialog& dialog = ProgressDialog::Get();
  // This test program carries the handler's icons, so it stands in for a player with an icon.
  ASSERT_TRUE(dialog.ShowDialog(OwnExecutable(), W(""), W("Out of memory")));
  HWND window = dialog.Window();
  std::string exe = WideToUtf8(OwnExecutable());
  EXPECT_EQ(Title(window), exe.substr(exe.find_last_of('/') + 1) + " - Out of memory");
  // Icons 101 and 107 of the dialog, and the player's icon that replaced 101.
  EXPECT_EQ(wincompat::testing::LiveObjects("icon"), 3);
  EXPECT_TRUE(dialog.CloseDialog());
}

TEST(ProgressDialog, PlayerWithoutIconsChangesOnlyTheTitle) {
  ProgressDialog& dialog = ProgressDialog::Get();
  ASSERT_TRUE(dialog.ShowDialog(W("C:\\Games\\Demo.exe"), W(""), W("crashed")));
  HWND window = dialog.Window();
  EXPECT_EQ(Title(window), "Demo.exe - crashed");
  EXPECT_EQ(wincompat::testing::LiveObjects("icon"), 2);
  RECT icon = Rect(GetDlgItem(window, 1002));
  EXPECT_EQ(icon.right - icon.left, 128);
  EXPECT_TRUE(dialog.CloseDialog());
}

TEST(ProgressDialog, ProgressIsLimitedToTheBarsRange) {
  ProgressDialog& dialog = ProgressDialog::Get();
  ASSERT_TRUE(dialog.ShowDialog(W("C:\\Games\\Demo.exe"), W("Demo"), W("crashed")));
  HWND window = dialog.Window();
  EXPECT_EQ(BarPosition(window), 0);
  struct Case {
    int set, want;
  } cases[] = {{40, 40}, {-5, 0}, {250, 100}, {80, 80}, {100, 100}, {0, 0}};
  for (const Case& c : cases) {
    dialog.SetProgress(c.set);
    EXPECT_EQ(BarPosition(window), c.want) << c.set;
  }
  EXPECT_TRUE(dialog.IsRunning());
  EXPECT_TRUE(dialog.CloseDialog());
  EXPECT_FALSE(dialog.IsRunning());
  // The window stays recorded: the dialog does not show twice, and the rest return at once.
  EXPECT_FALSE(dialog.ShowDialog(W("C:\\Games\\Demo.exe"), W("Demo"), W("again")));
  dialog.SetProgress(50);
  EXPECT_TRUE(dialog.CloseDialog());
  EXPECT_TRUE(dialog.FinishDialog());
}

TEST(ProgressDialog, FinishFillsTheBarAndWaitsForTheUser) {
  ProgressDialog& dialog = ProgressDialog::Get();
  ASSERT_TRUE(dialog.ShowDialog(W("C:\\Games\\Demo.exe"), W("Demo"), W("crashed")));
  HWND window = dialog.Window();
  dialog.SetProgress(40);
  std::future<bool> finished = std::async(std::launch::async, [&] { return dialog.FinishDialog(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (BarPosition(window) != 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(BarPosition(window), 100);
  // Finish still waits: the user has not closed the window.
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(dialog.IsRunning());
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));  // the user closes it
  EXPECT_TRUE(finished.get());
  EXPECT_FALSE(dialog.IsRunning());
}

TEST(ProgressDialog, NothingToCloseOrFinishBeforeShow) {
  ProgressDialog& dialog = ProgressDialog::Get();
  EXPECT_FALSE(dialog.CloseDialog());
  EXPECT_FALSE(dialog.FinishDialog());
  EXPECT_FALSE(dialog.IsRunning());
  dialog.SetProgress(50);  // no window: no effect
}

TEST(ProgressDialog, DialogThatFailsToCreateDoesNotHangShow) {
  struct Case {
    const char* api;
    // First: once registered, the progress bar class stays for the process.
  } cases[] = {{"InitCommonControlsEx"}, {"DialogBoxParamA"}, {"FindResourceA"}};
  ProgressDialog& dialog = ProgressDialog::Get();
  for (const Case& c : cases) {
    wincompat::testing::FailCall(c.api, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(dialog.ShowDialog(W("C:\\Games\\Demo.exe"), W("Demo"), W("crashed"))) << c.api;
    EXPECT_EQ(dialog.Window(), nullptr) << c.api;
    EXPECT_FALSE(dialog.CloseDialog()) << c.api;
    wincompat::testing::ClearFailures();
  }
  // Nothing was recorded, so a later attempt can still show it.
  EXPECT_TRUE(dialog.ShowDialog(W("C:\\Games\\Demo.exe"), W("Demo"), W("crashed")));
  EXPECT_TRUE(dialog.CloseDialog());
}

}  // namespace
