// 2-D textures of the simulated device held in CPU memory (internal to the layer), as the media
// area's decoders write them and tests read them back. One mip level per array slice; planar
// formats (NV12, P010) keep their chroma rows right after the luma rows of each slice, as a
// mapped subresource of those formats shows them.
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "d3d11.h"
#include "wrl/client.h"

namespace wincompat::d3d11 {

class MemoryTexture final : public ID3D11Texture2D {
 public:
  MemoryTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, UINT rowPitch, UINT rows);
  ~MemoryTexture();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) override;
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* pData) override;
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) override;
  void STDMETHODCALLTYPE SetEvictionPriority(UINT EvictionPriority) override;
  UINT STDMETHODCALLTYPE GetEvictionPriority() override;
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* pDesc) override;

  const D3D11_TEXTURE2D_DESC& Desc() const { return desc_; }
  // Bytes per row, and rows per subresource (Height, or Height + Height / 2 for planar formats).
  UINT RowPitch() const { return rowPitch_; }
  UINT Rows() const { return rows_; }
  UINT Subresources() const { return desc_.ArraySize; }
  // The first byte of a subresource; the texture's lock guards writers against readers.
  BYTE* Subresource(UINT index) { return bytes_.data() + (size_t)index * rowPitch_ * rows_; }
  std::mutex& Lock() { return lock_; }

 private:
  std::atomic<ULONG> refs_{1};
  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  D3D11_TEXTURE2D_DESC desc_;
  UINT rowPitch_, rows_;
  UINT eviction_ = 0;
  std::mutex lock_;
  std::vector<BYTE> bytes_;
};

// Makes a texture in memory on `device` (formats NV12, P010 and the plain 8/16/32-bit ones;
// MipLevels 1, no multisampling). E_INVALIDARG for what the simulated device cannot hold.
HRESULT NewMemoryTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, MemoryTexture** out);

// The layer's memory texture behind a resource pointer, or null when it is not one.
MemoryTexture* AsMemoryTexture(IUnknown* resource);

}  // namespace wincompat::d3d11
