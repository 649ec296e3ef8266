// The session clock and the audio controller: a session plays by the audio device's clock while
// its audio works, and by a software clock on the performance counter otherwise. The controller
// is the one object the playback loop uses for both; it owns the audio output and turns every
// audio failure into a text while the video goes on.
#pragma once
#include <windows.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

struct AudioOutput;

struct ClockSample {
  double position = 0;  // media seconds
  double stamp = 0;     // performance-counter seconds at which position was true
  uint8_t running = 0;  // the position advances with real time
  uint8_t settled = 0;  // the reading is trustworthy
  uint64_t generation = 0;  // changes on every start, stop and re-base
};

// Same fields as the sample: the clock's own state.
using SessionClock = ClockSample;

struct AudioController {
  AudioOutput* output = nullptr;  // owned; null when audio is off or has failed
  SessionClock clock;
  std::string failureText;  // "Video continuing without audio: " and the reason, once audio failed
};

void DestroyAudioController(AudioController* controller);
struct AudioControllerDelete {
  void operator()(AudioController* controller) const { DestroyAudioController(controller); }
};
using AudioControllerPtr = std::unique_ptr<AudioController, AudioControllerDelete>;

// None of these throws: audio failures end in ReportAudioFailure.
AudioControllerPtr CreateAudioController(const std::basic_string<WCHAR>& path, bool audioEnabled);
ClockSample SampleSessionClock(AudioController& controller);
void StartSessionClock(AudioController& controller);
void StopSessionClock(AudioController& controller);
void SeekSessionClock(AudioController& controller, double seconds);

// The device clock as a sample (under the output's lock); throws the render worker's failure.
ClockSample ReadAudioClock(AudioOutput& output);
// Carries the software clock on, keeps the failure text, and drops the output.
void ReportAudioFailure(AudioController& controller, const std::exception& failure);
