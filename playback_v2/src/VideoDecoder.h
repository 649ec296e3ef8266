// The session's video decoder: a thread of its own that reads the media file through an
// asynchronous source reader (hardware frames on the decoder device, a software decoder when
// that fails), seeks with one second of pre-roll and keeps up to three decoded frames, each with
// its presentation interval, for the session loop to take by playback time.
#pragma once
#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "SampleMailbox.h"
#include "Session.h"

// One decoded picture and the time it covers (100-ns units, the file's start offset removed).
struct DecodedFrame {
  uint32_t storageWidth = 0;  // the decoded surface, padding included
  uint32_t storageHeight = 0;
  uint32_t displayWidth = 0;  // the visible picture
  uint32_t displayHeight = 0;
  uint32_t matrix = MFVideoTransferMatrix_BT709;
  uint32_t nominalRange = MFNominalRange_16_235;
  uint32_t transferFunction = MFVideoTransFunc_709;
  uint32_t primaries = MFVideoPrimaries_BT709;
  uint8_t tenBit = 0;  // P010
  Microsoft::WRL::ComPtr<IMFSample> sample;
  int64_t start = 0;
  int64_t end = 0;  // provisional (start + duration) until the next frame arrives
  uint64_t generation = 0;
};

// One per session; the session loop owns it. Everything but the stop flag, the seek generation
// and the thread is guarded by `lock`.
struct VideoDecoder {
  static constexpr size_t kQueueLimit = 3;

  std::mutex lock;
  std::condition_variable queueChanged;
  std::deque<DecodedFrame> queue;
  Microsoft::WRL::ComPtr<SampleMailbox> mailbox;
  Microsoft::WRL::ComPtr<IMFDXGIDeviceManager> deviceManager;
  std::thread thread;
  std::atomic<uint8_t> stop{0};
  std::atomic<uint64_t> seekGeneration{1};
  uint64_t queuedGeneration = 0;  // the seek generation whose frames the queue holds
  double seekTarget = 0;
  double latestRequestedTime = 0;
  uint8_t endOfStream = 0;
  std::string errorText;
  VideoMetadata metadata{};
  uint8_t metadataReady = 0;
};

// Hands the decoder device to a new DXGI device manager and starts the decode thread. Throws
// ("manager", "manager device") when the manager cannot be set up.
void StartVideoDecoder(VideoDecoder& decoder, ID3D11Device* device, const std::basic_string<WCHAR>& path);
// Asks for frames from `seconds` on; the queue empties at once and the decode thread seeks.
void SeekVideoDecoder(VideoDecoder& decoder, double seconds);
// Copies the frame that covers `seconds` into *frame (adding a sample reference); a step also
// needs the frame's end to be final. Throws the decoder's error text once it has failed.
bool TakeFrameForTime(VideoDecoder& decoder, double seconds, bool step, DecodedFrame* frame);
// Stops and joins the decode thread and lets go of the queue, the manager and the mailbox.
void StopVideoDecoder(VideoDecoder& decoder);
// The video start offset (100-ns units) that the edit list gives and the first sample confirms.
int64_t ProbeVideoStartOffset(const std::basic_string<WCHAR>& path);
