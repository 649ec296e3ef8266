// Shell helpers over the file model: known folders (under a sandbox user profile), nested folder
// creation, deletion to the recycle bin, and path canonicalisation.
// Leaves out: folder redirection, KF_FLAG_* beyond KF_FLAG_CREATE, and SHFileOperation's copy,
// move and rename operations and its progress UI (nothing is shown).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "file_internal.h"
#include "objbase.h"
#include "wincompat/layer.h"

using namespace wincompat::files;

namespace {

// Returns null for an id outside the three listed, which SHGetKnownFolderPath turns into
// E_INVALIDARG.
const char16_t* KnownFolderText(REFKNOWNFOLDERID id) {
  if (id == FOLDERID_RoamingAppData) return u"C:\\Users\\Player\\AppData\\Roaming";
  if (id == FOLDERID_LocalAppData) return u"C:\\Users\\Player\\AppData\\Local";
  if (id == FOLDERID_LocalAppDataLow) return u"C:\\Users\\Player\\AppData\\LocalLow";
  return nullptr;
}

// Calls mkdir on each prefix that ends before a slash, then on the whole path: "/a/b" gives "/a",
// then "/a/b". Starting at 1 skips the empty prefix before a leading slash. The results are
// ignored, so levels that already exist do no harm, but a real failure goes unreported too.
void MakeAll(const std::string& host) {
  for (size_t i = 1; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '/') mkdir(host.substr(0, i).c_str(), 0777);
}

}  // namespace

extern "C" {

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD, HANDLE, PWSTR* ppszPath) {
  if (!ppszPath) return E_INVALIDARG;
  *ppszPath = nullptr;
  // The out pointer is already null here, so a failure return from this point on leaves the caller
  // with null.
  WINC_FAULT_HR("SHGetKnownFolderPath");
  const char16_t* text = KnownFolderText(rfid);
  if (!text) return E_INVALIDARG;
  // The profile's folders exist, as on a set-up machine.
  MakeAll(ResolveUtf16(text).host);
  const std::u16string s = text;
  // The caller owns this block and releases it with CoTaskMemFree. The extra character is for the
  // terminator.
  PWSTR out = static_cast<PWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!out) return E_OUTOFMEMORY;
  memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  *ppszPath = out;
  return S_OK;
}

// The outcome is the return value itself, a Win32 error code, with ERROR_SUCCESS for a created
// folder.
int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES*) {
  WINC_FAULT_WIN32("SHCreateDirectoryExW", (int)winc_code_);
  if (!pszPath) return ERROR_BAD_PATHNAME;
  const std::u16string p = pszPath;
  // Accepts "C:\x", "C:/x" and "\\server\share"; a drive-relative "C:x" is refused.
  const bool absolute = (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) || p.rfind(u"\\\\", 0) == 0;
  if (!absolute) return ERROR_BAD_PATHNAME;
  Resolved r = ResolveUtf16(p);
  if (!r.ok) return (int)r.error;
  struct stat st;
  if (Lstat(r.host, &st)) return S_ISDIR(st.st_mode) || IsDirectoryPath(r.host) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  // Each missing level, from the top down.
  std::vector<std::u16string> levels;
  // Climbs from the full path to the nearest existing folder. With only C:\a present, C:\a\b\c
  // collects C:\a\b\c and then C:\a\b, and the reverse walk below creates each parent before its
  // child.
  for (std::u16string cur = r.full; !cur.empty();) {
    Resolved c = ResolveUtf16(cur);
    if (c.isRoot || IsDirectoryPath(c.host)) break;
    levels.push_back(cur);
    size_t slash = cur.rfind(u'\\');
    if (slash == std::u16string::npos) break;
    cur = cur.substr(0, slash);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    // The prefix makes C:\a into \\?\C:\a and \\srv\share\a into \\?\UNC\srv\share\a. If one level
    // fails, the levels made before it stay.
    if (!CreateDirectoryW((u"\\\\?\\" + (it->rfind(u"\\\\", 0) == 0 ? u"UNC\\" + it->substr(2) : *it)).c_str(), nullptr))
      return (int)GetLastError();
  }
  return ERROR_SUCCESS;
}

// Works through the names in order and stops at the first failure, so names handled before it stay
// deleted.
int WINAPI SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp) {
  if (!lpFileOp || !lpFileOp->pFrom) return ERROR_INVALID_PARAMETER;
  WINC_FAULT_WIN32("SHFileOperationW", (int)winc_code_);
  if (lpFileOp->wFunc != FO_DELETE) return ERROR_CALL_NOT_IMPLEMENTED;
  // Shared by all calls in the process, so two deleted files named a.txt get different bin names,
  // such as 1_a.txt and 2_a.txt.
  static std::atomic<unsigned> binNumber{0};
  lpFileOp->fAnyOperationsAborted = FALSE;
  // pFrom: names separated by NUL, ended by a second NUL.
  for (PCWSTR name = lpFileOp->pFrom; *name; name += std::u16string(name).size() + 1) {
    Resolved r = ResolveUtf16(name);
    struct stat st;
    if (!r.ok || !Lstat(r.host, &st)) return 0x7C;  // DE_INVALIDFILES
    if (lpFileOp->fFlags & FOF_ALLOWUNDO) {
      const std::string leaf = r.host.substr(r.host.rfind('/') + 1);
      const std::string dest = RecycleBin() + "/" + std::to_string(++binNumber) + "_" + leaf;
      // rename moves a file or a whole folder, but only within one file system; whatever the
      // cause, a failure is reported as ERROR_ACCESS_DENIED.
      if (rename(r.host.c_str(), dest.c_str()) != 0) return ERROR_ACCESS_DENIED;
      ForgetAttributes(r.host);
    } else {
      RemoveTree(r.host);
      ForgetAttributes(r.host);
    }
  }
  return 0;
}

BOOL WINAPI PathCanonicalizeW(LPWSTR pszBuf, LPCWSTR pszPath) {
  WINC_FAULT_WIN32("PathCanonicalizeW", FALSE);
  if (!pszBuf || !pszPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Removes "." and ".." segments as text; the path is not looked up.
  const std::u16string in = pszPath;
  // Holds the root prefix apart from the segments, so ".." cannot remove it: C:\..\a becomes C:\a.
  std::u16string head;
  size_t start = 0;
  if (in.rfind(u"\\\\", 0) == 0) {
    head = u"\\\\";
    start = 2;
  } else if (in.size() >= 2 && in[1] == u':') {
    head = in.substr(0, 2);
    start = 2;
    if (in.size() > 2 && in[2] == u'\\') {
      head += u'\\';
      start = 3;
    }
  } else if (!in.empty() && in[0] == u'\\') {
    head = u"\\";
    start = 1;
  }
  std::vector<std::u16string> parts;
  size_t i = start;
  while (i <= in.size()) {
    size_t j = in.find(u'\\', i);
    if (j == std::u16string::npos) j = in.size();
    std::u16string c = in.substr(i, j - i);
    if (c == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (c != u"." && !(c.empty() && j == in.size())) {
      // Empty segments from doubled backslashes inside the path are kept; only an empty last one
      // is dropped.
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::u16string out = head;
  for (size_t k = 0; k < parts.size(); ++k) {
    out += parts[k];
    if (k + 1 < parts.size()) out += u'\\';
  }
  if (!in.empty() && in.back() == u'\\' && !parts.empty()) out += u'\\';
  if (out.empty()) out = u"\\";
  // The result can have at most MAX_PATH - 1 characters plus the terminator, so pszBuf must have
  // room for MAX_PATH. On failure it is left untouched.
  if (out.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  // The input was copied at the start, so pszBuf and pszPath may be the same buffer.
  memcpy(pszBuf, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

}  // extern "C"
