// Textures in CPU memory for the simulated device, and the tests' read-back of them.
// Leaves out: mip chains, multisampling, views, mapping through the context and the private-data
// store (answered as empty); the device does not hand these out through CreateTexture2D yet.
#include "memory_texture.h"

#include <cstring>

#include "dxgi.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/layer.h"

namespace wincompat::d3d11 {

MemoryTexture::MemoryTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, UINT rowPitch, UINT rows)
    : device_(device), desc_(desc), rowPitch_(rowPitch), rows_(rows),
      bytes_((size_t)rowPitch * rows * desc.ArraySize) {
  detail::CountObject("com", 1);
  detail::CountObject("texture", 1);
}

MemoryTexture::~MemoryTexture() {
  detail::CountObject("com", -1);
  detail::CountObject("texture", -1);
}

HRESULT MemoryTexture::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(ID3D11Resource) ||
      riid == __uuidof(ID3D11Texture2D)) {
    *ppv = static_cast<ID3D11Texture2D*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG MemoryTexture::AddRef() { return ++refs_; }

ULONG MemoryTexture::Release() {
  ULONG r = --refs_;
  if (r == 0) delete this;
  return r;
}

void MemoryTexture::GetDevice(ID3D11Device** ppDevice) {
  if (!ppDevice) return;
  device_.CopyTo(ppDevice);
}

HRESULT MemoryTexture::GetPrivateData(REFGUID, UINT* pDataSize, void*) {
  if (pDataSize) *pDataSize = 0;
  return DXGI_ERROR_NOT_FOUND;
}
HRESULT MemoryTexture::SetPrivateData(REFGUID, UINT, const void*) { return E_NOTIMPL; }
HRESULT MemoryTexture::SetPrivateDataInterface(REFGUID, const IUnknown*) { return E_NOTIMPL; }
void MemoryTexture::GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) {
  if (pResourceDimension) *pResourceDimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
}
void MemoryTexture::SetEvictionPriority(UINT EvictionPriority) { eviction_ = EvictionPriority; }
UINT MemoryTexture::GetEvictionPriority() { return eviction_; }
void MemoryTexture::GetDesc(D3D11_TEXTURE2D_DESC* pDesc) {
  if (pDesc) *pDesc = desc_;
}

namespace {

// Bytes per texel of the luma (or only) plane, and whether a half-height chroma plane follows.
bool FormatLayout(DXGI_FORMAT format, UINT* bytes, bool* planar) {
  *planar = false;
  switch (format) {
    case DXGI_FORMAT_NV12: *bytes = 1, *planar = true; return true;
    case DXGI_FORMAT_P010: *bytes = 2, *planar = true; return true;
    case DXGI_FORMAT_R8_UNORM: *bytes = 1; return true;
    case DXGI_FORMAT_R16_UNORM:
    case DXGI_FORMAT_R8G8_UNORM: *bytes = 2; return true;
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB: *bytes = 4; return true;
    default: return false;
  }
}

}  // namespace

HRESULT NewMemoryTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, MemoryTexture** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  UINT bytes = 0;
  bool planar = false;
  if (!device || !FormatLayout(desc.Format, &bytes, &planar)) return E_INVALIDARG;
  if (desc.Width == 0 || desc.Height == 0 || desc.Width > 16384 || desc.Height > 16384) return E_INVALIDARG;
  if (desc.ArraySize == 0 || desc.ArraySize > 2048 || desc.MipLevels != 1 || desc.SampleDesc.Count != 1) {
    return E_INVALIDARG;
  }
  // Planar 4:2:0 formats need even sizes, as on the system.
  if (planar && ((desc.Width & 1) || (desc.Height & 1))) return E_INVALIDARG;
  // Rows start on 256-byte boundaries, as the system's mapped subresources typically do.
  const UINT pitch = (desc.Width * bytes + 255) & ~255u;
  const UINT rows = planar ? desc.Height + desc.Height / 2 : desc.Height;
  *out = new MemoryTexture(device, desc, pitch, rows);
  return S_OK;
}

MemoryTexture* AsMemoryTexture(IUnknown* resource) {
  return resource ? dynamic_cast<MemoryTexture*>(resource) : nullptr;
}

}  // namespace wincompat::d3d11

namespace wincompat::testing {

bool ReadTexture(ID3D11Texture2D* texture, UINT subresource, std::vector<uint8_t>* bytes, UINT* rowPitch,
                 UINT* rows) {
  d3d11::MemoryTexture* t = d3d11::AsMemoryTexture(texture);
  if (!t || !bytes || subresource >= t->Subresources()) return false;
  std::lock_guard<std::mutex> g(t->Lock());
  const BYTE* p = t->Subresource(subresource);
  bytes->assign(p, p + (size_t)t->RowPitch() * t->Rows());
  if (rowPitch) *rowPitch = t->RowPitch();
  if (rows) *rows = t->Rows();
  return true;
}

}  // namespace wincompat::testing
