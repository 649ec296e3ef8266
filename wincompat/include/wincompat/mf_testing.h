// Test controls of the Media Foundation area (Linux build only).
#pragma once
#include <cstdint>
#include <functional>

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

// The next `count` synchronous reads succeed without a sample and without stream flags, as a
// reader does around gaps in a stream.
void SetEmptyReads(uint32_t count);

// Everything above back to the defaults.
void ResetMediaFoundation();

}  // namespace wincompat::testing
