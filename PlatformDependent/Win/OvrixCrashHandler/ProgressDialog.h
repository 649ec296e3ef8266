// The progress window shown while a crash is handled: the crashed program's icon, a title of the
// application name and the info text, and a bar. The dialog runs its modal loop on a thread of
// its own; the main thread talks to it only with messages sent under the object's lock.
#pragma once
#include <windows.h>

#include "CrashPieces.h"
#include "Runtime/Threads/Mutex.h"
#include "WideText.h"

class ProgressDialog : public CrashProgressDialog {
 public:
  // The process-wide dialog, created on first use.
  static ProgressDialog& Get();

  // False when a window was already recorded (the dialog shows once per process) or the dialog
  // could not be created.
  bool ShowDialog(const WideText& executable, const WideText& appName, const WideText& text);
  // Both false without a window; otherwise wait until the dialog thread has ended.
  bool CloseDialog();
  bool FinishDialog();
  bool IsRunning();

  void Show(const WideText& executable, const WideText& appName, const WideText& info) override {
    ShowDialog(executable, appName, info);
  }
  void SetProgress(int percent) override;
  void Finish() override { FinishDialog(); }
  void Close() override { CloseDialog(); }

  // The recorded window, none until the dialog has initialised.
  HWND Window();

 private:
  static DWORD WINAPI DialogThreadMain(LPVOID);
  static INT_PTR CALLBACK ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void UpdateIconAndTitle();
  // Waits until the dialog thread has ended.
  void WaitForThread();

  Mutex m_Mutex;
  HANDLE m_Thread = nullptr;
  HANDLE m_Ready = nullptr;
  WideText m_ExecutablePath, m_AppName, m_Text;
  HWND m_Window = nullptr;
};

// The name the title shows: the given one, else the executable's file name.
WideText ProgressDialogAppName(const WideText& executable, const WideText& appName);
// "<name> - <text>", cut to 511 UTF-16 units.
WideText ProgressDialogTitle(const WideText& name, const WideText& text);
// The window's DPI over 96; 1.0 where the system lacks the per-window query.
float GetWindowDpiScale(HWND window);
