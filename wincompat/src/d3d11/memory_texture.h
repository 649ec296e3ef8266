// The media area's view of the device's textures (internal to the layer): decoders make texture
// arrays on the decoder device and write their slices straight into the texture's memory.
#pragma once
#include "resources.h"

namespace wincompat::d3d11 {

// Makes a texture on `device` as CreateTexture2D does (E_INVALIDARG for what the simulated device
// cannot hold).
HRESULT NewMemoryTexture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, MemoryTexture** out);

// The layer's texture behind a resource pointer, or null when it is not one.
MemoryTexture* AsMemoryTexture(IUnknown* resource);

}  // namespace wincompat::d3d11
