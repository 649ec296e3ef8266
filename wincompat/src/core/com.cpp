// COM basics: per-thread apartments, task memory, GUIDs, PROPVARIANT and class creation through the
// classes the layer's areas register.
// Leaves out: marshalling between apartments (an object is called directly from any thread), the
// registry, out-of-process servers, BSTR contents in PROPVARIANT (VT_BSTR is cleared without
// freeing) and vector variants (VT_VECTOR fails with DISP_E_BADVARTYPE).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "windows.h"
#include "winc/com.h"
#include "wincompat/layer.h"

namespace {

// Kept per thread and counted: two successful CoInitializeEx calls on one thread take two
// CoUninitialize calls to leave. The model means something only while the count is above zero.
struct Apartment {
  int initCount = 0;
  DWORD model = 0;  // COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED while initialised
};
thread_local Apartment t_apartment;
// Raised on a thread's first multithreaded initialisation and lowered on its last uninitialise,
// not on nested ones. CoCreateInstance reads it for threads that have no apartment of their own.
std::atomic<int> g_mtaThreads{0};  // threads in the multithreaded apartment

// Orders GUIDs by their raw bytes. That is not their printed order, but the map only needs a
// consistent one.
struct ClassKey {
  GUID id;
  bool operator<(const ClassKey& o) const { return memcmp(&id, &o.id, sizeof(GUID)) < 0; }
};
struct Classes {
  std::mutex lock;
  std::map<ClassKey, wincompat::detail::ComClassCreator> creators;
};
// Built on first use, so static initialisers in other files can register classes, and never
// deleted, so it still works while static destructors run.
Classes& K() {
  static Classes* k = new Classes;
  return *k;
}

#define DISP_E_BADVARTYPE_ ((HRESULT)0x80020008)

}  // namespace

namespace wincompat::detail {
// Registering a CLSID again replaces its earlier creator.
void RegisterComClass(const _GUID& clsid, ComClassCreator create) {
  std::lock_guard<std::mutex> g(K().lock);
  K().creators[ClassKey{clsid}] = std::move(create);
}
void UnregisterComClass(const _GUID& clsid) {
  std::lock_guard<std::mutex> g(K().lock);
  K().creators.erase(ClassKey{clsid});
}
}  // namespace wincompat::detail

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  WINC_FAULT_HR("CoInitializeEx");
  if (pvReserved) return E_INVALIDARG;
  // Other flag bits are dropped here, so the later comparison sees only the threading model.
  // Without the apartment bit the thread is multithreaded.
  DWORD model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  Apartment& a = t_apartment;
  if (a.initCount == 0) {
    a.initCount = 1;
    a.model = model;
    if (model == COINIT_MULTITHREADED) ++g_mtaThreads;
    return S_OK;
  }
  if (a.model != model) return RPC_E_CHANGED_MODE;  // not counted: no CoUninitialize is owed
  ++a.initCount;
  return S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  Apartment& a = t_apartment;
  if (a.initCount == 0) return;
  if (--a.initCount == 0) {
    if (a.model == COINIT_MULTITHREADED) --g_mtaThreads;
    a.model = 0;
  }
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  // malloc(0) may return null, which a caller would take for lack of memory, so at least one byte
  // is requested.
  void* p = malloc(cb ? cb : 1);
  if (p) wincompat::detail::CountObject("cotaskmem", 1);
  return p;
}

// The object count moves only through the alloc and free paths; a plain resize swaps one block for
// another and leaves it unchanged. A null result for size zero means the block was freed, not that
// the call failed.
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    CoTaskMemFree(pv);
    return nullptr;
  }
  return realloc(pv, cb);  // on failure the old block stays valid and counted
}

void WINAPI CoTaskMemFree(LPVOID pv) {
  if (!pv) return;
  free(pv);
  wincompat::detail::CountObject("cotaskmem", -1);
}

HRESULT WINAPI CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  unsigned char b[16];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  size_t got = 0;
  // read may deliver fewer bytes than asked, so it repeats until all 16 are in. On a shortfall the
  // caller's GUID is left untouched.
  while (got < sizeof b) {
    ssize_t n = read(fd, b + got, sizeof b - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (got != sizeof b) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  memcpy(pguid, b, sizeof b);
  // The top four bits become 4, so 0xABCD turns into 0x4BCD.
  pguid->Data3 = (uint16_t)((pguid->Data3 & 0x0FFF) | 0x4000);  // version 4: random
  // The top two bits become binary 10, so 0xFF turns into 0xBF.
  pguid->Data4[0] = (uint8_t)((pguid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return S_OK;
}

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  constexpr int kChars = 39;  // "{8-4-4-4-12}" and the terminator
  if (!lpsz || cchMax < kChars) return 0;
  char buf[kChars + 1];
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)rguid.Data1,
           (unsigned)rguid.Data2, (unsigned)rguid.Data3, rguid.Data4[0], rguid.Data4[1], rguid.Data4[2],
           rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
  // Widens the ASCII text unit by unit; the 39th is the terminating NUL, which the returned length
  // also counts.
  for (int i = 0; i < kChars; ++i) lpsz[i] = (WCHAR)(unsigned char)buf[i];
  return kChars;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  WINC_FAULT_HR("CoCreateInstance");
  // A thread outside any apartment may still create objects while the multithreaded apartment
  // exists (it is implicitly part of it).
  if (t_apartment.initCount == 0 && g_mtaThreads.load() == 0) return CO_E_NOTINITIALIZED;
  // The creator is copied under the lock and called after its release. It can then register or
  // create other classes without deadlocking on the non-recursive mutex, and unregistering
  // meanwhile does not destroy the copy in use.
  wincompat::detail::ComClassCreator create;
  {
    std::lock_guard<std::mutex> g(K().lock);
    auto it = K().creators.find(ClassKey{rclsid});
    if (it == K().creators.end()) return REGDB_E_CLASSNOTREG;
    create = it->second;
  }
  return (HRESULT)create(pUnkOuter, riid, ppv);
}

// Frees what the variant owns, then resets it to VT_EMPTY so that a second clear does nothing. An
// unsupported type returns early with the variant unchanged.
HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar) {
  if (!pvar) return S_OK;
  switch (pvar->vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_BOOL: case VT_BSTR:
      break;
    case VT_LPSTR:
      CoTaskMemFree(pvar->pszVal);
      break;
    case VT_LPWSTR:
      CoTaskMemFree(pvar->pwszVal);
      break;
    case VT_CLSID:
      CoTaskMemFree(pvar->puuid);
      break;
    case VT_BLOB:
      CoTaskMemFree(pvar->blob.pBlobData);
      break;
    case VT_UNKNOWN:
      if (pvar->punkVal) pvar->punkVal->Release();
      break;
    default:
      return DISP_E_BADVARTYPE_;
  }
  PropVariantInit(pvar);
  return S_OK;
}

// Starts from a flat copy and replaces owned pointers with duplicates. The destination is written
// only on success, and its old contents are overwritten without being released, so the caller must
// clear them beforehand.
HRESULT WINAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
  if (!pvarDest || !pvarSrc) return E_INVALIDARG;
  PROPVARIANT v = *pvarSrc;
  switch (pvarSrc->vt) {
    case VT_LPSTR:
      // A null string stays null in the copy and still succeeds.
      if (pvarSrc->pszVal) {
        size_t n = strlen(pvarSrc->pszVal) + 1;
        v.pszVal = (LPSTR)CoTaskMemAlloc(n);
        if (!v.pszVal) return E_OUTOFMEMORY;
        memcpy(v.pszVal, pvarSrc->pszVal, n);
      }
      break;
    case VT_LPWSTR:
      if (pvarSrc->pwszVal) {
        size_t n = 0;
        while (pvarSrc->pwszVal[n]) ++n;
        // Room for the terminator too: three characters take 8 bytes.
        v.pwszVal = (LPWSTR)CoTaskMemAlloc((n + 1) * sizeof(WCHAR));
        if (!v.pwszVal) return E_OUTOFMEMORY;
        memcpy(v.pwszVal, pvarSrc->pwszVal, (n + 1) * sizeof(WCHAR));
      }
      break;
    case VT_CLSID:
      if (pvarSrc->puuid) {
        v.puuid = (CLSID*)CoTaskMemAlloc(sizeof(CLSID));
        if (!v.puuid) return E_OUTOFMEMORY;
        *v.puuid = *pvarSrc->puuid;
      }
      break;
    case VT_BLOB:
      if (pvarSrc->blob.pBlobData) {
        // The size field already came over with the flat copy.
        v.blob.pBlobData = (BYTE*)CoTaskMemAlloc(pvarSrc->blob.cbSize);
        if (!v.blob.pBlobData) return E_OUTOFMEMORY;
        memcpy(v.blob.pBlobData, pvarSrc->blob.pBlobData, pvarSrc->blob.cbSize);
      }
      break;
    case VT_UNKNOWN:
      // Both variants now point to the same object, and each owes it one Release, which
      // PropVariantClear makes.
      if (v.punkVal) v.punkVal->AddRef();
      break;
    case VT_BSTR:
      return DISP_E_BADVARTYPE_;
    default:
      // VT_VECTOR is a flag combined with an element type, so it matches no case above and needs a
      // bit test. Plain numbers were already copied with the structure.
      if (pvarSrc->vt & VT_VECTOR) return DISP_E_BADVARTYPE_;
      break;
  }
  *pvarDest = v;
  return S_OK;
}

}  // extern "C"
