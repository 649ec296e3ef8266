// Audio extraction through the built TembrixMediaAudio, and the comparison of two extractions.
#pragma once
#include <string>

namespace replay {

// Extracts the first audio track of `source` (whole file) to `destination`; the export's result.
int ExtractAudio(const std::string& source, const std::string& destination);
// Both files must be 16-bit WAV files of the same rate and channels with the same samples (within
// `tolerance`) over their common length, which must cover nearly all of either. The second file may
// start up to `maxShiftFrames` frames earlier or later (a decoder that drops the encoder delay).
// Prints what differs; 0 when they agree.
int CompareWavFiles(const std::string& expected, const std::string& got, int tolerance, int maxShiftFrames);

}  // namespace replay
