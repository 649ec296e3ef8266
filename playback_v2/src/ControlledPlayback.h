// The controlled playback loop: follows the session's latest request, seeks the video decoder on new
// tokens, converts the frame due at the session clock, hands completed frames to the shared-frame
// bridge and publishes the status TXV2Poll reports.
#pragma once
#include <windows.h>
#include <d3d11.h>

#include <cstdint>
#include <functional>
#include <string>

#include "PlaybackOwner.h"

struct GPUJob;
struct Session;
struct VideoMetadata;

// What the session's run hands the loop; the loop sees the session only through these and its
// request channel.
struct SessionCallbacks {
  ID3D11Device* decoderDevice = nullptr;
  uint8_t audioWanted = 0;
  std::function<void(ID3D11Device* producer, uint32_t width, uint32_t height)> createBridge;
  std::function<void(const VideoMetadata& metadata)> metadataReady;
  std::function<void()> gpuHandoff;
  std::function<bool(const GPUJob& job, uint64_t token)> gpuJobCopy;
};

void RunControlledPlayback(const std::basic_string<WCHAR>& path, Session& session, PlaybackOwner::Ticket& ticket,
                           const SessionCallbacks& callbacks);
