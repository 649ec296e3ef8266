// Test controls of the simulated Direct3D 11 device (Linux build only).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "d3d11.h"

namespace wincompat::testing {

// Copies one subresource of a texture the layer made: `rows` rows of `rowPitch` bytes (NV12 and
// P010 give the luma rows, then the interleaved chroma rows). False for a texture the layer did not
// make or a subresource it does not have.
bool ReadTexture(ID3D11Texture2D* texture, UINT subresource, std::vector<uint8_t>* bytes, UINT* rowPitch,
                 UINT* rows);
// Writes one subresource from rows of `rowPitch` bytes laid out as ReadTexture gives them.
bool WriteTexture(ID3D11Texture2D* texture, UINT subresource, const uint8_t* bytes, UINT rowPitch);

// While held, event queries ended on the device's context stay pending (GetData answers S_FALSE);
// letting go completes every pending one.
void HoldGpuCompletion(ID3D11Device* device, bool hold);
// Queries of the device that are ended and still pending.
size_t PendingGpuQueries(ID3D11Device* device);
// Flush calls on the device's immediate context so far.
uint64_t FlushCount(ID3D11Device* device);

// A second simulated adapter, with a LUID of its own, for devices that must not share resources
// with devices on the default adapter.
IDXGIAdapter* OtherAdapter();

// The version-1 video interfaces (ID3D11VideoContext1, ID3D11VideoProcessorEnumerator1): when off,
// video contexts and processor enumerators made afterwards do not answer them.
void SetVideoVersion1(bool available);
// When set, CheckVideoProcessorFormatConversion reports every conversion as unsupported.
void RefuseVideoConversions(bool refuse);

// Back to the defaults above (version-1 interfaces present, conversions supported).
void ResetD3D11();

}  // namespace wincompat::testing
