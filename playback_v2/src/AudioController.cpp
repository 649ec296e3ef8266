/*
 * Keeps a playback session's time, taking it from the audio device while there is an output and
 * from the performance counter otherwise. Sampling copies the device reading into the controller's
 * clock, so the last good reading is what the software clock continues from when audio fails.
 * Every operation on the output catches its failure and passes it to ReportAudioFailure, which
 * drops the output; later calls then use the software clock alone.
 */
#include "AudioController.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "AudioOutput.h"
#include "SessionStatus.h"

namespace {

const char kFailurePrefix[] = "Video continuing without audio: ";
constexpr double kCounterUnitsPerSecond = 10000000.0;  // IAudioClock's counter position is in 100 ns

}  // namespace

void DestroyAudioController(AudioController* c) {
  if (!c) return;
  ShutdownAudioOutput(c->output);
  delete c;
}

AudioControllerPtr CreateAudioController(const std::basic_string<WCHAR>& path, bool audioEnabled) {
  AudioControllerPtr c(new AudioController());
  c->clock.position = 0;
  c->clock.stamp = NowQpcSeconds();
  c->clock.running = 0;
  c->clock.settled = 1;
  c->clock.generation = 0;
  if (audioEnabled) {
    try {
      c->output = CreateAudioOutput(path);
    } catch (const std::exception& e) {
      ReportAudioFailure(*c, e);
    }
  }
  return c;
}

ClockSample ReadAudioClock(AudioOutput& o) {
  std::lock_guard<std::mutex> g(o.lock);
  if (!o.error.empty()) throw std::runtime_error(o.error);
  UINT64 device = 0, counter = 0;
  const HRESULT hr = o.clock->GetPosition(&device, &counter);
  CheckHresult(hr, "audio position");
  ClockSample s;
  // With a clock frequency of 48000, a device position of 96000 and a start at 10 s, this gives 12
  // s.
  s.position = (double)device / (double)o.clockFrequency + o.startSeconds;
  s.stamp = (double)counter / kCounterUnitsPerSecond;
  s.running = o.started && device != 0;
  // A started device still at position zero has not played anything yet, and a success code other
  // than S_OK does not count as an exact reading.
  s.settled = hr == S_OK && !(o.started && device == 0);
  s.generation = o.outputGeneration;
  return s;
}

void ReportAudioFailure(AudioController& c, const std::exception& failure) {
  const double now = NowQpcSeconds();
  // A running clock is brought up to now: position 5.0 stamped at 100.0 becomes 5.25 at 100.25.
  // The running flag stays as it was, so the video does not stop.
  if (c.clock.running) c.clock.position += now - c.clock.stamp;
  c.clock.stamp = now;
  c.clock.settled = 1;
  ++c.clock.generation;
  c.failureText = std::string(kFailurePrefix) + failure.what();
  fprintf(stderr, "[NativePlaybackV2] %s\n", c.failureText.c_str());
  ShutdownAudioOutput(c.output);
  c.output = nullptr;
}

ClockSample SampleSessionClock(AudioController& c) {
  if (c.output) {
    try {
      c.clock = ReadAudioClock(*c.output);
    } catch (const std::exception& e) {
      ReportAudioFailure(c, e);
    }
  }
  return c.clock;
}

void StartSessionClock(AudioController& c) {
  if (c.output) {
    try {
      // The guard ends with the try block, so the lock is free before the handler shuts the output
      // down.
      std::lock_guard<std::mutex> g(c.output->lock);
      CheckHresult(c.output->client->Start(), "audio start");
      c.output->started = 1;
      ++c.output->outputGeneration;
    } catch (const std::exception& e) {
      ReportAudioFailure(c, e);
    }
  }
  if (!c.clock.running) {
    c.clock.stamp = NowQpcSeconds();
    c.clock.running = 1;
    ++c.clock.generation;
  }
}

void StopSessionClock(AudioController& c) {
  if (c.output) {
    try {
      // Read before taking the lock, because ReadAudioClock locks the same non-recursive mutex.
      c.clock = ReadAudioClock(*c.output);
      std::lock_guard<std::mutex> g(c.output->lock);
      CheckHresult(c.output->client->Stop(), "audio stop");
      c.output->started = 0;
      ++c.output->outputGeneration;
    } catch (const std::exception& e) {
      ReportAudioFailure(c, e);
    }
  }
  if (c.clock.running) {
    const double now = NowQpcSeconds();
    c.clock.position += now - c.clock.stamp;
    c.clock.stamp = now;
    c.clock.running = 0;
    ++c.clock.generation;
  }
}

void SeekSessionClock(AudioController& c, double seconds) {
  // Set before the audio seek, so that if it throws, the stopped clock already stands at the
  // target.
  c.clock.position = seconds;
  c.clock.stamp = NowQpcSeconds();
  c.clock.running = 0;
  ++c.clock.generation;
  if (c.output) {
    try {
      SeekAudio(*c.output, seconds);
    } catch (const std::exception& e) {
      ReportAudioFailure(c, e);
    }
  }
}
