// Audio extraction through the loaded TembrixMediaAudio: a tone made with the ffmpeg command is
// written out as WAV, then a missing source shows the error text.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DemoSteps.h"
#include "host/PluginHost.h"

namespace demo {
namespace {

using ExtractFn = int (*)(const char* source, const char* destination, double startSeconds, double durationSeconds);
using LastErrorFn = const char* (*)();

// The zero defaults double as "not found": a file without a usable "fmt " chunk keeps rate 0,
// which also keeps valid false. dataBytes is the size the data chunk declares, stored even when it
// disagrees with the file's length.
struct WavInfo {
  bool valid = false;
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  uint32_t dataBytes = 0;
};

// Copying through memcpy avoids a misaligned read, since p points anywhere in the byte string. The
// bytes are taken in the host's order, so RIFF's little-endian fields come out right on a
// little-endian host.
uint32_t U32(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const char* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Walks the RIFF chunks for "fmt " and "data"; valid when the data chunk ends the file exactly.
WavInfo ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WavInfo info;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return info;
  // A chunk starts with a 4-byte id and a 4-byte size, so the loop needs 8 readable bytes at each
  // position.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = U32(&bytes[at + 4]);
    // The 24 bytes are the chunk's 8-byte header and the 16 bytes of basic format fields; bits,
    // the last one read, occupies bytes 22 and 23.
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16 && at + 24 <= bytes.size()) {
      info.channels = U16(&bytes[at + 10]);
      info.rate = U32(&bytes[at + 12]);
      info.bits = U16(&bytes[at + 22]);
    } else if (bytes.compare(at, 4, "data") == 0) {
      info.dataBytes = size;
      // The rate test requires "fmt " to come before "data". The sum is widened to 64 bits so that
      // a huge declared size cannot wrap and match by accident.
      info.valid = info.rate != 0 && at + 8 + uint64_t(size) == bytes.size();
      break;
    }
    // Chunks are padded to an even length that the size field leaves out: a size of 5 advances by
    // 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return info;
}

}  // namespace

Outcome RunAudioExtraction() {
  host::PluginHost plugin(host::DeliverablePath("TembrixMediaAudio"));
  auto extract = plugin.Function<ExtractFn>("TXExtractAudioToWav");
  auto lastError = plugin.Function<LastErrorFn>("TXGetLastError");
  if (!extract || !lastError) {
    printf("    TembrixMediaAudio lacks TXExtractAudioToWav or TXGetLastError\n");
    return Outcome::Failed;
  }
  TempFolder folder;
  if (!folder.Made()) return Skip("cannot make a temporary folder");
  const std::string tone = folder.Path() + "/tone.flac", wav = folder.Path() + "/tone.wav";
  // A missing or failing ffmpeg skips the step, because it says nothing about the plugin.
  switch (RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "1", tone})) {
    case ProgramRun::NotFound: return Skip("the ffmpeg command is not installed (tools/install-deps.sh installs it)");
    case ProgramRun::Failed: return Skip("the ffmpeg command could not make the tone file");
    case ProgramRun::Succeeded: break;
  }

  int rc = extract(tone.c_str(), wav.c_str(), 0, 0);
  WavInfo info = ReadWav(wav);
  // For example, 88200 bytes of 16-bit mono at 44100 Hz give 88200 / (44100 * 1 * 2) = 1 s; an
  // unusable header gives 0, which fails the range check below.
  double seconds = info.valid && info.channels && info.bits
                       ? double(info.dataBytes) / (double(info.rate) * info.channels * (info.bits / 8))
                       : 0;
  printf("    TXExtractAudioToWav(1 s tone, 44100 Hz mono FLAC) -> %d: %u Hz, %u channels, %u-bit, %llu bytes "
         "(%.3f s)\n",
         rc, info.rate, info.channels, info.bits,
         (unsigned long long)(std::filesystem::exists(wav) ? std::filesystem::file_size(wav) : 0), seconds);
  bool right = rc == 0 && info.valid && seconds > 0.95 && seconds < 1.05;

  const std::string missing = folder.Path() + "/missing.mp3", nowhere = folder.Path() + "/missing.wav";
  int failed = extract(missing.c_str(), nowhere.c_str(), 0, 0);
  std::string text = lastError();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();  // system texts end a line
  printf("    TXExtractAudioToWav(missing source) -> %d: TXGetLastError \"%s\"\n", failed, text.c_str());
  // The failed call must return exactly 1, leave an error text that is more than line ends, and
  // create no destination file.
  right = right && failed == 1 && !text.empty() && !std::filesystem::exists(nowhere);
  return right ? Outcome::Passed : Outcome::Failed;
}

}  // namespace demo
