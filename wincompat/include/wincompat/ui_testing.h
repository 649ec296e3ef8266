// Test controls over the layer's windows: the DPI that windows report, and what the window
// system recorded (foreground window, z-order requests, the open dialogs).
#pragma once
#include <string>
#include <vector>

#include "windows.h"

namespace wincompat::testing {

// The DPI every window reports (GetDpiForWindow) and dialog units scale with; 0 restores 96.
void SetWindowDpi(UINT dpi);
HWND ForegroundWindowForTest();
// The window that the last SetWindowPos without SWP_NOZORDER put this one after.
HWND InsertAfterForTest(HWND hwnd);
std::vector<HWND> DialogsForTest();
// Makes GetProcAddress report the export missing (ERROR_PROC_NOT_FOUND), as on a system that
// lacks it; false makes it visible again.
void HideExport(const std::string& name, bool hidden);

}  // namespace wincompat::testing
