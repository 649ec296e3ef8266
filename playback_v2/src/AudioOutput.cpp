/*
 * Plays a file's decoded PCM on the default render device and keeps the device buffer topped up.
 * CreateAudioOutput opens the device, starts the decoder and then the render worker; the worker
 * wakes on WASAPI's buffer event and calls FillAudioBuffer, which pulls the next window of frames,
 * applies the gain and releases it to the device. The position pulled is the seek's start frame
 * plus framesWritten, so a seek only has to reset those two. SeekAudio primes the buffer but
 * leaves `started` at 0, and the worker fills nothing while it is 0. Both fill under the output's
 * lock.
 */
#include <initguid.h>  // the device enumerator's class id is defined here

#include "AudioOutput.h"

#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "AudioDecoder.h"
#include "SessionStatus.h"

using Microsoft::WRL::ComPtr;

namespace {

const char kNotFloat[] = "probe requires a float32 audio mix format";
const char kEvents[] = "audio events";
const char kEventWait[] = "audio event wait";
const char kNegativeSeek[] = "negative audio seek";
const char kPrimingTimeout[] = "audio priming timeout";
const char kStreamedPcm[] = "streamed decoded media PCM";

// AUTOCONVERTPCM lets the shared stream open at the file's rate; without it Initialize refuses a
// rate other than the mix format's.
constexpr DWORD kStreamFlags =
    AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr REFERENCE_TIME kBufferDuration = 500000;  // 50 ms
constexpr DWORD kWorkerWaitMs = 1000;
constexpr double kPrimingSeconds = 5.0;

struct MixFormatFree {
  void operator()(WAVEFORMATEX* f) const { CoTaskMemFree(f); }
};

bool IsFloat32(const WAVEFORMATEX* f) {
  if (f->wBitsPerSample != 32) return false;
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  // The extensible part adds 22 bytes to WAVEFORMATEX, so SubFormat is read only when cbSize says
  // it is there.
  return f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22 &&
         reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Rounded exactly as SeekAudio rounds the decoder's target, so the first pull asks for the frame
// the decoder restarted at: 48000 Hz at 1.5 s gives frame 72000.
int64_t StreamStartFrame(const AudioOutput& o) { return (int64_t)llrint((double)o.sourceRate * o.startSeconds); }

}  // namespace

AudioOutput* CreateAudioOutput(const std::basic_string<WCHAR>& path) {
  auto* o = new AudioOutput();
  try {
    ComPtr<IMMDeviceEnumerator> enumerator;
    CheckHresult(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  (void**)&enumerator),
                 "audio enumerator");
    ComPtr<IMMDevice> endpoint;
    CheckHresult(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint), "default audio endpoint");
    CheckHresult(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void**)&o->client), "audio client");
    WAVEFORMATEX* raw = nullptr;
    CheckHresult(o->client->GetMixFormat(&raw), "audio mix format");
    std::unique_ptr<WAVEFORMATEX, MixFormatFree> mix(raw);
    if (!IsFloat32(mix.get())) throw std::runtime_error(kNotFloat);
    o->channels = mix->nChannels;
    const uint32_t deviceRate = mix->nSamplesPerSec;

    o->decoder = StartAudioDecoder(path, o->channels);
    // The stream is opened at the file's rate, so this wait has to come before Initialize. Only
    // the rate fields change; nBlockAlign still holds because channels and sample size stay:
    // stereo float at 44100 Hz is 8 × 44100 = 352800 bytes per second.
    o->sourceRate = WaitForAudioFormat(*o->decoder);
    mix->nSamplesPerSec = o->sourceRate;
    mix->nAvgBytesPerSec = (DWORD)mix->nBlockAlign * o->sourceRate;

    CheckHresult(o->client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0, mix.get(), nullptr),
                 "shared audio initialize");
    o->bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    o->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!o->bufferEvent || !o->stopEvent) throw std::runtime_error(kEvents);
    CheckHresult(o->client->SetEventHandle(o->bufferEvent), "audio event handle");
    CheckHresult(o->client->GetBufferSize(&o->bufferFrames), "audio capacity");
    CheckHresult(o->client->GetService(__uuidof(IAudioRenderClient), (void**)&o->renderClient), "audio render service");
    CheckHresult(o->client->GetService(__uuidof(IAudioClock), (void**)&o->clock), "audio clock service");
    CheckHresult(o->clock->GetFrequency(&o->clockFrequency), "audio clock frequency");
    o->mixBuffer.assign((size_t)o->bufferFrames * o->channels, 0.0f);

    printf("Audio: %s; sourceRate=%u deviceRate=%u channels=%u bufferMs=%.2f clockFrequency=%llu\n", kStreamedPcm,
           o->sourceRate, deviceRate, o->channels, (double)o->bufferFrames * 1000.0 / (double)o->sourceRate,
           (unsigned long long)o->clockFrequency);
    fflush(stdout);
    // Started last, because the worker uses the events, the clients and mixBuffer set up above.
    o->worker = std::thread(RunAudioRenderWorker, o);
  } catch (...) {
    ShutdownAudioOutput(o);
    throw;
  }
  return o;
}

bool FillAudioBuffer(AudioOutput& o, bool running) {
  UINT32 padding = 0;
  CheckHresult(o.client->GetCurrentPadding(&padding), "audio padding");
  // An empty device buffer during playback means the device caught up with the writes.
  if (running && padding == 0) ++o.underruns;
  const UINT32 n = o.bufferFrames - padding;
  if (n == 0) return true;
  float* mix = o.mixBuffer.data();
  size_t count = 0;
  if (!PullPcmWindow(*o.decoder, StreamStartFrame(o) + (int64_t)o.framesWritten, n, mix, &count)) {
    // framesWritten has not moved, so the caller's retry asks for the same start frame.
    if (!running) return false;
    // The silence counts as written below, so the late frames are skipped and the stream keeps its
    // place in media time.
    std::fill(mix, mix + (size_t)n * o.channels, 0.0f);  // the decoder lags: play silence
  }
  BYTE* data = nullptr;
  CheckHresult(o.renderClient->GetBuffer(n, &data), "audio buffer");
  const float gain = o.gain.load();
  float* out = reinterpret_cast<float*>(data);
  const size_t values = (size_t)n * o.channels;
  for (size_t i = 0; i < values; ++i) out[i] = gain * mix[i];
  CheckHresult(o.renderClient->ReleaseBuffer(n, 0), "audio release");
  o.framesWritten += n;
  return true;
}

void RunAudioRenderWorker(AudioOutput* o) {
  HRESULT comInit = E_FAIL;
  try {
    comInit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CheckHresult(comInit, "audio worker COM");
    const HANDLE events[2] = {o->stopEvent, o->bufferEvent};
    for (;;) {
      // The lowest signalled index is reported, so a stop wins over a pending buffer event. A
      // timeout also leads to a fill attempt.
      const DWORD r = WaitForMultipleObjects(2, events, FALSE, kWorkerWaitMs);
      if (r == WAIT_OBJECT_0) break;
      if (r != WAIT_OBJECT_0 + 1 && r != WAIT_TIMEOUT) throw std::runtime_error(kEventWait);
      std::lock_guard<std::mutex> g(o->lock);
      if (o->started) FillAudioBuffer(*o, true);
    }
  } catch (const std::exception& e) {
    // Unwinding has already released the loop's guard, so taking the lock again cannot deadlock.
    std::lock_guard<std::mutex> g(o->lock);
    o->error = e.what();
  }
  if (SUCCEEDED(comInit)) CoUninitialize();
}

void ShutdownAudioOutput(AudioOutput* o) {
  if (!o) return;
  // The worker is joined before anything it uses is freed. The caller must not hold the output's
  // lock here, since the worker may be waiting for it.
  if (o->worker.joinable()) {
    SetEvent(o->stopEvent);
    o->worker.join();
  }
  if (o->client) o->client->Stop();
  o->mixBuffer = std::vector<float>();
  StopAudioDecoder(o->decoder);
  o->decoder = nullptr;
  if (o->bufferEvent) CloseHandle(o->bufferEvent);
  if (o->stopEvent) CloseHandle(o->stopEvent);
  if (o->clock) o->clock->Release();
  if (o->renderClient) o->renderClient->Release();
  if (o->client) o->client->Release();
  delete o;
}

void SeekAudio(AudioOutput& o, double seconds) {
  std::lock_guard<std::mutex> g(o.lock);
  // Reset fails on a running stream, so Stop comes first. The lock is held until priming ends,
  // which keeps the worker from filling between these steps.
  CheckHresult(o.client->Stop(), "audio seek stop");
  o.started = 0;
  CheckHresult(o.client->Reset(), "audio seek reset");
  ++o.outputGeneration;
  o.startSeconds = seconds;
  o.framesWritten = 0;
  if (o.decoder) {
    AudioDecoder& d = *o.decoder;
    const int64_t target = (int64_t)llrint((double)o.sourceRate * seconds);
    if (target < 0) throw std::runtime_error(kNegativeSeek);
    RequestAudioSeek(d, target);
  }
  const double firstAttempt = NowQpcSeconds();
  // Each failed attempt means the decoder has not reached the new target yet. On a timeout the
  // stream stays stopped with `started` at 0.
  while (!FillAudioBuffer(o, false)) {
    Sleep(1);
    if (NowQpcSeconds() - firstAttempt > kPrimingSeconds) throw std::runtime_error(kPrimingTimeout);
  }
}
