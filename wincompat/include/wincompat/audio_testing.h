// Test controls of the simulated audio endpoint (Linux build only): the device's mix format, a
// missing or invalidated device, the streams it has played, and stepping its clock.
//
// The endpoint consumes a running stream's buffer in passes of one device period (10 ms) on the
// layer's performance counter. While the counter runs in real time, a thread of the layer makes
// the passes; with the counter frozen (SetPerformanceCounter), StepAudioDevice moves it and makes
// the passes that fall due on the calling thread, so that tests wait for nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace wincompat::testing {

// What IAudioClient::GetMixFormat answers. The default is the usual shared-mode mix: extensible,
// 32-bit float, 2 channels, 48 kHz.
struct AudioMixFormat {
  uint16_t formatTag = 0xFFFE;  // WAVE_FORMAT_EXTENSIBLE; 3 (IEEE float) or 1 (PCM) for a plain format
  uint16_t channels = 2;
  uint32_t sampleRate = 48000;
  uint16_t bitsPerSample = 32;
  bool floatSubFormat = true;   // extensible only: KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, else PCM
};
void SetAudioMixFormat(const AudioMixFormat& format);

// With no device, IMMDeviceEnumerator::GetDefaultAudioEndpoint fails with E_NOTFOUND.
void SetAudioDeviceMissing(bool missing);

// The device goes away: every client, render client and clock made so far answers
// AUDCLNT_E_DEVICE_INVALIDATED from now on, and their streams stop. Later activations get a
// working device again.
void InvalidateAudioDevice();

// One stream as the device saw it: its Initialize arguments, its buffer, and every frame it has
// played (float, interleaved; 16-bit streams are converted by / 32768, silent releases are zeros).
struct AudioStreamRecord {
  uint32_t shareMode = 0;
  uint32_t streamFlags = 0;
  int64_t bufferDuration = 0;
  int64_t periodicity = 0;
  uint16_t formatTag = 0;  // of the format given; WAVE_FORMAT_EXTENSIBLE keeps its tag here
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  bool isFloat = false;
  uint32_t bufferFrames = 0;
  std::vector<float> played;
  uint64_t starvedFrames = 0;  // frames of device time a running stream had nothing to play
  uint64_t passes = 0;         // device periods processed while running
  bool running = false;
  uint32_t padding = 0;        // frames queued and not yet played
};
// Every stream initialised since the last ResetAudioEndpoint, in the order of Initialize.
std::vector<AudioStreamRecord> AudioStreams();

// Whether the played frames are kept (on by default). Off, `played` stays empty.
void SetAudioCapture(bool on);

// Moves the performance counter on by `ticks` (100 ns; it is frozen first if it was running) and
// makes every device pass due up to the new time on this thread.
void StepAudioDevice(int64_t ticks);

// Default mix format, a device present, capture on, and no stream records.
void ResetAudioEndpoint();

}  // namespace wincompat::testing
