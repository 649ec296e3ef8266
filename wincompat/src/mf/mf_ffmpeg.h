// FFmpeg pieces that the source reader and the sink writer share: the stream-copy description
// that a native media type carries, media buffers over demuxed packets, and the host path of a
// media URL.
#pragma once
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "mf_internal.h"
#include "mfobjects.h"

namespace wincompat::mf {

// The layer's own attribute on native types (not a platform attribute): a blob with the stream's
// codec parameters, time base and extradata, enough for the sink writer to copy the stream
// unchanged into another container.
// {6f1b6c2e-2d55-4c8e-9a51-3b7d0a4f9e11}
DEFINE_GUID(WINC_MF_MT_CODEC_PARAMETERS, 0x6f1b6c2e, 0x2d55, 0x4c8e, 0x9a, 0x51, 0x3b, 0x7d, 0x0a, 0x4f, 0x9e, 0x11);

// The layer's major type for streams it neither decodes nor names (subtitles, data, pictures).
// {6f1b6c2e-2d55-4c8e-9a51-3b7d0a4f9e12}
DEFINE_GUID(WINC_MFMediaType_Other, 0x6f1b6c2e, 0x2d55, 0x4c8e, 0x9a, 0x51, 0x3b, 0x7d, 0x0a, 0x4f, 0x9e, 0x12);

// Stores the parameters of a demuxed stream on a media type.
HRESULT StoreCodecParameters(IMFMediaType* type, const AVCodecParameters* params, AVRational timeBase);
// Reads them back into `params` (allocated by the caller); MF_E_ATTRIBUTENOTFOUND without them.
HRESULT LoadCodecParameters(IMFMediaType* type, AVCodecParameters* params, AVRational* timeBase);

// A media buffer over a demuxed packet (one reference on its data): compressed samples of the
// source reader hold one, so that the sink writer can mux the packet without copying it.
ComPtr<IMFMediaBuffer> NewPacketBuffer(AVPacket* packet);
// The packet of a buffer made by NewPacketBuffer (its data cut to the buffer's current length),
// or null for any other buffer.
const AVPacket* PacketOf(IMFMediaBuffer* buffer, DWORD* currentLength);

// The host path of a media URL: "file:///" dropped, then resolved as the file model resolves
// Windows paths (drive letters into the sandbox, rooted paths on the host).
std::string MediaHostPath(LPCWSTR url);

}  // namespace wincompat::mf
