// Resources, views, states and queries of the simulated device (internal to the layer). Textures
// and buffers live in CPU memory; a texture shared through an NT handle is one `Storage` that the
// texture objects of both devices point at, keyed mutex included.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "d3d11_1.h"
#include "dxgi1_2.h"
#include "objects.h"
#include "wincompat/layer.h"
#include "wrl/client.h"

namespace wincompat::d3d11 {

using Microsoft::WRL::ComPtr;

// Records a call that cannot fail (a void method) for the call log and counters.
inline void NoteCall(const char* api) {
  uint32_t unused = 0;
  (void)detail::CallFails(api, &unused);
}

// Bytes per texel of the first plane, and whether a half-size interleaved chroma plane follows
// (NV12, P010). False for a format the simulated device cannot hold.
bool FormatLayout(DXGI_FORMAT format, UINT* bytes, bool* planar);

// The memory of a texture or buffer. Each subresource (one per array slice; one mip level) is
// `rows` rows of `rowPitch` bytes; planar formats keep their chroma rows right after the luma rows.
struct Storage {
  D3D11_TEXTURE2D_DESC desc{};  // textures; for buffers Width is the byte size and Height 1
  bool buffer = false;
  UINT rowPitch = 0, rows = 0;
  std::vector<BYTE> bytes;
  std::mutex lock;
  LUID adapter{};
  // Keyed mutex: who holds it (a texture object) and the key it was last released with.
  std::mutex keyLock;
  std::condition_variable keyChanged;
  const void* keyOwner = nullptr;
  UINT64 releasedKey = 0;
  bool abandoned = false;  // a holder went away without releasing

  BYTE* Subresource(UINT index) { return bytes.data() + (size_t)index * rowPitch * rows; }
  UINT Subresources() const { return buffer ? 1 : desc.ArraySize; }
};

// IUnknown and ID3D11DeviceChild for the device's child objects: answers the interface, its bases
// and IUnknown, holds an internal reference on the device, and counts itself under "com" and `kind`.
template <typename Iface, typename... Bases>
class Child : public Iface {
 public:
  Child(Device* device, const char* kind) : device_(device), kind_(kind) {
    device_->HoldInternal();
    detail::CountObject("com", 1);
    if (kind_) detail::CountObject(kind_, 1);
  }
  virtual ~Child() {
    detail::CountObject("com", -1);
    if (kind_) detail::CountObject(kind_, -1);
    device_->DropInternal();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(Iface) || ((riid == __uuidof(Bases)) || ...)) {
      *ppv = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return QueryMore(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) override {
    if (!ppDevice) return;
    device_->AddRef();
    *ppDevice = device_;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) override {
    return data_.Get(guid, pDataSize, pData);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) override {
    return data_.Set(guid, DataSize, pData);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }

  Device* Owner() const { return device_; }

 protected:
  virtual HRESULT QueryMore(REFIID, void**) { return E_NOINTERFACE; }
  Device* device_;

 private:
  const char* kind_;
  std::atomic<ULONG> refs_{1};
  PrivateData data_;
};

// A texture; the media area knows it by this name too (memory_texture.h).
class MemoryTexture;
using Texture = MemoryTexture;

// IDXGIResource1 and IDXGIKeyedMutex of a texture: separate faces, because their methods clash in
// signature with the texture's own, sharing the texture's reference count.
class TextureDxgi final : public IDXGIResource1 {
 public:
  explicit TextureDxgi(Texture* outer) : outer_(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID Name, const IUnknown* pUnknown) override;
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) override;
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** ppParent) override;
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** ppDevice) override;
  HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE* pSharedHandle) override;
  HRESULT STDMETHODCALLTYPE GetUsage(DXGI_USAGE* pUsage) override;
  HRESULT STDMETHODCALLTYPE SetEvictionPriority(UINT EvictionPriority) override;
  HRESULT STDMETHODCALLTYPE GetEvictionPriority(UINT* pEvictionPriority) override;
  HRESULT STDMETHODCALLTYPE CreateSubresourceSurface(UINT index, IDXGISurface2** ppSurface) override;
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES* pAttributes, DWORD dwAccess,
                                               LPCWSTR lpName, HANDLE* pHandle) override;

 private:
  Texture* outer_;
};

class TextureMutex final : public IDXGIKeyedMutex {
 public:
  explicit TextureMutex(Texture* outer) : outer_(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID Name, const IUnknown* pUnknown) override;
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) override;
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** ppParent) override;
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** ppDevice) override;
  HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 Key, DWORD dwMilliseconds) override;
  HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 Key) override;

 private:
  Texture* outer_;
};

class MemoryTexture final : public Child<ID3D11Texture2D, ID3D11DeviceChild, ID3D11Resource> {
 public:
  MemoryTexture(Device* device, std::shared_ptr<Storage> storage);
  ~MemoryTexture() override;
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) override;
  void STDMETHODCALLTYPE SetEvictionPriority(UINT EvictionPriority) override { eviction_ = EvictionPriority; }
  UINT STDMETHODCALLTYPE GetEvictionPriority() override { return eviction_; }
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* pDesc) override;

  Storage& Memory() { return *storage_; }
  const std::shared_ptr<Storage>& SharedMemory() { return storage_; }
  // Direct access for the layer's writers and readers; the lock guards the bytes.
  const D3D11_TEXTURE2D_DESC& Desc() const { return storage_->desc; }
  UINT RowPitch() const { return storage_->rowPitch; }
  UINT Rows() const { return storage_->rows; }
  UINT Subresources() const { return storage_->Subresources(); }
  BYTE* Subresource(UINT index) { return storage_->Subresource(index); }
  std::mutex& Lock() { return storage_->lock; }
  UINT eviction_ = 0;

 protected:
  HRESULT QueryMore(REFIID riid, void** ppv) override;

 private:
  std::shared_ptr<Storage> storage_;
  TextureDxgi dxgi_{this};
  TextureMutex mutex_{this};
};

class Buffer final : public Child<ID3D11Buffer, ID3D11DeviceChild, ID3D11Resource> {
 public:
  Buffer(Device* device, const D3D11_BUFFER_DESC& desc);
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) override;
  void STDMETHODCALLTYPE SetEvictionPriority(UINT) override {}
  UINT STDMETHODCALLTYPE GetEvictionPriority() override { return 0; }
  void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }

  Storage& Memory() { return storage_; }
  const D3D11_BUFFER_DESC& Desc() const { return desc_; }

 private:
  D3D11_BUFFER_DESC desc_;
  Storage storage_;
};

// The layer's texture or buffer behind a resource pointer (null for anything else).
Texture* AsTexture(IUnknown* resource);
Buffer* AsBuffer(IUnknown* resource);
Storage* StorageOf(ID3D11Resource* resource);

// One plane of one subresource as views and the video processor read and write it.
struct Plane {
  BYTE* base = nullptr;
  UINT pitch = 0, width = 0, height = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;  // the texel format of the plane
  Storage* storage = nullptr;
};
// Plane 0 (luma or the only plane) or 1 (chroma) of subresource `index`.
Plane PlaneOf(Storage& storage, UINT index, UINT plane, DXGI_FORMAT viewFormat);

class ShaderResourceView final
    : public Child<ID3D11ShaderResourceView, ID3D11DeviceChild, ID3D11View> {
 public:
  ShaderResourceView(Device* device, Texture* texture, const D3D11_SHADER_RESOURCE_VIEW_DESC& desc, UINT slice,
                     UINT plane);
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** ppResource) override;
  void STDMETHODCALLTYPE GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }
  Plane Surface() { return PlaneOf(texture_->Memory(), slice_, plane_, desc_.Format); }

 private:
  ComPtr<Texture> texture_;
  D3D11_SHADER_RESOURCE_VIEW_DESC desc_;
  UINT slice_, plane_;
};

class RenderTargetView final : public Child<ID3D11RenderTargetView, ID3D11DeviceChild, ID3D11View> {
 public:
  RenderTargetView(Device* device, Texture* texture, const D3D11_RENDER_TARGET_VIEW_DESC& desc, UINT slice);
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** ppResource) override;
  void STDMETHODCALLTYPE GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }
  Plane Surface() { return PlaneOf(texture_->Memory(), slice_, 0, desc_.Format); }

 private:
  ComPtr<Texture> texture_;
  D3D11_RENDER_TARGET_VIEW_DESC desc_;
  UINT slice_;
};

class SamplerState final : public Child<ID3D11SamplerState, ID3D11DeviceChild> {
 public:
  SamplerState(Device* device, const D3D11_SAMPLER_DESC& desc) : Child(device, nullptr), desc_(desc) {}
  void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }
  const D3D11_SAMPLER_DESC& Desc() const { return desc_; }

 private:
  D3D11_SAMPLER_DESC desc_;
};

class RasterizerState final : public Child<ID3D11RasterizerState, ID3D11DeviceChild> {
 public:
  RasterizerState(Device* device, const D3D11_RASTERIZER_DESC& desc) : Child(device, nullptr), desc_(desc) {}
  void STDMETHODCALLTYPE GetDesc(D3D11_RASTERIZER_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }
  const D3D11_RASTERIZER_DESC& Desc() const { return desc_; }

 private:
  D3D11_RASTERIZER_DESC desc_;
};

class Query final : public Child<ID3D11Query, ID3D11DeviceChild, ID3D11Asynchronous> {
 public:
  Query(Device* device, const D3D11_QUERY_DESC& desc) : Child(device, "d3d11.query"), desc_(desc) {}
  UINT STDMETHODCALLTYPE GetDataSize() override { return sizeof(BOOL); }
  void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }
  // 0 never ended, 1 pending (held back by a test), 2 done.
  std::atomic<int> state{0};

 private:
  D3D11_QUERY_DESC desc_;
};

class ShaderProgram;  // a parsed shader (spirv_exec.h)

template <typename Iface>
class Shader final : public Child<Iface, ID3D11DeviceChild> {
 public:
  Shader(Device* device, std::shared_ptr<ShaderProgram> program)
      : Child<Iface, ID3D11DeviceChild>(device, nullptr), program_(std::move(program)) {}
  const std::shared_ptr<ShaderProgram>& Program() const { return program_; }

 private:
  std::shared_ptr<ShaderProgram> program_;
};
using VertexShader = Shader<ID3D11VertexShader>;
using PixelShader = Shader<ID3D11PixelShader>;

// The state object that SwapDeviceContextState exchanges with the context's own.
class ContextState final : public Child<ID3DDeviceContextState, ID3D11DeviceChild> {
 public:
  explicit ContextState(Device* device) : Child(device, nullptr) {}
  PipelineState state;
};

}  // namespace wincompat::d3d11
