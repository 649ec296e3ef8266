// Textures for the media area's decoders, made through the device so that views, copies and the
// video processor take them like any other texture.
#include "memory_texture.h"

namespace wincompat::d3d11 {

HRESULT NewMemoryTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, MemoryTexture** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!device) return E_INVALIDARG;
  ID3D11Texture2D* texture = nullptr;
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, &texture);
  if (FAILED(hr)) return hr;
  *out = AsTexture(texture);
  if (!*out) {
    texture->Release();
    return E_INVALIDARG;
  }
  return S_OK;
}

MemoryTexture* AsMemoryTexture(IUnknown* resource) { return AsTexture(resource); }

}  // namespace wincompat::d3d11
