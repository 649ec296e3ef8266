// Shared pieces of the Media Foundation area: a reference-counted COM base, the attribute store
// behind every IMFAttributes-derived object, and the factories the source reader uses.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mfapi.h"
#include "mferror.h"
#include "wincompat/com_object.h"
#include "wincompat/layer.h"
#include "wrl/client.h"

namespace wincompat::mf {

using Microsoft::WRL::ComPtr;

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// One attribute value, as the store keeps it.
struct AttrValue {
  MF_ATTRIBUTE_TYPE type = MF_ATTRIBUTE_UINT32;
  UINT64 u = 0;
  double d = 0;
  GUID g{};
  std::u16string s;
  std::vector<UINT8> blob;
  ComPtr<IUnknown> unk;
  bool operator==(const AttrValue& o) const;
};

// Every live COM object of the area counts under "com", like the rest of the layer.
class Counted {
 public:
  Counted() { detail::CountObject("com", 1); }
  virtual ~Counted() { detail::CountObject("com", -1); }
};

// IUnknown for an object with one interface.
template <class I>
using UnknownImpl = wincompat::ComObject<I>;

// IMFAttributes over a locked map; Base is IMFAttributes or an interface derived from it.
template <class Base>
class AttributesImpl : public Base, public Counted {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

  STDMETHODIMP GetItem(REFGUID key, PROPVARIANT* value) override;
  STDMETHODIMP GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override;
  STDMETHODIMP CompareItem(REFGUID key, const PROPVARIANT& value, BOOL* result) override;
  STDMETHODIMP Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL* result) override;
  STDMETHODIMP GetUINT32(REFGUID key, UINT32* v) override;
  STDMETHODIMP GetUINT64(REFGUID key, UINT64* v) override;
  STDMETHODIMP GetDouble(REFGUID key, double* v) override;
  STDMETHODIMP GetGUID(REFGUID key, GUID* v) override;
  STDMETHODIMP GetStringLength(REFGUID key, UINT32* length) override;
  STDMETHODIMP GetString(REFGUID key, LPWSTR buf, UINT32 size, UINT32* length) override;
  STDMETHODIMP GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override;
  STDMETHODIMP GetBlobSize(REFGUID key, UINT32* size) override;
  STDMETHODIMP GetBlob(REFGUID key, UINT8* buf, UINT32 size, UINT32* written) override;
  STDMETHODIMP GetAllocatedBlob(REFGUID key, UINT8** buf, UINT32* size) override;
  STDMETHODIMP GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) override;
  STDMETHODIMP SetItem(REFGUID key, const PROPVARIANT& value) override;
  STDMETHODIMP DeleteItem(REFGUID key) override;
  STDMETHODIMP DeleteAllItems() override;
  STDMETHODIMP SetUINT32(REFGUID key, UINT32 v) override;
  STDMETHODIMP SetUINT64(REFGUID key, UINT64 v) override;
  STDMETHODIMP SetDouble(REFGUID key, double v) override;
  STDMETHODIMP SetGUID(REFGUID key, REFGUID v) override;
  STDMETHODIMP SetString(REFGUID key, LPCWSTR v) override;
  STDMETHODIMP SetBlob(REFGUID key, const UINT8* buf, UINT32 size) override;
  STDMETHODIMP SetUnknown(REFGUID key, IUnknown* v) override;
  STDMETHODIMP LockStore() override;
  STDMETHODIMP UnlockStore() override;
  STDMETHODIMP GetCount(UINT32* count) override;
  STDMETHODIMP GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override;
  STDMETHODIMP CopyAllItems(IMFAttributes* dest) override;

 protected:
  // Answers IUnknown, IMFAttributes and the interfaces in `extra` with this object.
  HRESULT QueryWith(REFIID riid, void** ppv, std::initializer_list<GUID> extra);
  HRESULT Find(REFGUID key, MF_ATTRIBUTE_TYPE type, AttrValue* out);
  HRESULT Put(REFGUID key, AttrValue v);
  // One typed value: `take` gives what the caller asked for from the stored value.
  template <typename T, typename Take>
  HRESULT GetAs(REFGUID key, MF_ATTRIBUTE_TYPE type, T* out, Take take) {
    if (!out) return E_POINTER;
    AttrValue a;
    HRESULT hr = Find(key, type, &a);
    if (SUCCEEDED(hr)) *out = take(a);
    return hr;
  }
  template <typename Fill>
  HRESULT PutAs(REFGUID key, MF_ATTRIBUTE_TYPE type, Fill fill) {
    AttrValue a;
    a.type = type;
    fill(a);
    return Put(key, std::move(a));
  }

  std::atomic<ULONG> refs_{1};
  std::recursive_mutex lock_;
  std::map<GUID, AttrValue, GuidLess> items_;
};

// Factories used across the area.
ComPtr<IMFMediaType> NewMediaType();
ComPtr<IMFMediaType> CopyMediaType(IMFMediaType* from);
ComPtr<IMFSample> NewSample();
// A plain memory buffer holding a copy of `bytes`.
ComPtr<IMFMediaBuffer> NewMemoryBuffer(const void* bytes, DWORD length);
// A 2-D buffer for a planar YUV picture (NV12 or P010), rows padded past the picture width; the
// planes are written through Lock2D.
HRESULT New2DBuffer(DWORD width, DWORD height, DWORD fourcc, IMFMediaBuffer** out);

// Makes CLSID_MFMediaEngineClassFactory known to CoCreateInstance (once; MFStartup calls it).
void RegisterMediaEngine();

// Whether MFStartup has been called more often than MFShutdown.
bool PlatformStarted();

}  // namespace wincompat::mf

struct ID3D11Device;
namespace wincompat::d3d11 {
class MemoryTexture;
}

namespace wincompat::mf {

// Texture arrays of one picture size and format on a device, handed out slice by slice.
struct SurfacePool;
std::shared_ptr<SurfacePool> NewSurfacePool(ID3D11Device* device, UINT width, UINT height, bool p010);
// A free slice wrapped in a media buffer with IMFDXGIBuffer; the slice is free again once the
// buffer is gone. The caller writes the picture into `texture`'s subresource `slice`.
HRESULT TakeSurface(const std::shared_ptr<SurfacePool>& pool, IMFMediaBuffer** buffer, d3d11::MemoryTexture** texture,
                    UINT* slice);

}  // namespace wincompat::mf
