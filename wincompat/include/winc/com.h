// COM basics of the Linux platform layer: IUnknown, apartments, task memory, GUIDs, PROPVARIANT.
#pragma once
#include "winc/base.h"

#define interface struct
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define THIS_
#define THIS void
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define DECLSPEC_UUID(x)
// The uuid string is dropped, so an interface declared this way gets no IID from the macro; it has
// to be given separately, as is done for IUnknown below.
#define MIDL_INTERFACE(x) struct

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  // Takes the IID from the pointer's type and forwards to the virtual call, so the two cannot
  // disagree. A derived class that declares its own QueryInterface hides this overload by name.
  template <class Q>
  HRESULT STDMETHODCALLTYPE QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), (void**)pp);
  }
};
typedef IUnknown* LPUNKNOWN;
WINC_UUID_DECL(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace wincompat {
template <typename T>
void** IID_PPV_ARGS_Helper(T** pp) {
  (void)static_cast<IUnknown*>(*pp);  // only COM interfaces
  return reinterpret_cast<void**>(pp);
}
}  // namespace wincompat
// Expands to two arguments, IID and void**, for calls whose parameters end in that pair, such as
// CoCreateInstance.
#define IID_PPV_ARGS(ppType) __uuidof(**(ppType)), ::wincompat::IID_PPV_ARGS_Helper(ppType)

typedef enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  // Zero, so this mode cannot be tested with a bit mask; it is the absence of
  // COINIT_APARTMENTTHREADED.
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)

extern "C" {
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT WINAPI CoInitialize(LPVOID pvReserved);
void WINAPI CoUninitialize(void);
// A block from this allocator goes back through CoTaskMemFree, not free or delete.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);
HRESULT WINAPI CoCreateGuid(GUID* pguid);
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
}

// PROPVARIANT with the variant types the product reads and writes.
typedef unsigned short VARTYPE;
enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_CLSID = 72,
  VT_BLOB = 65,
  // A modifier bit, combined with an element type: VT_VECTOR | VT_UI1 is 0x1011.
  VT_VECTOR = 0x1000,
};
typedef short VARIANT_BOOL;
// Has all 16 bits set, so a comparison with 1 fails; compare with VARIANT_FALSE instead.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef struct tagBLOB {
  ULONG cbSize;
  BYTE* pBlobData;
} BLOB;

// vt says which union member is live. The four 16-bit fields put the union at offset 8, and BLOB,
// a length plus a pointer, makes the union 16 bytes on x64.
typedef struct tagPROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    CLSID* puuid;
    BLOB blob;
    LPSTR pszVal;
    LPWSTR pwszVal;
    IUnknown* punkVal;
    BSTR bstrVal;
  };
} PROPVARIANT;
typedef PROPVARIANT* LPPROPVARIANT;
typedef const PROPVARIANT& REFPROPVARIANT;

extern "C" {
HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar);
HRESULT WINAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);
}
// Zeroing sets vt to VT_EMPTY. Nothing held before is released, so a filled value must go through
// PropVariantClear first.
inline void PropVariantInit(PROPVARIANT* pvar) { memset(pvar, 0, sizeof(PROPVARIANT)); }
inline HRESULT InitPropVariantFromInt64(LONGLONG v, PROPVARIANT* p) {
  PropVariantInit(p);
  p->vt = VT_I8;
  p->hVal.QuadPart = v;
  return S_OK;
}
