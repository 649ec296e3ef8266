/*
 * Finds or creates the folders and files a crash report is written to, on top of the Win32 and
 * shell calls. The per-user folder is looked up once, with the temporary folder as its fallback,
 * and kept in a global for later calls. A crash folder takes a UTC time stamp as its name and is
 * tried under the caller's base first, then under the temporary folder. Attachment copies keep
 * their file name and get a number only when that name is in use. Failures come back as an empty
 * path or false; nothing throws or logs here.
 */
#include "HandlerFolders.h"
#include "LibraryHolders.h"

#include <objbase.h>
#include <shlobj.h>

#include <cstdio>

namespace {

// FOLDERID_LocalAppDataLow, the low-integrity local application data folder.
const GUID kLocalAppDataLow = {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
// CSIDL_APPDATA, the roaming folder. The older shell call has no number for the LocalLow folder,
// so this is the nearest it can give.
constexpr int kCsidlAppData = 26;

typedef HRESULT(WINAPI* SHGetKnownFolderPathFn)(const GUID&, DWORD, HANDLE, PWSTR*);
typedef HRESULT(WINAPI* SHGetFolderPathWFn)(HWND, int, HANDLE, DWORD, LPWSTR);

// Filled by the first GetUserDataFolder call and returned by later ones. No lock guards it.
WideText g_userDataFolder;

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

size_t LastSeparator(const WideText& path) {
  // The test comes before the decrement, so index 0 is still looked at and an empty path ends at
  // once.
  for (size_t i = path.size(); i-- > 0;)
    if (IsSeparator(path[i])) return i;
  return WideText::npos;
}

WideText AsciiToWide(const char* text) {
  WideText out;
  // Going through unsigned char keeps bytes above 127 from being sign-extended into 0xFFxx units.
  for (const char* p = text; *p; ++p) out += (WCHAR)(unsigned char)*p;
  return out;
}

// Creates "<under><suffix>" as a new folder; when that name is taken, "<under><suffix>_<n>" with
// the first free n. Two crashes in the same millisecond therefore never share a folder.
bool CreateNewFolder(const WideText& under, const WideText& suffix, WideText& folder) {
  folder = under + suffix;
  for (int n = 1;; ++n) {
    int rc = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (rc == ERROR_SUCCESS) return true;
    // Only a folder or file of that very name is a collision; a parent that cannot be made is not.
    bool taken = (rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS) &&
                 GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
    // The plain name is tried first, then _1 to _9999. On failure the folder argument still holds
    // the last name tried.
    if (!taken || n > 9999) return false;
    char number[16];
    snprintf(number, sizeof number, "_%d", n);
    folder = under + suffix + AsciiToWide(number);
  }
}

}  // namespace

WideText GetTempFolder() {
  WCHAR buffer[261] = {};
  DWORD n = GetTempPathW(261, buffer);
  // When the buffer is too small the call returns the size it needs, not a text length, so 261 or
  // more means that nothing usable was written.
  if (n == 0 || n >= 261) return WideText();
  return WideText(buffer, n);
}

// The temporary folder is the starting value and stays when the shell gives nothing.
// SHGetFolderPathW is asked only when SHGetKnownFolderPath is not exported, not when that call
// fails.
WideText GetUserDataFolder() {
  if (!g_userDataFolder.empty()) return g_userDataFolder;
  WideText result = GetTempFolder();
  HMODULE shell = LoadSystemLibrary("Shell32.dll");
  if (shell) {
    auto known = reinterpret_cast<SHGetKnownFolderPathFn>(
        reinterpret_cast<void*>(GetProcAddress(shell, "SHGetKnownFolderPath")));
    if (known) {
      PWSTR text = nullptr;
      HRESULT hr = known(kLocalAppDataLow, 0, nullptr, &text);
      if (hr >= 0 && text && text[0]) result = text;
      // The shell allocated the text, and the caller has to release it even after a failed call;
      // null is accepted.
      CoTaskMemFree(text);
    } else {
      auto older = reinterpret_cast<SHGetFolderPathWFn>(
          reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathW")));
      if (older) {
        WCHAR buffer[260] = {};
        HRESULT hr = older(nullptr, kCsidlAppData, nullptr, 0, buffer);
        // S_FALSE passes the test for success but means that the folder does not exist.
        if (hr >= 0 && hr != S_FALSE && buffer[0]) result = buffer;
      }
    }
    FreeLibrary(shell);
  }
  // The fallback is cached too, so a failed lookup is not tried again in this process.
  g_userDataFolder = result;
  return result;
}

// The separator stays at the end: "C:\a\b.txt" gives "C:\a\". A bare file name gives an empty
// text.
WideText GetParentFolder(const WideText& path) {
  size_t i = LastSeparator(path);
  return i == WideText::npos ? WideText() : path.substr(0, i + 1);
}

bool FileExists(const WideText& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A number is added even when the path itself is free, so callers test that first. "C:\a\log.txt"
// becomes "C:\a\log001.txt", or "log002.txt" when that one exists.
void MakeUniqueFileName(WideText& path) {
  // Only a '.' in the file name itself starts the extension; one in a folder name does not.
  size_t separator = LastSeparator(path);
  size_t dot = path.rfind(u'.');
  if (dot != WideText::npos && separator != WideText::npos && dot < separator) dot = WideText::npos;
  WideText first = dot == WideText::npos ? path : path.substr(0, dot);
  WideText extension = dot == WideText::npos ? WideText() : path.substr(dot);
  for (unsigned n = 1;; ++n) {
    char number[16];
    snprintf(number, sizeof number, "%03u", n);
    WideText candidate = first + AsciiToWide(number) + extension;
    DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) || n >= 999999) {
      path = candidate;
      return;
    }
  }
}

// Only the file name of the source survives: "D:/x/y.log" with folder "C:\c" gives "C:\c\y.log".
// Two attachments of the same name from different folders therefore meet here, and the second is
// numbered once the first has been written.
WideText BuildAttachmentCopyPath(const WideText& source, const WideText& folder) {
  WideText fixed = source;
  for (WCHAR& c : fixed)
    if (c == u'/') c = u'\\';
  size_t i = LastSeparator(fixed);
  WideText name = i == WideText::npos ? fixed : fixed.substr(i + 1);
  WideText result = folder + TEXT("\\") + name;
  if (FileExists(result)) MakeUniqueFileName(result);
  return result;
}

// 5 March 2024, 07:08:09.012 UTC gives "2024-03-05_070809012". The fixed widths make names sort by
// time.
std::string FormatUtcTimeText() {
  SYSTEMTIME t = {};
  GetSystemTime(&t);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d_%02d%02d%02d%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond, t.wMilliseconds);
  return text;
}

// Both attempts share one suffix, so the time in the name is the same wherever the folder ends up.
bool CreateCrashFolder(const WideText& base, WideText& folder) {
  WideText suffix = TEXT("\\Crash_") + Utf8ToWide(FormatUtcTimeText());
  if (!base.empty() && CreateNewFolder(base, suffix, folder)) return true;
  return CreateNewFolder(GetTempFolder(), suffix, folder);
}

// Replaces an existing file. A failed write can leave a partial file behind, which the caller has
// to delete.
bool WriteWholeFile(const WideText& path, const void* bytes, size_t size) {
  WideText parent = GetParentFolder(path);
  // The result is not looked at: an existing parent is the usual case, and a parent that could not
  // be made shows up as a failed CreateFileW.
  SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // What is written here is small; a single call takes up to 4 GiB.
  bool ok = size <= 0xFFFFFFFFu;
  DWORD written = 0;
  if (ok) ok = WriteFile(file, bytes, (DWORD)size, &written, nullptr) && written == size;
  CloseHandle(file);
  return ok;
}
