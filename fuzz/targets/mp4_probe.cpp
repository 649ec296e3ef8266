// The MP4 box walker and both probes over a file of outside bytes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FuzzTarget.h"
#include "Mp4Probe.h"

TEMBRIX_FUZZ_TARGET(mp4_probe) {
  static const std::string path = "/tmp/tembrix-fuzz-mp4-" + std::to_string(getpid()) + ".mp4";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data, 1, size, f);
  fclose(f);
  const std::basic_string<WCHAR> wide(path.begin(), path.end());
  (void)ProbeEditListOffset(wide);
  (void)ProbeVideoTrackDuration(wide);
  // The walker itself, over every top-level box and one level below.
  Mp4Probe probe(wide);
  uint64_t position = 0;
  Mp4Box box;
  while (NextMp4Box(probe, &position, probe.FileSize(), &box)) {
    uint64_t inner = box.payloadStart;
    Mp4Box child;
    while (NextMp4Box(probe, &inner, box.end, &child)) {
    }
  }
}
