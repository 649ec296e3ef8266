// One decoded video frame as the video decoder queues it and the frame conversion takes it: the
// surface's sizes and colour description, the sample that holds its pixels, and its interval.
#pragma once
#include <windows.h>
#include <mfobjects.h>
#include <wrl/client.h>

#include <cstdint>

struct DecodedFrame {
  uint32_t storageWidth = 0;   // the decoded surface, padding included
  uint32_t storageHeight = 0;
  uint32_t displayWidth = 0;   // the visible picture
  uint32_t displayHeight = 0;
  uint32_t matrix = 1;         // MFVideoTransferMatrix
  uint32_t nominalRange = 2;   // MFNominalRange
  uint32_t transferFunction = 5;  // MFVideoTransferFunction
  uint32_t primaries = 2;      // MFVideoPrimaries
  uint8_t tenBit = 0;          // 1 for P010
  Microsoft::WRL::ComPtr<IMFSample> sample;  // copying adds a reference, moving hands it over
  int64_t start = 0;           // 100 ns, less the video start offset
  int64_t end = 0;
  uint64_t generation = 0;     // the seek generation it was decoded under
};
