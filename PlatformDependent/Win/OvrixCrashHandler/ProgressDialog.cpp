/*
 * Runs a modal progress window on a thread of its own while other threads drive it. ShowDialog
 * starts that thread, waits until WM_INITDIALOG has recorded the window and signalled, then sends
 * the icon and title; SetProgress, CloseDialog and FinishDialog send further messages. Senders
 * hold the mutex until the dialog procedure has answered, so the procedure may take it only in
 * WM_INITDIALOG, before a window is known to send to. The recorded window is never cleared, so one
 * successful show uses the object up.
 */
#include "ProgressDialog.h"

#include <commctrl.h>

#include <algorithm>

namespace {

const int kDialogResource = 102;
const int kProgressBarId = 1001;
const int kLargeIconId = 1002;
const int kSmallIconId = 1003;
const int kAppIconGroup = 101;
const int kAlertIconGroup = 107;
const UINT kSetProgressMessage = WM_USER + 0x100;
const UINT kSetIconAndTitleMessage = WM_USER + 0x101;
const UINT kFillMessage = WM_USER + 0x102;
// Resource types for the ANSI resource calls (RT_ICON and RT_GROUP_ICON follow UNICODE).
const LPCSTR kIconType = MAKEINTRESOURCEA(3);
const LPCSTR kIconGroupType = MAKEINTRESOURCEA(14);
// The title buffer, in UTF-16 units with its terminator.
const size_t kTitleUnits = 512;

// GetIconInfo hands out copies of the icon's bitmaps, which must be deleted here; the icon itself
// stays with the control. Without an icon or a colour bitmap the square fallback size is returned.
SIZE IconSize(HWND window, int control, LONG fallback) {
  SIZE size = {fallback, fallback};
  HICON icon = (HICON)SendDlgItemMessageW(window, control, STM_GETIMAGE, IMAGE_ICON, 0);
  ICONINFO info = {};
  if (!icon || !GetIconInfo(icon, &info)) return size;
  BITMAP bitmap = {};
  if (info.hbmColor && GetObjectA(info.hbmColor, sizeof bitmap, &bitmap)) size = {bitmap.bmWidth, bitmap.bmHeight};
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return size;
}

void Place(HWND window, int control, HWND after, const RECT& r, UINT flags) {
  SetWindowPos(GetDlgItem(window, control), after, r.left, r.top, r.right - r.left, r.bottom - r.top,
               flags | SWP_NOACTIVATE);
}

// Sizes the window around a centred large icon with the badge on its corner and the bar below.
void LayoutProgressDialog(HWND window, int width, int barHeight, int margin) {
  SIZE large = IconSize(window, kLargeIconId, 128);
  SIZE small = IconSize(window, kSmallIconId, 32);
  // With a 128 pixel icon, width 340, bar height 8 and margin 25, the icon spans (131, 25) to
  // (259, 153) and the bar (25, 178) to (365, 186), which makes a client area of 390 by 211.
  RECT largeRect = {margin + (width - large.cx) / 2, margin, 0, 0};
  largeRect.right = largeRect.left + large.cx;
  largeRect.bottom = largeRect.top + large.cy;
  RECT smallRect = {largeRect.left, largeRect.top, largeRect.left + small.cx, largeRect.top + small.cy};
  RECT barRect = {margin, largeRect.bottom + margin, margin + std::max<LONG>(width, large.cx),
                  largeRect.bottom + margin + barHeight};
  RECT frame = {std::min(largeRect.left, barRect.left) - margin, std::min(largeRect.top, barRect.top) - margin,
                std::max(largeRect.right, barRect.right) + margin, std::max(largeRect.bottom, barRect.bottom) + margin};
  AdjustWindowRect(&frame, (DWORD)GetWindowLongPtrW(window, GWL_STYLE), FALSE);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Place(window, kLargeIconId, nullptr, largeRect, SWP_NOZORDER);
  // The badge overlaps the large icon, so its z-order matters: without SWP_NOZORDER it is inserted
  // directly behind that icon in the order.
  Place(window, kSmallIconId, GetDlgItem(window, kLargeIconId), smallRect, 0);
  Place(window, kProgressBarId, nullptr, barRect, SWP_NOZORDER);
}

void SetIcon(HWND window, int control, int group, int size) {
  HANDLE icon = LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(group), IMAGE_ICON, size, size, 0);
  if (icon) SendDlgItemMessageW(window, control, STM_SETIMAGE, IMAGE_ICON, (LPARAM)icon);
}

// Returning FALSE stops the enumeration after the first name. A numeric id such as 101 becomes
// "#101", which FindResourceA reads as a number, so one string covers both kinds of name.
BOOL CALLBACK TakeFirstResourceName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param) {
  std::string& out = *(std::string*)param;
  out = IS_INTRESOURCE(name) ? "#" + std::to_string((unsigned)(ULONG_PTR)name) : std::string(name);
  return FALSE;
}

// The first icon group of the file, at the given size; none on any failure.
HICON LoadFirstIcon(const WideText& path, int size) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return nullptr;
  HICON icon = nullptr;
  std::string group;
  // The result is not checked, since stopping early also makes the call return FALSE; an empty
  // group means that nothing was found.
  EnumResourceNamesA(module, kIconGroupType, TakeFirstResourceName, (LONG_PTR)&group);
  HRSRC groupInfo = group.empty() ? nullptr : FindResourceA(module, group.c_str(), kIconGroupType);
  HGLOBAL groupData = groupInfo ? LoadResource(module, groupInfo) : nullptr;
  PBYTE directory = groupData ? (PBYTE)LockResource(groupData) : nullptr;
  int id = directory ? LookupIconIdFromDirectoryEx(directory, TRUE, 256, 256, LR_DEFAULTCOLOR) : 0;
  HRSRC imageInfo = id ? FindResourceA(module, MAKEINTRESOURCEA(id), kIconType) : nullptr;
  HGLOBAL imageData = imageInfo ? LoadResource(module, imageInfo) : nullptr;
  PBYTE image = imageData ? (PBYTE)LockResource(imageData) : nullptr;
  if (image)
    icon = CreateIconFromResourceEx(image, SizeofResource(module, imageInfo), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
  // The icon is a separate object by now, so the mapping behind the resource pointers can go.
  FreeLibrary(module);
  return icon;
}

}  // namespace

WideText ProgressDialogAppName(const WideText& executable, const WideText& appName) {
  if (!appName.empty()) return appName;
  // "C:\Games\Foo.exe" gives "Foo.exe"; the extension stays.
  size_t cut = executable.find_last_of(TEXT("\\/"));
  return cut == WideText::npos ? executable : executable.substr(cut + 1);
}

// "<name> - <text>", cut to the title buffer.
WideText ProgressDialogTitle(const WideText& name, const WideText& text) {
  WideText title = name + TEXT(" - ") + text;
  if (title.size() > kTitleUnits - 1) title.resize(kTitleUnits - 1);
  return title;
}

float GetWindowDpiScale(HWND window) {
  float scale = 1.0f;
  HMODULE user32 = LoadLibraryA("User32.dll");
  if (!user32) return scale;
  typedef UINT(WINAPI * GetDpiForWindowCall)(HWND);
  // Looked up at run time because older Windows versions lack the function, and a direct import
  // would keep the program from starting there. A window at 144 DPI gives 1.5.
  GetDpiForWindowCall getDpi = (GetDpiForWindowCall)(void*)GetProcAddress(user32, "GetDpiForWindow");
  if (getDpi) scale = (float)getDpi(window) / 96.0f;
  FreeLibrary(user32);
  return scale;
}

ProgressDialog& ProgressDialog::Get() {
  static ProgressDialog dialog;
  return dialog;
}

HWND ProgressDialog::Window() {
  MutexLock lock(m_Mutex);
  return m_Window;
}

bool ProgressDialog::ShowDialog(const WideText& executable, const WideText& appName, const WideText& text) {
  {
    // The lock must be dropped before the wait below: WM_INITDIALOG takes it on the dialog thread,
    // so holding it here would block both threads for good.
    MutexLock lock(m_Mutex);
    if (m_Window || m_Thread) return false;
    m_ExecutablePath = executable;
    m_AppName = ProgressDialogAppName(executable, appName);
    m_Text = text;
    m_Ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_Ready) return false;
    m_Thread = CreateThread(nullptr, 0, DialogThreadMain, this, 0, nullptr);
    if (!m_Thread) {
      CloseHandle(m_Ready);
      m_Ready = nullptr;
      return false;
    }
  }
  // A dialog that cannot be created ends its thread without the ready signal: wait for both.
  HANDLE waits[2] = {m_Ready, m_Thread};
  // When both handles are signalled the lower index wins, so a dialog that was closed at once
  // still counts as shown.
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    MutexLock lock(m_Mutex);
    CloseHandle(m_Thread);
    CloseHandle(m_Ready);
    m_Thread = m_Ready = nullptr;
    return false;
  }
  UpdateIconAndTitle();
  SetForegroundWindow(Window());
  return true;
}

// The argument is ignored and the dialog procedure goes through Get(), so ShowDialog works only on
// that one object.
DWORD WINAPI ProgressDialog::DialogThreadMain(LPVOID) {
  // The progress bar class comes with the Common Controls.
  HMODULE controls = LoadLibraryA("comctl32.dll");
  typedef BOOL(WINAPI * InitCall)(const INITCOMMONCONTROLSEX*);
  InitCall init = controls ? (InitCall)(void*)GetProcAddress(controls, "InitCommonControlsEx") : nullptr;
  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_PROGRESS_CLASS};
  if (init) init(&classes);
  DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kDialogResource), nullptr, ProgressDialogProc, 0);
  if (controls) FreeLibrary(controls);
  return 0;
}

INT_PTR CALLBACK ProgressDialog::ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      SendDlgItemMessageW(window, kProgressBarId, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
      SendDlgItemMessageW(window, kProgressBarId, PBM_SETPOS, 0, 0);
      float s = GetWindowDpiScale(window);
      SetIcon(window, kLargeIconId, kAppIconGroup, (int)(128 * s));
      SetIcon(window, kSmallIconId, kAlertIconGroup, (int)(32 * s));
      // The layout reads the icon sizes back from the controls, so it has to follow both SetIcon
      // calls.
      LayoutProgressDialog(window, (int)(340 * s), (int)(8 * s), (int)(25 * s));
      ProgressDialog& self = Get();
      {
        MutexLock lock(self.m_Mutex);
        self.m_Window = window;
      }
      // Signalled only after the window is recorded, because ShowDialog uses it as soon as its
      // wait ends.
      SetEvent(self.m_Ready);
      return TRUE;
    }
    case WM_CLOSE:
      EndDialog(window, LOWORD(wParam));
      return TRUE;
    case kSetProgressMessage:
      SendDlgItemMessageW(window, kProgressBarId, PBM_SETPOS, wParam, 0);
      break;
    case kSetIconAndTitleMessage:
      // Without an icon from the executable, the one set in WM_INITDIALOG stays.
      if (wParam) SendDlgItemMessageW(window, kLargeIconId, STM_SETIMAGE, IMAGE_ICON, (LPARAM)wParam);
      if (lParam) SetWindowTextW(window, (LPCWSTR)lParam);
      break;
    case kFillMessage:
      SendDlgItemMessageW(window, kProgressBarId, PBM_SETPOS, 100, 0);
      break;
  }
  return FALSE;
}

void ProgressDialog::UpdateIconAndTitle() {
  MutexLock lock(m_Mutex);
  float s = GetWindowDpiScale(m_Window);
  HICON icon = LoadFirstIcon(m_ExecutablePath, (int)(128 * s));
  WideText title = ProgressDialogTitle(m_AppName, m_Text);
  // A pointer to the local title is enough, because SendMessageW returns only after the dialog
  // thread has handled the message.
  SendMessageW(m_Window, kSetIconAndTitleMessage, (WPARAM)icon, (LPARAM)title.c_str());
}

void ProgressDialog::SetProgress(int percent) {
  MutexLock lock(m_Mutex);
  if (!m_Window) return;
  // Clamped to the bar's range of 0 to 100: -5 is sent as 0 and 140 as 100.
  SendMessageW(m_Window, kSetProgressMessage, (WPARAM)std::min(std::max(percent, 0), 100), 0);
}

// The window stays recorded after it closes, so the thread's exit code decides. The thread returns
// 0, which cannot be mistaken for STILL_ACTIVE.
bool ProgressDialog::IsRunning() {
  MutexLock lock(m_Mutex);
  if (!m_Window) return false;
  DWORD code = 0;
  return GetExitCodeThread(m_Thread, &code) && code == STILL_ACTIVE;
}

// An ended thread's handle stays signalled, so a repeated wait returns at once. Callers release
// the mutex first, or a long wait would hold up SetProgress and IsRunning.
void ProgressDialog::WaitForThread() { WaitForSingleObject(m_Thread, INFINITE); }

bool ProgressDialog::CloseDialog() {
  {
    MutexLock lock(m_Mutex);
    if (!m_Window) return false;
    SendMessageW(m_Window, WM_CLOSE, 0, 0);
  }
  WaitForThread();
  return true;
}

bool ProgressDialog::FinishDialog() {
  {
    MutexLock lock(m_Mutex);
    if (!m_Window) return false;
    SendMessageW(m_Window, kFillMessage, 0, 0);
  }
  // Until the user closes the window.
  WaitForThread();
  return true;
}
