// Media Foundation start-up, attribute stores, media types, samples and media buffers.
// Left out: the store's serialisation, media-type representations (AM_MEDIA_TYPE and friends),
// bottom-up 2-D buffers, and the alignment options of MFCreateAlignedMemoryBuffer.
#include <algorithm>
#include <cstdlib>

#include "mf_internal.h"
#include "wincompat/mf_testing.h"

namespace wincompat::mf {

bool AttrValue::operator==(const AttrValue& o) const {
  if (type != o.type) return false;
  switch (type) {
    case MF_ATTRIBUTE_UINT32:
    case MF_ATTRIBUTE_UINT64: return u == o.u;
    case MF_ATTRIBUTE_DOUBLE: return d == o.d;
    case MF_ATTRIBUTE_GUID: return g == o.g;
    case MF_ATTRIBUTE_STRING: return s == o.s;
    case MF_ATTRIBUTE_BLOB: return blob == o.blob;
    case MF_ATTRIBUTE_IUNKNOWN: return unk.Get() == o.unk.Get();
  }
  return false;
}

namespace {

std::atomic<int> g_startups{0};

HRESULT FromPropVariant(const PROPVARIANT& pv, AttrValue* out) {
  AttrValue v;
  switch (pv.vt) {
    case VT_UI4: v.type = MF_ATTRIBUTE_UINT32; v.u = pv.ulVal; break;
    case VT_UI8: v.type = MF_ATTRIBUTE_UINT64; v.u = pv.uhVal.QuadPart; break;
    case VT_R8: v.type = MF_ATTRIBUTE_DOUBLE; v.d = pv.dblVal; break;
    case VT_CLSID:
      if (!pv.puuid) return E_INVALIDARG;
      v.type = MF_ATTRIBUTE_GUID;
      v.g = *pv.puuid;
      break;
    case VT_LPWSTR:
      if (!pv.pwszVal) return E_INVALIDARG;
      v.type = MF_ATTRIBUTE_STRING;
      v.s = pv.pwszVal;
      break;
    case VT_VECTOR | VT_UI1:
      v.type = MF_ATTRIBUTE_BLOB;
      v.blob.assign(pv.blob.pBlobData, pv.blob.pBlobData + pv.blob.cbSize);
      break;
    case VT_UNKNOWN: v.type = MF_ATTRIBUTE_IUNKNOWN; v.unk = pv.punkVal; break;
    default: return MF_E_INVALIDTYPE;
  }
  *out = std::move(v);
  return S_OK;
}

HRESULT ToPropVariant(const AttrValue& v, PROPVARIANT* pv) {
  PropVariantInit(pv);
  switch (v.type) {
    case MF_ATTRIBUTE_UINT32: pv->vt = VT_UI4; pv->ulVal = (ULONG)v.u; break;
    case MF_ATTRIBUTE_UINT64: pv->vt = VT_UI8; pv->uhVal.QuadPart = v.u; break;
    case MF_ATTRIBUTE_DOUBLE: pv->vt = VT_R8; pv->dblVal = v.d; break;
    case MF_ATTRIBUTE_GUID:
      pv->puuid = (CLSID*)CoTaskMemAlloc(sizeof(GUID));
      if (!pv->puuid) return E_OUTOFMEMORY;
      *pv->puuid = v.g;
      pv->vt = VT_CLSID;
      break;
    case MF_ATTRIBUTE_STRING: {
      pv->pwszVal = (LPWSTR)CoTaskMemAlloc((v.s.size() + 1) * sizeof(WCHAR));
      if (!pv->pwszVal) return E_OUTOFMEMORY;
      memcpy(pv->pwszVal, v.s.c_str(), (v.s.size() + 1) * sizeof(WCHAR));
      pv->vt = VT_LPWSTR;
      break;
    }
    case MF_ATTRIBUTE_BLOB:
      pv->blob.pBlobData = (BYTE*)CoTaskMemAlloc(std::max<size_t>(v.blob.size(), 1));
      if (!pv->blob.pBlobData) return E_OUTOFMEMORY;
      if (!v.blob.empty()) memcpy(pv->blob.pBlobData, v.blob.data(), v.blob.size());
      pv->blob.cbSize = (ULONG)v.blob.size();
      pv->vt = VT_VECTOR | VT_UI1;
      break;
    case MF_ATTRIBUTE_IUNKNOWN:
      pv->punkVal = v.unk.Get();
      if (pv->punkVal) pv->punkVal->AddRef();
      pv->vt = VT_UNKNOWN;
      break;
  }
  return S_OK;
}

// PropVariantClear, also for the counted byte vectors that blob attributes travel in.
void ClearValue(PROPVARIANT* pv) {
  if (pv->vt == (VT_VECTOR | VT_UI1)) {
    CoTaskMemFree(pv->blob.pBlobData);
    PropVariantInit(pv);
    return;
  }
  PropVariantClear(pv);
}

}  // namespace

bool PlatformStarted() { return g_startups.load() > 0; }

// ---- attribute store --------------------------------------------------------------------------

template <class B>
HRESULT AttributesImpl<B>::QueryWith(REFIID riid, void** ppv, std::initializer_list<GUID> extra) {
  if (!ppv) return E_POINTER;
  bool ok = riid == __uuidof(IUnknown) || riid == __uuidof(IMFAttributes);
  for (const GUID& g : extra) ok = ok || riid == g;
  if (!ok) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  *ppv = static_cast<B*>(this);
  AddRef();
  return S_OK;
}

template <class B>
HRESULT AttributesImpl<B>::Find(REFGUID key, MF_ATTRIBUTE_TYPE type, AttrValue* out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  if (it->second.type != type) return MF_E_INVALIDTYPE;
  *out = it->second;
  return S_OK;
}

template <class B>
HRESULT AttributesImpl<B>::Put(REFGUID key, AttrValue v) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  items_[key] = std::move(v);
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetItem(REFGUID key, PROPVARIANT* value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  return value ? ToPropVariant(it->second, value) : S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
  if (!type) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  *type = it->second.type;
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::CompareItem(REFGUID key, const PROPVARIANT& value, BOOL* result) {
  if (!result) return E_POINTER;
  AttrValue v;
  *result = FALSE;
  if (FAILED(FromPropVariant(value, &v))) return S_OK;
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = items_.find(key);
  *result = it != items_.end() && it->second == v;
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL* result) {
  if (!theirs || !result) return E_POINTER;
  // Collect the other store's items through its interface.
  std::map<GUID, AttrValue, GuidLess> other;
  UINT32 n = 0;
  theirs->GetCount(&n);
  for (UINT32 i = 0; i < n; ++i) {
    GUID k;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    if (SUCCEEDED(theirs->GetItemByIndex(i, &k, &pv))) {
      AttrValue v;
      if (SUCCEEDED(FromPropVariant(pv, &v))) other[k] = std::move(v);
    }
    ClearValue(&pv);
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto contains = [](const std::map<GUID, AttrValue, GuidLess>& big, const std::map<GUID, AttrValue, GuidLess>& small) {
    for (auto& [k, v] : small) {
      auto it = big.find(k);
      if (it == big.end() || !(it->second == v)) return false;
    }
    return true;
  };
  switch (match) {
    case MF_ATTRIBUTES_MATCH_OUR_ITEMS: *result = contains(other, items_); break;
    case MF_ATTRIBUTES_MATCH_THEIR_ITEMS: *result = contains(items_, other); break;
    case MF_ATTRIBUTES_MATCH_ALL_ITEMS: *result = items_.size() == other.size() && contains(other, items_); break;
    case MF_ATTRIBUTES_MATCH_INTERSECTION: {
      bool same = true;
      for (auto& [k, v] : items_) {
        auto it = other.find(k);
        if (it != other.end() && !(it->second == v)) same = false;
      }
      *result = same;
      break;
    }
    case MF_ATTRIBUTES_MATCH_SMALLER:
      *result = items_.size() <= other.size() ? contains(other, items_) : contains(items_, other);
      break;
    default: return E_INVALIDARG;
  }
  return S_OK;
}

template <class B>
STDMETHODIMP AttributesImpl<B>::GetUINT32(REFGUID key, UINT32* v) {
  return GetAs(key, MF_ATTRIBUTE_UINT32, v, [](const AttrValue& a) { return (UINT32)a.u; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetUINT64(REFGUID key, UINT64* v) {
  return GetAs(key, MF_ATTRIBUTE_UINT64, v, [](const AttrValue& a) { return a.u; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetDouble(REFGUID key, double* v) {
  return GetAs(key, MF_ATTRIBUTE_DOUBLE, v, [](const AttrValue& a) { return a.d; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetGUID(REFGUID key, GUID* v) {
  return GetAs(key, MF_ATTRIBUTE_GUID, v, [](const AttrValue& a) { return a.g; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetStringLength(REFGUID key, UINT32* length) {
  return GetAs(key, MF_ATTRIBUTE_STRING, length, [](const AttrValue& a) { return (UINT32)a.s.size(); });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetString(REFGUID key, LPWSTR buf, UINT32 size, UINT32* length) {
  if (!buf) return E_POINTER;
  AttrValue a;
  HRESULT hr = Find(key, MF_ATTRIBUTE_STRING, &a);
  if (FAILED(hr)) return hr;
  if (a.s.size() + 1 > size) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  memcpy(buf, a.s.c_str(), (a.s.size() + 1) * sizeof(WCHAR));
  if (length) *length = (UINT32)a.s.size();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
  if (!value || !length) return E_POINTER;
  AttrValue a;
  HRESULT hr = Find(key, MF_ATTRIBUTE_STRING, &a);
  if (FAILED(hr)) return hr;
  *value = (LPWSTR)CoTaskMemAlloc((a.s.size() + 1) * sizeof(WCHAR));
  if (!*value) return E_OUTOFMEMORY;
  memcpy(*value, a.s.c_str(), (a.s.size() + 1) * sizeof(WCHAR));
  *length = (UINT32)a.s.size();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetBlobSize(REFGUID key, UINT32* size) {
  return GetAs(key, MF_ATTRIBUTE_BLOB, size, [](const AttrValue& a) { return (UINT32)a.blob.size(); });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetBlob(REFGUID key, UINT8* buf, UINT32 size, UINT32* written) {
  if (!buf) return E_POINTER;
  AttrValue a;
  HRESULT hr = Find(key, MF_ATTRIBUTE_BLOB, &a);
  if (FAILED(hr)) return hr;
  if (a.blob.size() > size) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  if (!a.blob.empty()) memcpy(buf, a.blob.data(), a.blob.size());
  if (written) *written = (UINT32)a.blob.size();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetAllocatedBlob(REFGUID key, UINT8** buf, UINT32* size) {
  if (!buf || !size) return E_POINTER;
  AttrValue a;
  HRESULT hr = Find(key, MF_ATTRIBUTE_BLOB, &a);
  if (FAILED(hr)) return hr;
  *buf = (UINT8*)CoTaskMemAlloc(std::max<size_t>(a.blob.size(), 1));
  if (!*buf) return E_OUTOFMEMORY;
  if (!a.blob.empty()) memcpy(*buf, a.blob.data(), a.blob.size());
  *size = (UINT32)a.blob.size();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  AttrValue a;
  HRESULT hr = Find(key, MF_ATTRIBUTE_IUNKNOWN, &a);
  if (FAILED(hr)) return hr;
  if (!a.unk) return E_NOINTERFACE;
  return a.unk->QueryInterface(riid, ppv);
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetItem(REFGUID key, const PROPVARIANT& value) {
  AttrValue v;
  HRESULT hr = FromPropVariant(value, &v);
  return FAILED(hr) ? hr : Put(key, std::move(v));
}
template <class B>
STDMETHODIMP AttributesImpl<B>::DeleteItem(REFGUID key) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  items_.erase(key);
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::DeleteAllItems() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  items_.clear();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetUINT32(REFGUID key, UINT32 v) {
  return PutAs(key, MF_ATTRIBUTE_UINT32, [&](AttrValue& a) { a.u = v; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetUINT64(REFGUID key, UINT64 v) {
  return PutAs(key, MF_ATTRIBUTE_UINT64, [&](AttrValue& a) { a.u = v; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetDouble(REFGUID key, double v) {
  return PutAs(key, MF_ATTRIBUTE_DOUBLE, [&](AttrValue& a) { a.d = v; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetGUID(REFGUID key, REFGUID v) {
  return PutAs(key, MF_ATTRIBUTE_GUID, [&](AttrValue& a) { a.g = v; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetString(REFGUID key, LPCWSTR v) {
  if (!v) return E_POINTER;
  AttrValue a;
  a.type = MF_ATTRIBUTE_STRING;
  a.s = v;
  return Put(key, std::move(a));
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetBlob(REFGUID key, const UINT8* buf, UINT32 size) {
  if (!buf && size) return E_POINTER;
  AttrValue a;
  a.type = MF_ATTRIBUTE_BLOB;
  a.blob.assign(buf, buf + size);
  return Put(key, std::move(a));
}
template <class B>
STDMETHODIMP AttributesImpl<B>::SetUnknown(REFGUID key, IUnknown* v) {
  return PutAs(key, MF_ATTRIBUTE_IUNKNOWN, [&](AttrValue& a) { a.unk = v; });
}
template <class B>
STDMETHODIMP AttributesImpl<B>::LockStore() {
  lock_.lock();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::UnlockStore() {
  lock_.unlock();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetCount(UINT32* count) {
  if (!count) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock_);
  *count = (UINT32)items_.size();
  return S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
  if (!key) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (index >= items_.size()) return E_INVALIDARG;
  auto it = std::next(items_.begin(), index);
  *key = it->first;
  return value ? ToPropVariant(it->second, value) : S_OK;
}
template <class B>
STDMETHODIMP AttributesImpl<B>::CopyAllItems(IMFAttributes* dest) {
  if (!dest) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock_);
  dest->DeleteAllItems();
  for (auto& [k, v] : items_) {
    PROPVARIANT pv;
    HRESULT hr = ToPropVariant(v, &pv);
    if (SUCCEEDED(hr)) hr = dest->SetItem(k, pv);
    ClearValue(&pv);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- concrete objects -------------------------------------------------------------------------

namespace {

class Attributes final : public AttributesImpl<IMFAttributes> {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return QueryWith(riid, ppv, {}); }
};

class MediaType final : public AttributesImpl<IMFMediaType> {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return QueryWith(riid, ppv, {__uuidof(IMFMediaType)});
  }
  STDMETHODIMP GetMajorType(GUID* major) override {
    if (!major) return E_POINTER;
    return GetGUID(MF_MT_MAJOR_TYPE, major);
  }
  STDMETHODIMP IsCompressedFormat(BOOL* compressed) override {
    if (!compressed) return E_POINTER;
    UINT32 independent = 0;
    *compressed = FAILED(GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent)) || !independent;
    return S_OK;
  }
  STDMETHODIMP IsEqual(IMFMediaType* other, DWORD* flags) override {
    if (!other || !flags) return E_POINTER;
    *flags = 0;
    GUID a{}, b{};
    HRESULT ha = GetGUID(MF_MT_MAJOR_TYPE, &a), hb = other->GetGUID(MF_MT_MAJOR_TYPE, &b);
    if (SUCCEEDED(ha) && SUCCEEDED(hb) && a == b) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    ha = GetGUID(MF_MT_SUBTYPE, &a);
    hb = other->GetGUID(MF_MT_SUBTYPE, &b);
    if (SUCCEEDED(ha) && SUCCEEDED(hb) && a == b) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    BOOL same = FALSE;
    Compare(other, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same);
    if (same) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    const DWORD all = MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
                      MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    return *flags == all ? S_OK : S_FALSE;
  }
  STDMETHODIMP GetRepresentation(GUID, LPVOID*) override { return MF_E_UNSUPPORTED_REPRESENTATION; }
  STDMETHODIMP FreeRepresentation(GUID, LPVOID) override { return MF_E_UNSUPPORTED_REPRESENTATION; }
};

// A buffer over contiguous memory.
class MemoryBuffer final : public UnknownImpl<IMFMediaBuffer> {
 public:
  explicit MemoryBuffer(DWORD max) : data_((BYTE*)aligned_alloc(16, ((size_t)max + 16) & ~(size_t)15)), max_(max) {}
  ~MemoryBuffer() override { free(data_); }
  bool Ok() const { return data_ != nullptr; }
  BYTE* Data() { return data_; }
  STDMETHODIMP Lock(BYTE** data, DWORD* max, DWORD* cur) override {
    WINC_FAULT_HR("IMFMediaBuffer::Lock");
    if (!data) return E_POINTER;
    *data = data_;
    if (max) *max = max_;
    if (cur) *cur = cur_;
    ++locks_;
    return S_OK;
  }
  STDMETHODIMP Unlock() override {
    if (locks_ == 0) return E_INVALIDARG;
    --locks_;
    return S_OK;
  }
  STDMETHODIMP GetCurrentLength(DWORD* cur) override {
    if (!cur) return E_POINTER;
    *cur = cur_;
    return S_OK;
  }
  STDMETHODIMP SetCurrentLength(DWORD cur) override {
    if (cur > max_) return E_INVALIDARG;
    cur_ = cur;
    return S_OK;
  }
  STDMETHODIMP GetMaxLength(DWORD* max) override {
    if (!max) return E_POINTER;
    *max = max_;
    return S_OK;
  }

 private:
  BYTE* data_;
  DWORD max_;
  DWORD cur_ = 0;
  std::atomic<int> locks_{0};
};

// A picture buffer whose rows are padded beyond the picture width, as hardware-friendly
// allocations are: Lock2D gives the padded rows and their pitch; Lock gives a contiguous copy
// (rows packed to the picture width) and writes it back on Unlock.
class Picture2DBuffer final : public IMFMediaBuffer, public IMF2DBuffer2, public Counted {
 public:
  Picture2DBuffer(DWORD width, DWORD height, DWORD bytesPerSample)
      : rowBytes_(width * bytesPerSample),
        rows_(height + (height + 1) / 2),
        pitch_((rowBytes_ + 63) / 64 * 64 + 64),
        data_((size_t)pitch_ * rows_) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaBuffer)) {
      *ppv = static_cast<IMFMediaBuffer*>(this);
    } else if (riid == __uuidof(IMF2DBuffer) || riid == __uuidof(IMF2DBuffer2)) {
      *ppv = static_cast<IMF2DBuffer2*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  // IMFMediaBuffer
  STDMETHODIMP Lock(BYTE** data, DWORD* max, DWORD* cur) override {
    WINC_FAULT_HR("IMFMediaBuffer::Lock");
    if (!data) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (locked2D_) return MF_E_INVALIDREQUEST;
    if (locks_++ == 0) {
      packed_.resize(ContiguousLength());
      CopyRows(packed_.data(), rowBytes_, data_.data(), pitch_);
    }
    *data = packed_.data();
    if (max) *max = ContiguousLength();
    if (cur) *cur = ContiguousLength();
    return S_OK;
  }
  STDMETHODIMP Unlock() override {
    std::lock_guard<std::mutex> g(m_);
    if (locks_ == 0) return E_INVALIDARG;
    if (--locks_ == 0) {
      CopyRows(data_.data(), pitch_, packed_.data(), rowBytes_);
      packed_.clear();
      packed_.shrink_to_fit();
    }
    return S_OK;
  }
  STDMETHODIMP GetCurrentLength(DWORD* cur) override {
    if (!cur) return E_POINTER;
    *cur = ContiguousLength();
    return S_OK;
  }
  STDMETHODIMP SetCurrentLength(DWORD cur) override { return cur <= ContiguousLength() ? S_OK : E_INVALIDARG; }
  STDMETHODIMP GetMaxLength(DWORD* max) override {
    if (!max) return E_POINTER;
    *max = ContiguousLength();
    return S_OK;
  }
  // IMF2DBuffer
  STDMETHODIMP Lock2D(BYTE** scanline0, LONG* pitch) override {
    WINC_FAULT_HR("IMF2DBuffer::Lock2D");
    if (!scanline0 || !pitch) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (locks_ > 0) return MF_E_INVALIDREQUEST;
    ++locked2D_;
    *scanline0 = data_.data();
    *pitch = (LONG)pitch_;
    return S_OK;
  }
  STDMETHODIMP Unlock2D() override {
    std::lock_guard<std::mutex> g(m_);
    if (locked2D_ == 0) return E_INVALIDARG;
    --locked2D_;
    return S_OK;
  }
  STDMETHODIMP GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (locked2D_ == 0) return ERROR_WRONG_STATE_HR();
    *scanline0 = data_.data();
    *pitch = (LONG)pitch_;
    return S_OK;
  }
  STDMETHODIMP IsContiguousFormat(BOOL* contiguous) override {
    if (!contiguous) return E_POINTER;
    *contiguous = pitch_ == rowBytes_;
    return S_OK;
  }
  STDMETHODIMP GetContiguousLength(DWORD* length) override {
    if (!length) return E_POINTER;
    *length = ContiguousLength();
    return S_OK;
  }
  STDMETHODIMP ContiguousCopyTo(BYTE* dest, DWORD size) override {
    if (!dest) return E_POINTER;
    if (size < ContiguousLength()) return MF_E_BUFFERTOOSMALL;
    CopyRows(dest, rowBytes_, data_.data(), pitch_);
    return S_OK;
  }
  STDMETHODIMP ContiguousCopyFrom(const BYTE* src, DWORD size) override {
    if (!src) return E_POINTER;
    if (size < ContiguousLength()) return E_INVALIDARG;
    CopyRows(data_.data(), pitch_, src, rowBytes_);
    return S_OK;
  }
  // IMF2DBuffer2
  STDMETHODIMP Lock2DSize(MF2DBuffer_LockFlags, BYTE** scanline0, LONG* pitch, BYTE** start, DWORD* length) override {
    if (!start || !length) return E_POINTER;
    HRESULT hr = Lock2D(scanline0, pitch);
    if (SUCCEEDED(hr)) {
      *start = data_.data();
      *length = (DWORD)data_.size();
    }
    return hr;
  }
  STDMETHODIMP Copy2DTo(IMF2DBuffer2* dest) override {
    if (!dest) return E_POINTER;
    return dest->ContiguousCopyFrom(Packed().data(), ContiguousLength());
  }

 private:
  static HRESULT ERROR_WRONG_STATE_HR() { return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION); }
  DWORD ContiguousLength() const { return rowBytes_ * rows_; }
  std::vector<BYTE> Packed() const {
    std::vector<BYTE> p(ContiguousLength());
    CopyRows(p.data(), rowBytes_, data_.data(), pitch_);
    return p;
  }
  void CopyRows(BYTE* dst, DWORD dstPitch, const BYTE* src, DWORD srcPitch) const {
    for (DWORD r = 0; r < rows_; ++r) memcpy(dst + (size_t)r * dstPitch, src + (size_t)r * srcPitch, rowBytes_);
  }

  std::atomic<ULONG> refs_{1};
  DWORD rowBytes_, rows_, pitch_;
  std::vector<BYTE> data_;
  std::vector<BYTE> packed_;
  std::mutex m_;
  int locks_ = 0;
  int locked2D_ = 0;
};

class Sample final : public AttributesImpl<IMFSample> {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return QueryWith(riid, ppv, {__uuidof(IMFSample)}); }
  STDMETHODIMP GetSampleFlags(DWORD* flags) override {
    if (!flags) return E_POINTER;
    *flags = flags_;
    return S_OK;
  }
  STDMETHODIMP SetSampleFlags(DWORD flags) override {
    flags_ = flags;
    return S_OK;
  }
  STDMETHODIMP GetSampleTime(LONGLONG* t) override {
    if (!t) return E_POINTER;
    if (!hasTime_) return MF_E_NO_SAMPLE_TIMESTAMP;
    *t = time_;
    return S_OK;
  }
  STDMETHODIMP SetSampleTime(LONGLONG t) override {
    time_ = t;
    hasTime_ = true;
    return S_OK;
  }
  STDMETHODIMP GetSampleDuration(LONGLONG* d) override {
    if (!d) return E_POINTER;
    if (!hasDuration_) return MF_E_NO_SAMPLE_DURATION;
    *d = duration_;
    return S_OK;
  }
  STDMETHODIMP SetSampleDuration(LONGLONG d) override {
    duration_ = d;
    hasDuration_ = true;
    return S_OK;
  }
  STDMETHODIMP GetBufferCount(DWORD* n) override {
    if (!n) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock_);
    *n = (DWORD)buffers_.size();
    return S_OK;
  }
  STDMETHODIMP GetBufferByIndex(DWORD i, IMFMediaBuffer** out) override {
    if (!out) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (i >= buffers_.size()) return E_INVALIDARG;
    return buffers_[i].CopyTo(out);
  }
  STDMETHODIMP ConvertToContiguousBuffer(IMFMediaBuffer** out) override {
    WINC_FAULT_HR("IMFSample::ConvertToContiguousBuffer");
    if (!out) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (buffers_.empty()) return E_UNEXPECTED;
    if (buffers_.size() > 1) {
      DWORD total = 0;
      GetTotalLength(&total);
      ComPtr<IMFMediaBuffer> joined = NewMemoryBuffer(nullptr, total);
      if (!joined) return E_OUTOFMEMORY;
      HRESULT hr = CopyToBuffer(joined.Get());
      if (FAILED(hr)) return hr;
      buffers_.clear();
      buffers_.push_back(joined);
    }
    return buffers_[0].CopyTo(out);
  }
  STDMETHODIMP AddBuffer(IMFMediaBuffer* b) override {
    if (!b) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock_);
    buffers_.emplace_back(b);
    return S_OK;
  }
  STDMETHODIMP RemoveBufferByIndex(DWORD i) override {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (i >= buffers_.size()) return E_INVALIDARG;
    buffers_.erase(buffers_.begin() + i);
    return S_OK;
  }
  STDMETHODIMP RemoveAllBuffers() override {
    std::lock_guard<std::recursive_mutex> g(lock_);
    buffers_.clear();
    return S_OK;
  }
  STDMETHODIMP GetTotalLength(DWORD* total) override {
    if (!total) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock_);
    *total = 0;
    for (auto& b : buffers_) {
      DWORD n = 0;
      b->GetCurrentLength(&n);
      *total += n;
    }
    return S_OK;
  }
  STDMETHODIMP CopyToBuffer(IMFMediaBuffer* dest) override {
    if (!dest) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock_);
    DWORD total = 0;
    GetTotalLength(&total);
    BYTE* d = nullptr;
    DWORD max = 0;
    HRESULT hr = dest->Lock(&d, &max, nullptr);
    if (FAILED(hr)) return hr;
    if (max < total) {
      dest->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    DWORD at = 0;
    for (auto& b : buffers_) {
      BYTE* s = nullptr;
      DWORD n = 0;
      hr = b->Lock(&s, nullptr, &n);
      if (FAILED(hr)) break;
      memcpy(d + at, s, n);
      at += n;
      b->Unlock();
    }
    dest->Unlock();
    if (SUCCEEDED(hr)) hr = dest->SetCurrentLength(at);
    return hr;
  }

 private:
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
  DWORD flags_ = 0;
  LONGLONG time_ = 0, duration_ = 0;
  bool hasTime_ = false, hasDuration_ = false;
};

// Hands the device given to ResetDevice to whoever opens a handle; handles opened before a
// newer ResetDevice report the new device.
class DeviceManager final : public UnknownImpl<IMFDXGIDeviceManager> {
 public:
  explicit DeviceManager(UINT token) : token_(token) {}
  STDMETHODIMP CloseDeviceHandle(HANDLE h) override {
    std::lock_guard<std::mutex> g(m_);
    return Known(h) ? S_OK : E_HANDLE;
  }
  STDMETHODIMP GetVideoService(HANDLE h, REFIID riid, void** service) override { return Device(h, riid, service); }
  STDMETHODIMP LockDevice(HANDLE h, REFIID riid, void** device, BOOL) override { return Device(h, riid, device); }
  STDMETHODIMP OpenDeviceHandle(HANDLE* h) override {
    if (!h) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    if (!device_) return kNotInitialized;
    *h = (HANDLE)(uintptr_t)(generation_ << 16 | ++opened_);
    return S_OK;
  }
  STDMETHODIMP ResetDevice(IUnknown* device, UINT token) override {
    WINC_FAULT_HR("IMFDXGIDeviceManager::ResetDevice");
    if (!device) return E_POINTER;
    if (token != token_) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_);
    device_ = device;
    ++generation_;
    return S_OK;
  }
  STDMETHODIMP TestDevice(HANDLE h) override {
    std::lock_guard<std::mutex> g(m_);
    if (!Known(h)) return E_HANDLE;
    return ((uintptr_t)h >> 16) == generation_ ? S_OK : kNewDevice;
  }
  STDMETHODIMP UnlockDevice(HANDLE h, BOOL) override {
    std::lock_guard<std::mutex> g(m_);
    return Known(h) ? S_OK : E_HANDLE;
  }

 private:
  static constexpr HRESULT kNotInitialized = (HRESULT)0x80041000;  // MF_E_DXGI_DEVICE_NOT_INITIALIZED
  static constexpr HRESULT kNewDevice = (HRESULT)0x80041001;       // MF_E_DXGI_NEW_VIDEO_DEVICE
  bool Known(HANDLE h) const { return h && ((uintptr_t)h >> 16) >= 1 && ((uintptr_t)h >> 16) <= generation_; }
  HRESULT Device(HANDLE h, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> g(m_);
    if (!Known(h)) return E_HANDLE;
    if (((uintptr_t)h >> 16) != generation_) return kNewDevice;
    return device_->QueryInterface(riid, out);
  }
  std::mutex m_;
  const UINT token_;
  ComPtr<IUnknown> device_;
  uintptr_t generation_ = 0;
  uintptr_t opened_ = 0;
};

}  // namespace

template class AttributesImpl<IMFAttributes>;
template class AttributesImpl<IMFMediaType>;
template class AttributesImpl<IMFSample>;

ComPtr<IMFMediaType> NewMediaType() {
  ComPtr<IMFMediaType> t;
  t.Attach(new MediaType());
  return t;
}

ComPtr<IMFMediaType> CopyMediaType(IMFMediaType* from) {
  ComPtr<IMFMediaType> t = NewMediaType();
  if (from) from->CopyAllItems(t.Get());
  return t;
}

ComPtr<IMFSample> NewSample() {
  ComPtr<IMFSample> s;
  s.Attach(new Sample());
  return s;
}

ComPtr<IMFMediaBuffer> NewMemoryBuffer(const void* bytes, DWORD length) {
  auto* b = new MemoryBuffer(length);
  ComPtr<IMFMediaBuffer> out;
  out.Attach(b);
  if (!b->Ok()) return nullptr;
  if (bytes && length) memcpy(b->Data(), bytes, length);
  b->SetCurrentLength(bytes ? length : 0);
  return out;
}

HRESULT New2DBuffer(DWORD width, DWORD height, DWORD fourcc, IMFMediaBuffer** out) {
  DWORD bytes;
  if (fourcc == MFVideoFormat_NV12.Data1) {
    bytes = 1;
  } else if (fourcc == MFVideoFormat_P010.Data1) {
    bytes = 2;
  } else {
    return MF_E_INVALIDMEDIATYPE;
  }
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return E_INVALIDARG;
  // Chroma rows are whole pairs of samples: odd widths round up to the next even width.
  *out = new Picture2DBuffer((width + 1) & ~1u, height, bytes);
  return S_OK;
}

}  // namespace wincompat::mf

using namespace wincompat::mf;

extern "C" {

// Left out: MFSTARTUP_NOSOCKET has no effect (no network sources here).
HRESULT WINAPI MFStartup(ULONG Version, DWORD dwFlags) {
  WINC_FAULT_HR("MFStartup");
  ULONG sdk = Version >> 16;
  if ((Version & 0xFFFF) != MF_API_VERSION || (sdk != 1 && sdk != 2)) return _HRESULT_TYPEDEF_(0xC00D36E3);
  RegisterMediaEngine();
  ++g_startups;
  return S_OK;
}

HRESULT WINAPI MFShutdown(void) {
  WINC_FAULT_HR("MFShutdown");
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  return S_OK;
}

HRESULT WINAPI MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32) {
  WINC_FAULT_HR("MFCreateAttributes");
  if (!ppMFAttributes) return E_POINTER;
  *ppMFAttributes = new Attributes();
  return S_OK;
}

HRESULT WINAPI MFCreateMediaType(IMFMediaType** ppMFType) {
  WINC_FAULT_HR("MFCreateMediaType");
  if (!ppMFType) return E_POINTER;
  *ppMFType = NewMediaType().Detach();
  return S_OK;
}

HRESULT WINAPI MFCreateSample(IMFSample** ppIMFSample) {
  WINC_FAULT_HR("MFCreateSample");
  if (!ppIMFSample) return E_POINTER;
  *ppIMFSample = NewSample().Detach();
  return S_OK;
}

HRESULT WINAPI MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer) {
  WINC_FAULT_HR("MFCreateMemoryBuffer");
  if (!ppBuffer) return E_POINTER;
  ComPtr<IMFMediaBuffer> b = NewMemoryBuffer(nullptr, cbMaxLength);
  if (!b) return E_OUTOFMEMORY;
  *ppBuffer = b.Detach();
  return S_OK;
}

// Left out: video services beyond the device's own interfaces.
HRESULT WINAPI MFCreateDXGIDeviceManager(UINT* resetToken, IMFDXGIDeviceManager** ppDeviceManager) {
  WINC_FAULT_HR("MFCreateDXGIDeviceManager");
  if (!resetToken || !ppDeviceManager) return E_POINTER;
  static std::atomic<UINT> tokens{0x5EED};
  *resetToken = ++tokens;
  *ppDeviceManager = new DeviceManager(*resetToken);
  return S_OK;
}

// Left out: formats other than NV12 and P010, and bottom-up pictures.
HRESULT WINAPI MFCreate2DMediaBuffer(DWORD dwWidth, DWORD dwHeight, DWORD dwFourCC, BOOL fBottomUp,
                                     IMFMediaBuffer** ppBuffer) {
  WINC_FAULT_HR("MFCreate2DMediaBuffer");
  if (!ppBuffer) return E_POINTER;
  if (fBottomUp) return E_INVALIDARG;
  return New2DBuffer(dwWidth, dwHeight, dwFourCC, ppBuffer);
}

}  // extern "C"

namespace wincompat::testing {
int MediaFoundationStartups() { return g_startups.load(); }
}  // namespace wincompat::testing
