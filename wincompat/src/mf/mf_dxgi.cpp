// Decoded pictures on the decoder device, as hardware decoders give them: slices of NV12 or P010
// texture arrays of the device that the reader's DXGI device manager holds, each wrapped in a
// media buffer with IMFDXGIBuffer (the texture and its subresource index).
// Left out: IMF2DBuffer on these buffers, and Lock writing back into the texture (Lock gives a
// packed copy of the picture to read).
#include <map>

#include "../d3d11/memory_texture.h"
#include "mf_internal.h"

namespace wincompat::mf {

namespace {
// Slices per texture array; the pool adds another array whenever every slice is held.
constexpr UINT kSlicesPerArray = 8;
}  // namespace

// Mutex m guards arrays and their used flags; device and desc are filled in before the pool is
// handed out. Arrays are added but not removed while the pool lives, so its memory stays at the
// peak number of surfaces held at once.
struct SurfacePool {
  std::mutex m;
  ComPtr<ID3D11Device> device;
  D3D11_TEXTURE2D_DESC desc{};
  struct Array {
    ComPtr<d3d11::MemoryTexture> texture;
    // One flag per slice, set by TakeSurface and cleared by Give when the buffer for that slice is
    // destroyed.
    std::vector<bool> used;
  };
  std::vector<Array> arrays;

  // The array is found by texture address, not by position, because arrays may have grown since
  // the slice was taken. The lock matters even for a single flag: vector<bool> packs several flags
  // into one word, so two unlocked writers could lose an update.
  void Give(d3d11::MemoryTexture* texture, UINT slice) {
    std::lock_guard<std::mutex> g(m);
    for (Array& a : arrays)
      if (a.texture.Get() == texture) a.used[slice] = false;
  }
};

namespace {

class SurfaceBuffer final : public UnknownImpl<IMFMediaBuffer>, public IMFDXGIBuffer {
 public:
  SurfaceBuffer(std::shared_ptr<SurfacePool> pool, ComPtr<d3d11::MemoryTexture> texture, UINT slice)
      : pool_(std::move(pool)), texture_(std::move(texture)), slice_(slice) {}
  // Dropping the last reference is what returns the slice to the pool. The body runs before the
  // members are released, so pool_ and texture_ are still valid here.
  ~SurfaceBuffer() override { pool_->Give(texture_.Get(), slice_); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IMFDXGIBuffer)) {
      *ppv = static_cast<IMFDXGIBuffer*>(this);
      AddRef();
      return S_OK;
    }
    return UnknownImpl<IMFMediaBuffer>::QueryInterface(riid, ppv);
  }
  // Both interface bases bring their own IUnknown methods; these overrides send both to the one
  // count in UnknownImpl, so a reference taken through either interface keeps the same object
  // alive.
  ULONG STDMETHODCALLTYPE AddRef() override { return UnknownImpl<IMFMediaBuffer>::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return UnknownImpl<IMFMediaBuffer>::Release(); }

  // IMFMediaBuffer: a packed copy of the visible rows of both planes.
  STDMETHODIMP Lock(BYTE** data, DWORD* max, DWORD* current) override {
    WINC_FAULT_HR("IMFMediaBuffer::Lock");
    if (!data) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    // Only the first of nested locks copies the picture; later ones get the same pointer, which a
    // new resize must not move while somebody reads it. For P010 at 1920 wide, rowBytes is 3840,
    // and 1620 rows give 6,220,800 bytes.
    if (locks_++ == 0) {
      const D3D11_TEXTURE2D_DESC& d = texture_->Desc();
      const UINT rowBytes = d.Width * (d.Format == DXGI_FORMAT_P010 ? 2 : 1);
      packed_.resize((size_t)rowBytes * texture_->Rows());
      // Taken after m_ and held for the whole copy, so writers that use the texture's lock cannot
      // change rows halfway through.
      std::lock_guard<std::mutex> t(texture_->Lock());
      const BYTE* src = texture_->Subresource(slice_);
      for (UINT r = 0; r < texture_->Rows(); ++r) {
        memcpy(packed_.data() + (size_t)r * rowBytes, src + (size_t)r * texture_->RowPitch(), rowBytes);
      }
    }
    *data = packed_.data();
    if (max) *max = (DWORD)packed_.size();
    if (current) *current = (DWORD)packed_.size();
    return S_OK;
  }
  STDMETHODIMP Unlock() override {
    std::lock_guard<std::mutex> g(m_);
    if (locks_ == 0) return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
    --locks_;
    return S_OK;
  }
  STDMETHODIMP GetCurrentLength(DWORD* n) override { return GetMaxLength(n); }
  // The length follows from the texture's size and format, so a caller cannot set it.
  STDMETHODIMP SetCurrentLength(DWORD) override { return E_INVALIDARG; }
  STDMETHODIMP GetMaxLength(DWORD* n) override {
    if (!n) return E_POINTER;
    const D3D11_TEXTURE2D_DESC& d = texture_->Desc();
    *n = d.Width * (d.Format == DXGI_FORMAT_P010 ? 2 : 1) * texture_->Rows();
    return S_OK;
  }

  // IMFDXGIBuffer
  STDMETHODIMP GetResource(REFIID riid, LPVOID* ppv) override {
    WINC_FAULT_HR("IMFDXGIBuffer::GetResource");
    if (!ppv) return E_POINTER;
    return texture_->QueryInterface(riid, ppv);
  }
  STDMETHODIMP GetSubresourceIndex(UINT* index) override {
    WINC_FAULT_HR("IMFDXGIBuffer::GetSubresourceIndex");
    if (!index) return E_POINTER;
    *index = slice_;
    return S_OK;
  }
  STDMETHODIMP GetUnknown(REFIID key, REFIID riid, LPVOID* ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard<std::mutex> g(m_);
    auto it = items_.find(key);
    if (it == items_.end()) return MF_E_NOT_FOUND_HR();
    return it->second->QueryInterface(riid, ppv);
  }
  STDMETHODIMP SetUnknown(REFIID key, IUnknown* value) override {
    std::lock_guard<std::mutex> g(m_);
    if (!value) {
      items_.erase(key);
      return S_OK;
    }
    // An existing key is not overwritten: the caller must first clear it by passing a null value,
    // which succeeds even when the key is absent.
    if (items_.count(key)) return HRESULT_FROM_WIN32(5010);  // ERROR_OBJECT_ALREADY_EXISTS
    items_[key] = value;
    return S_OK;
  }

 private:
  static HRESULT MF_E_NOT_FOUND_HR() { return MF_E_ATTRIBUTENOTFOUND; }
  std::shared_ptr<SurfacePool> pool_;
  ComPtr<d3d11::MemoryTexture> texture_;
  UINT slice_;
  std::mutex m_;
  int locks_ = 0;
  std::vector<BYTE> packed_;
  std::map<GUID, ComPtr<IUnknown>, GuidLess> items_;
};

}  // namespace

// Only records the description; the first texture array is created by the first TakeSurface, so a
// creation failure shows up there.
std::shared_ptr<SurfacePool> NewSurfacePool(ID3D11Device* device, UINT width, UINT height, bool p010) {
  auto pool = std::make_shared<SurfacePool>();
  pool->device = device;
  D3D11_TEXTURE2D_DESC& d = pool->desc;
  d.Width = width;
  d.Height = height;
  // With a single mip level the subresource index equals the slice number, which lets
  // SurfaceBuffer return slice_ as the index.
  d.MipLevels = 1;
  d.ArraySize = kSlicesPerArray;
  d.Format = p010 ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
  return pool;
}

// Hands out the first free slice, and on failure leaves the outputs unset. The texture pointer
// carries no reference of its own: the buffer and the pool keep it alive. A reused slice is not
// cleared here.
HRESULT TakeSurface(const std::shared_ptr<SurfacePool>& pool, IMFMediaBuffer** buffer, d3d11::MemoryTexture** texture,
                    UINT* slice) {
  std::lock_guard<std::mutex> g(pool->m);
  SurfacePool::Array* found = nullptr;
  UINT index = 0;
  for (SurfacePool::Array& a : pool->arrays) {
    for (UINT i = 0; i < a.used.size() && !found; ++i)
      if (!a.used[i]) found = &a, index = i;
    if (found) break;
  }
  // With 8 slices per array, a ninth surface held at once lands here and gets slice 0 of a second
  // array. The array joins the pool only after its texture exists, so a failure leaves the pool as
  // it was.
  if (!found) {
    d3d11::MemoryTexture* raw = nullptr;
    HRESULT hr = d3d11::NewMemoryTexture(pool->device.Get(), pool->desc, &raw);
    if (FAILED(hr)) return hr;
    SurfacePool::Array a;
    a.texture.Attach(raw);
    a.used.assign(pool->desc.ArraySize, false);
    pool->arrays.push_back(std::move(a));
    // Taken after push_back, since growing the vector may move its elements.
    found = &pool->arrays.back();
    index = 0;
  }
  found->used[index] = true;
  *texture = found->texture.Get();
  *slice = index;
  *buffer = new SurfaceBuffer(pool, found->texture, index);
  return S_OK;
}

}  // namespace wincompat::mf
