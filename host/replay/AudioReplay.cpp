/*
 * Runs an audio extraction through a library opened at run time, and judges two WAV files by their
 * decoded samples. Both files are read whole into memory and reduced to rate, channel count and
 * 16-bit samples. A short window at the start picks the frame shift with the fewest mismatches,
 * and that shift alone is then used to count mismatches over the full overlap.
 */
#include "AudioReplay.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/Library.h"

namespace replay {
namespace {

using ExtractFn = int (*)(const char* source, const char* destination, double startSeconds, double durationSeconds);
using LastErrorFn = const char* (*)();

struct Wav {
  bool valid = false;
  uint32_t rate = 0;
  uint16_t channels = 0, bits = 0;
  std::vector<int16_t> samples;
};

template <typename T>
T Get(const std::vector<uint8_t>& b, size_t at) {
  // Chunk offsets need not suit the alignment of T, hence memcpy; the caller checks that the bytes
  // exist.
  T v;
  memcpy(&v, &b[at], sizeof v);
  return v;
}

Wav ReadWav(const std::string& path) {
  Wav wav;
  std::vector<uint8_t> b;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) b.insert(b.end(), chunk, chunk + n);
    fclose(f);
  }
  if (b.size() < 12 || memcmp(&b[0], "RIFF", 4) != 0 || memcmp(&b[8], "WAVE", 4) != 0) return wav;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = Get<uint32_t>(b, at + 4);
    // The chunk's body starts at at + 8, and the last field read, bits, ends at at + 24, which the
    // length check covers.
    if (memcmp(&b[at], "fmt ", 4) == 0 && size >= 16 && at + 24 <= b.size()) {
      wav.channels = Get<uint16_t>(b, at + 10);
      wav.rate = Get<uint32_t>(b, at + 12);
      wav.bits = Get<uint16_t>(b, at + 22);
    } else if (memcmp(&b[at], "data", 4) == 0) {
      const size_t end = at + 8 + size;
      // The format chunk has to come before the data: until it is read, bits is 0 and the file
      // counts as invalid.
      if (end > b.size() || wav.bits != 16 || wav.channels == 0) return wav;
      wav.samples.resize(size / 2);
      memcpy(wav.samples.data(), &b[at + 8], wav.samples.size() * 2);
      wav.valid = true;
      return wav;
    }
    // An odd-sized chunk is followed by a pad byte: a body of 5 bytes moves at by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return wav;
}

}  // namespace

int ExtractAudio(const std::string& source, const std::string& destination) {
  std::string error;
  void* library = host::OpenLibrary(host::ProgramDirFile("TembrixMediaAudio"), &error);
  auto extract = reinterpret_cast<ExtractFn>(host::LibrarySymbol(library, "TXExtractAudioToWav"));
  auto lastError = reinterpret_cast<LastErrorFn>(host::LibrarySymbol(library, "TXGetLastError"));
  if (!extract || !lastError) {
    printf("FAIL TembrixMediaAudio: %s\n", library ? "TXExtractAudioToWav or TXGetLastError missing" : error.c_str());
    return 1;
  }
  const int rc = extract(source.c_str(), destination.c_str(), 0, 0);
  printf("TXExtractAudioToWav(%s) -> %d%s%s\n", source.c_str(), rc, rc ? ": " : "", rc ? lastError() : "");
  return rc;
}

int CompareWavFiles(const std::string& expected, const std::string& got, int tolerance, int maxShiftFrames) {
  const Wav e = ReadWav(expected), g = ReadWav(got);
  if (!e.valid || !g.valid) {
    printf("FAIL not a 16-bit WAV file: %s\n", !e.valid ? expected.c_str() : got.c_str());
    return 1;
  }
  if (e.rate != g.rate || e.channels != g.channels) {
    printf("FAIL format %u Hz x %u vs %u Hz x %u\n", e.rate, e.channels, g.rate, g.channels);
    return 1;
  }
  const long channels = e.channels;
  const long framesE = long(e.samples.size()) / channels, framesG = long(g.samples.size()) / channels;
  // Frames of `got` lined up with frames of `expected` moved by `shift`: got[i] ~ expected[i + shift].
  auto mismatches = [&](long shift, long window) {
    long bad = 0;
    // Keeps i + shift from going negative: with shift -3 the first pair is got[3] and expected[0].
    const long first = shift < 0 ? -shift : 0;
    const long last = std::min(framesG, framesE - shift);
    for (long i = first; i < last && i < first + window; ++i)
      for (long c = 0; c < channels; ++c)
        bad += std::abs(int(e.samples[(i + shift) * channels + c]) - int(g.samples[i * channels + c])) > tolerance;
    return bad;
  };
  // Shift 0 is tried first and replaced only by a strictly lower count, so a tie keeps the earlier
  // choice; a perfect match ends the search.
  long shift = 0, best = mismatches(0, 4096);
  for (long s = -maxShiftFrames; s <= maxShiftFrames && best; ++s) {
    const long bad = mismatches(s, 4096);
    if (bad < best) best = bad, shift = s;
  }
  const long first = shift < 0 ? -shift : 0;
  // With 1000 and 980 frames and shift 20, min(980, 1000 - 20) - 0 gives 980 common frames, which
  // passes the 95 percent test below. The clamp covers a shift that leaves no overlap.
  const long common = std::max(0L, std::min(framesG, framesE - shift) - first);
  const long bad = mismatches(shift, common);
  printf("%u Hz x %u: %ld and %ld frames; %ld frames in common with the second %ld frames %s the first; %ld samples "
         "differ by more than %d\n",
         e.rate, e.channels, framesE, framesG, common, std::labs(shift), shift > 0 ? "behind" : "ahead of", bad,
         tolerance);
  // The common part is what both decoders gave; it must be nearly all of the longer one.
  if (common == 0 || common * 100 < std::max(framesE, framesG) * 95) {
    printf("FAIL the lengths differ too much\n");
    return 1;
  }
  return bad ? 1 : 0;
}

}  // namespace replay
