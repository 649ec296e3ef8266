// Test controls of the Media Foundation area (Linux build only).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

struct IMFMediaType;

namespace wincompat::testing {

// How many MFStartup calls are not yet matched by MFShutdown.
int MediaFoundationStartups();

// Audio samples of the source reader hold this many frames each (the last one of a stream may
// hold fewer); 0 gives one sample per decoded frame, the default.
void SetAudioFramesPerSample(uint32_t frames);

// Called on every media type that IMFSourceReader::GetCurrentMediaType hands out, so that a
// test can present a decoder output the product does not expect. Empty removes it.
void SetCurrentMediaTypeEdit(std::function<void(IMFMediaType*)> edit);

// Likewise for the native media types that IMFSourceReader::GetNativeMediaType hands out (a
// stream described with less or other than the file says); the reader still decodes the file.
void SetNativeMediaTypeEdit(std::function<void(IMFMediaType*)> edit);

// The next `count` synchronous reads succeed without a sample and without stream flags, as a
// reader does around gaps in a stream.
void SetEmptyReads(uint32_t count);

// Whether a reader with a DXGI device manager can give NV12 or P010 pictures on the device (both
// can by default). Without it, SetCurrentMediaType of that format fails with
// MF_E_TOPO_CODEC_NOT_FOUND, as on a device whose decoder lacks the format.
void SetHardwareVideoOutput(bool nv12, bool p010);

// The positions (100-ns units) of every SetCurrentPosition that got past its checks, oldest first.
std::vector<int64_t> SeekPositions();

// Everything above back to the defaults.
void ResetMediaFoundation();

}  // namespace wincompat::testing
