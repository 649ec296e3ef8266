// Module resources from .res files: the main module's are registered by the program at start-up
// (see wincompat/resources.h); FindResourceA, LoadResource and EnumResourceNamesA read them.
// Leaves out: resources of other modules (their lookups fail with
// ERROR_RESOURCE_DATA_NOT_FOUND), languages (the first entry of a type and name wins), and
// names given as strings compared without regard to case beyond ASCII.
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "wincompat/layer.h"
#include "wincompat/resources.h"
#include "windows.h"

namespace {

// A type or name: an ordinal, or an upper-cased string.
struct ResId {
  WORD ordinal = 0;
  std::string name;
  bool operator==(const ResId& o) const { return ordinal == o.ordinal && name == o.name; }
};

struct Resource {
  ResId type, name;
  std::vector<BYTE> data;
};

std::mutex g_lock;
std::vector<Resource>* g_resources = new std::vector<Resource>;  // the process's, never freed

ResId FromArg(LPCSTR s) {
  ResId r;
  if (IS_INTRESOURCE(s)) {
    r.ordinal = (WORD)(ULONG_PTR)s;
  } else {
    for (const char* p = (*s == '#') ? nullptr : s; p && *p; ++p) r.name += (char)toupper((unsigned char)*p);
    if (*s == '#') r.ordinal = (WORD)atoi(s + 1);
  }
  return r;
}

// Reads a type or name field of a .res header; false past the end.
bool ReadId(const BYTE* p, size_t size, size_t& at, ResId& out) {
  if (at + 2 > size) return false;
  WORD first;
  memcpy(&first, p + at, 2);
  if (first == 0xFFFF) {
    if (at + 4 > size) return false;
    memcpy(&out.ordinal, p + at + 2, 2);
    at += 4;
    return true;
  }
  std::u16string name;
  for (;;) {
    if (at + 2 > size) return false;
    char16_t c;
    memcpy(&c, p + at, 2);
    at += 2;
    if (!c) break;
    name += c;
  }
  for (char c : wincompat::detail::Utf16ToUtf8(name.c_str(), name.size())) out.name += (char)toupper((unsigned char)c);
  return true;
}

bool IsMainModule(HMODULE m) {
  if (!m) return true;
  void* self = dlopen(nullptr, RTLD_NOW);
  dlclose(self);
  return (void*)m == self;
}

const Resource* Find(HMODULE m, LPCSTR name, LPCSTR type) {
  if (!IsMainModule(m)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  ResId t = FromArg(type), n = FromArg(name);
  std::lock_guard<std::mutex> g(g_lock);
  bool typeSeen = false;
  for (const Resource& r : *g_resources) {
    if (!(r.type == t)) continue;
    typeSeen = true;
    if (r.name == n) return &r;
  }
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

}  // namespace

extern "C" {

void wincompat_register_program_resources(const void* res, size_t size) {
  const BYTE* p = (const BYTE*)res;
  std::lock_guard<std::mutex> g(g_lock);
  size_t at = 0;
  while (at + 8 <= size) {
    DWORD dataSize, headerSize;
    memcpy(&dataSize, p + at, 4);
    memcpy(&headerSize, p + at + 4, 4);
    if (headerSize < 8 || at + headerSize + dataSize > size) break;  // a cut file ends the list
    Resource r;
    size_t f = at + 8;
    if (!ReadId(p, at + headerSize, f, r.type) || !ReadId(p, at + headerSize, f, r.name)) break;
    r.data.assign(p + at + headerSize, p + at + headerSize + dataSize);
    // The leading empty entry marks the format and holds nothing.
    if (dataSize) g_resources->push_back(std::move(r));
    at += headerSize + dataSize;
    at = (at + 3) & ~(size_t)3;
  }
}

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  WINC_FAULT_WIN32("FindResourceA", nullptr);
  return (HRSRC)Find(hModule, lpName, lpType);
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return (HGLOBAL)((const Resource*)hResInfo)->data.data();
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
  return hResInfo ? (DWORD)((const Resource*)hResInfo)->data.size() : 0;
}

BOOL WINAPI EnumResourceNamesA(HMODULE hModule, LPCSTR lpType, ENUMRESNAMEPROCA lpEnumFunc, LONG_PTR lParam) {
  if (!lpEnumFunc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsMainModule(hModule)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  ResId t = FromArg(lpType);
  std::vector<ResId> names;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (const Resource& r : *g_resources)
      if (r.type == t) names.push_back(r.name);
  }
  if (names.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  for (ResId& n : names) {
    LPSTR arg = n.name.empty() ? MAKEINTRESOURCEA(n.ordinal) : (LPSTR)n.name.c_str();
    if (!lpEnumFunc(hModule, lpType, arg, lParam)) {
      // A callback that stops the walk ends it with this error, as on Windows.
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  return TRUE;
}

}  // extern "C"
