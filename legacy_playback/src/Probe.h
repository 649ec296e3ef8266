// The file probe: what a file holds, read through a source reader.
#pragma once
#include <cstdint>

namespace legacy {

// The record the scripts read (six doubles).
struct VideoMetadata {
  double durationSeconds;
  double frameRate;  // 30 when the file gives none
  double width;
  double height;
  double audioStreamCount;
  double rotationDegrees;
};
static_assert(sizeof(VideoMetadata) == 48);

// 1 when the file has a duration and a picture size, else 0 (every failure is 0).
int32_t ProbeVideo(const char* path, VideoMetadata* out);

}  // namespace legacy
