// A session's audio output: the decoded PCM played on the default render device through a
// shared-mode, event-driven WASAPI stream at the file's own rate (the audio engine converts to
// the device rate), refilled by a render worker each time the device frees buffer space.
#pragma once
#include <windows.h>

#include <audioclient.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AudioDecoder;

struct AudioOutput {
  IAudioClient* client = nullptr;
  IAudioRenderClient* renderClient = nullptr;
  IAudioClock* clock = nullptr;
  HANDLE bufferEvent = nullptr;  // auto-reset, set by WASAPI when buffer space frees up
  HANDLE stopEvent = nullptr;    // manual-reset, ends the render worker
  std::thread worker;
  // Over everything below and over the WASAPI calls the controller makes. Taken before the
  // decoder's lock.
  std::mutex lock;
  std::string error;  // the render worker's failure
  uint32_t bufferFrames = 0;
  uint32_t sourceRate = 0;
  uint32_t channels = 0;
  uint64_t clockFrequency = 0;
  uint64_t framesWritten = 0;  // released to the device since the last seek
  double startSeconds = 0;     // media time of stream frame 0
  uint8_t started = 0;
  uint64_t outputGeneration = 0;  // + 1 on every start, stop and seek
  uint32_t underruns = 0;
  AudioDecoder* decoder = nullptr;
  std::vector<float> mixBuffer;  // bufferFrames × channels, sized once
  std::atomic<float> gain{0.08f};
};

// Opens the default render device, starts the decoder for `path` and the render worker. Throws
// with the failing step's text after releasing what it made.
AudioOutput* CreateAudioOutput(const std::basic_string<WCHAR>& path);
// Tops the device buffer up with the frames that follow those written before. `running` is
// false while priming a seek, when a fill that cannot be served yet returns false. The caller
// holds the output's lock.
bool FillAudioBuffer(AudioOutput& output, bool running);
// The render worker's body.
void RunAudioRenderWorker(AudioOutput* output);
// Ends the worker and releases everything, the output itself included.
void ShutdownAudioOutput(AudioOutput* output);
// Re-bases the stream at media time `seconds` and primes the device buffer from there (up to 5 s).
void SeekAudio(AudioOutput& output, double seconds);
