// Test controls of the simulated Direct3D 11 device (Linux build only).
#pragma once
#include <cstdint>
#include <vector>

#include "d3d11.h"

namespace wincompat::testing {

// Copies one subresource of a texture the layer made in memory: `rows` rows of `rowPitch` bytes
// (NV12 and P010 give the luma rows, then the interleaved chroma rows). False for a texture the
// layer did not make or a subresource it does not have.
bool ReadTexture(ID3D11Texture2D* texture, UINT subresource, std::vector<uint8_t>* bytes, UINT* rowPitch,
                 UINT* rows);

}  // namespace wincompat::testing
