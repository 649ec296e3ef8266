/*
 * Fills a record with a file's duration, frame rate, picture size, rotation and audio stream count
 * from its native media types, without decoding a frame. ProbeVideo brackets the work with COM
 * start and stop, and the inner Probe holds the reader and media types, so they are released
 * before COM is closed.
 */
#include "Probe.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <objbase.h>

#include <string>

#include "Player.h"

namespace legacy {
namespace {

int32_t Probe(const std::basic_string<WCHAR>& url, VideoMetadata* out) {
  ComPtr<IMFSourceReader> reader;
  if (FAILED(MFCreateSourceReaderFromURL(url.c_str(), nullptr, &reader))) return 0;
  ComPtr<IMFMediaType> video;
  if (FAILED(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &video))) return 0;
  UINT64 size = 0;
  if (FAILED(video->GetUINT64(MF_MT_FRAME_SIZE, &size))) return 0;
  UINT64 rate = 0;
  double frameRate = 30;
  // The attribute holds the numerator in the high half and the denominator in the low half: 30000
  // over 1001 gives about 29.97. A zero denominator keeps the default of 30.
  if (SUCCEEDED(video->GetUINT64(MF_MT_FRAME_RATE, &rate)) && (uint32_t)rate != 0) {
    frameRate = (double)(uint32_t)(rate >> 32) / (double)(uint32_t)rate;
  }
  UINT32 rotation = 0;
  if (FAILED(video->GetUINT32(MF_MT_VIDEO_ROTATION, &rotation))) rotation = 0;
  double duration = 0;
  PROPVARIANT pv{};
  if (SUCCEEDED(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &pv)) &&
      pv.vt == VT_UI8) {
    duration = (double)pv.uhVal.QuadPart / 10000000.0;
  }
  PropVariantClear(&pv);
  uint32_t audio = 0;
  // Counts upwards until the reader refuses a stream index, which is how the end is found.
  for (DWORD stream = 0;; ++stream) {
    ComPtr<IMFMediaType> type;
    if (FAILED(reader->GetNativeMediaType(stream, 0, &type))) break;
    GUID major{};
    if (SUCCEEDED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Audio) ++audio;
  }
  const uint32_t width = (uint32_t)(size >> 32), height = (uint32_t)size;
  out->durationSeconds = duration;
  out->frameRate = frameRate;
  out->width = width;
  out->height = height;
  out->rotationDegrees = rotation;
  out->audioStreamCount = audio;
  return duration > 0 && width > 0 && height > 0 ? 1 : 0;
}

}  // namespace

int32_t ProbeVideo(const char* path, VideoMetadata* out) {
  if (!path || !out) return 0;
  // Fails on a thread already in a single-threaded apartment, so the result there is 0.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 0;
  StartMediaFoundation();
  std::basic_string<WCHAR> url;
  int32_t usable = WidenPath(path, &url) ? Probe(url, out) : 0;
  CoUninitialize();
  return usable;
}

}  // namespace legacy
