/*
 * Runs playback on the calling thread: starts the decoder, waits for its metadata, builds the
 * bridge, converter and audio, then repeats one pass until the session closes or the ticket's
 * state leaves 0. A pass copies the session's request, seeks if its token changed, collects
 * finished GPU jobs, starts or stops the clock, converts the frame due at the clock's time and
 * publishes a status. Frames thus travel from decoder to converter queue to the pending job to the
 * gpuJobCopy callback, spread over several passes. The session's statusLock guards both request
 * and status, and passes only try it, so a busy lock costs a pass, not a wait.
 */
#include "ControlledPlayback.h"

#include <d3d10.h>
#include <objbase.h>
#include <wrl/client.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

// The media headers go before the audio ones: the MinGW headers clash the other way round.
#include "FrameConverter.h"
#include "VideoDecoder.h"
#include "AudioController.h"
#include "AudioOutput.h"
#include "Session.h"
#include "SessionStatus.h"

using Microsoft::WRL::ComPtr;

namespace {

// A step within this much after the previous step's time is reached by decoding on, not seeking.
constexpr double kStepWithoutSeekSeconds = 1.0;
// ConvertDecodedFrame throws when three jobs are already queued, so raising this alone would end
// playback with an error.
constexpr size_t kGpuJobsInFlight = 3;
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which some SDK headers do not name yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;

// A ticket state other than 0 ends the run just as closing does; both are atomics, so this may be
// asked without statusLock.
bool Stopping(const Session& s, const PlaybackOwner::Ticket& t) { return s.closing.load() || t.state.load() != 0; }

// The pacing timer of playing and stepping passes: 1 ms, or Sleep(1) when the timer is missing.
class PassTimer {
 public:
  ~PassTimer() { Close(); }
  // The timer is created on the first wait and tried once, so a system without it goes straight to
  // Sleep(1) on later passes.
  void Wait() {
    if (!tried_) {
      tried_ = true;
      timer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
    }
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 10000 of them make 1 ms. The 20 ms
    // limit on the wait below keeps a late timer from stalling the loop.
    due.QuadPart = -10000;
    if (timer_ && SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(timer_, 20);
    } else {
      Sleep(1);
    }
  }
  // Clearing the handle makes a second call harmless, which matters because ~LoopResources closes
  // the timer before the timer's own destructor does.
  void Close() {
    if (timer_) CloseHandle(timer_);
    timer_ = nullptr;
  }

 private:
  HANDLE timer_ = nullptr;
  bool tried_ = false;
};

// Everything the loop owns, released in the order the ending needs.
struct LoopResources {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D10Multithread> multithread;
  VideoDecoder decoder;
  // Set after StartVideoDecoder has returned, so the destructor does not stop a decoder whose
  // start threw.
  bool decoderStarted = false;
  std::unique_ptr<FrameConverter> converter;
  AudioControllerPtr audio;
  // The newest converted frame not yet accepted by gpuJobCopy; it holds references to its GPU
  // objects, so it is dropped before the converter.
  std::optional<GPUJob> pending;
  PassTimer timer;

  // Also runs while an exception unwinds PlayLoop, so nothing may escape it. The clock stops
  // before the audio goes, the GPU finishes the queued jobs before their textures are released,
  // and the device outlives the converter and decoder that use it.
  ~LoopResources() {
    if (audio) StopSessionClock(*audio);
    timer.Close();
    pending.reset();
    audio.reset();
    if (converter) {
      RetireGpuJobs(*converter);
      converter.reset();
    }
    if (decoderStarted) {
      try {
        StopVideoDecoder(decoder);
      } catch (...) {
      }
    }
    multithread.Reset();
    context.Reset();
    device.Reset();
  }
};

void PlayLoop(const std::basic_string<WCHAR>& path, Session& s, PlaybackOwner::Ticket& ticket,
              const SessionCallbacks& cb) {
  LoopResources r;
  if (cb.decoderDevice) {
    r.device = cb.decoderDevice;
  } else {
    CheckHresult(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0x820, nullptr, 0, D3D11_SDK_VERSION,
                                   &r.device, nullptr, nullptr),
                 "controlled D3D11");
  }
  r.device->GetImmediateContext(&r.context);
  CheckHresult(r.context->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(r.multithread.GetAddressOf())),
               "controlled multithread");
  // Turned on before the decoder starts, because the decoder is given the same device while this
  // thread uses its immediate context.
  r.multithread->SetMultithreadProtected(TRUE);

  StartVideoDecoder(r.decoder, r.device.Get(), path);
  r.decoderStarted = true;
  VideoMetadata metadata{};
  bool ready = false;
  // Polls every millisecond rather than blocking, so closing the session during a slow open is
  // noticed. The metadata is copied under the decoder's lock and used without it afterwards.
  while (!ready && !Stopping(s, ticket)) {
    {
      std::lock_guard<std::mutex> lock(r.decoder.lock);
      if (!r.decoder.errorText.empty()) throw std::runtime_error(r.decoder.errorText);
      if (r.decoder.metadataReady) {
        metadata = r.decoder.metadata;
        ready = true;
      }
    }
    if (!ready) Sleep(1);
  }
  if (Stopping(s, ticket)) throw std::runtime_error("video load cancelled");

  const uint32_t width = (uint32_t)metadata.width;
  const uint32_t height = (uint32_t)metadata.height;
  const bool audioEnabled = cb.audioWanted && metadata.audioStreamCount > 0;
  cb.createBridge(r.device.Get(), width, height);
  cb.metadataReady(metadata);
  r.converter = std::make_unique<FrameConverter>();
  CreateVideoProcessingContext(*r.converter, r.device.Get(), width, height);
  r.audio = CreateAudioController(path, audioEnabled);
  AudioController& audio = *r.audio;
  FrameConverter& converter = *r.converter;

  uint64_t lastToken = 0;
  double lastSeconds = 0;
  bool lastStep = false;
  // Frames are stamped with the generation they were decoded under; comparing it with this value
  // is how results from before a seek are recognised.
  uint64_t seekGeneration = r.decoder.seekGeneration.load();
  bool clockStarted = false;
  double frameStart = NAN, frameEnd = NAN, lastConvertedStart = NAN;

  while (!Stopping(s, ticket)) {
    cb.gpuHandoff();
    PlaybackRequest request;
    {
      // Request number 0 means that nothing has been asked for yet. The lock is given up before
      // the sleep so that a thread posting a request need not wait for it.
      std::unique_lock<std::mutex> lock(s.statusLock, std::try_to_lock);
      if (!lock.owns_lock() || s.closing.load() || s.failed || s.request.number == 0) {
        if (lock.owns_lock()) lock.unlock();
        Sleep(1);
        continue;
      }
      request = s.request;
    }
    const bool step = request.step != 0;

    // A new token means a new position. After a step to 10.0 s, a step to 10.04 s decodes on,
    // while 11.5 s (too far) and 9.96 s (backwards) seek. The previous request must have been a
    // step too, since playing moves the decoder away from lastSeconds.
    if (request.token != lastToken) {
      const bool skipSeek = step && lastStep && lastToken != 0 && request.seconds >= lastSeconds &&
                            request.seconds <= lastSeconds + kStepWithoutSeekSeconds;
      StopSessionClock(audio);
      if (!skipSeek) {
        SeekVideoDecoder(r.decoder, request.seconds);
        seekGeneration = r.decoder.seekGeneration.load();
      }
      SeekSessionClock(audio, request.seconds);
      r.pending.reset();
      clockStarted = false;
      // NaN marks "no frame yet": it keeps the status pending, holds back the clock and compares
      // unequal to any start time, so the first frame is converted.
      frameStart = frameEnd = lastConvertedStart = NAN;
      // Seeking can take long enough for a newer request to arrive. The token is still recorded,
      // because the decoder and clock have already moved to its position.
      if (s.closing.load() || s.latestRequestNumber.load() != request.number || ticket.state.load() != 0) {
        lastToken = request.token;
        lastSeconds = request.seconds;
        lastStep = step;
        continue;  // a newer request is taken at once
      }
    }

    if (audio.output) {
      if (!std::isfinite(request.gain) || request.gain < 0 || request.gain > 1)
        throw std::runtime_error("invalid audio gain");
      audio.output->gain.store(request.gain);
    }
    if (!request.playing && clockStarted) {
      StopSessionClock(audio);
      clockStarted = false;
    }
    lastToken = request.token;
    lastSeconds = request.seconds;
    lastStep = step;

    // Jobs finish in the order they were submitted, so the first unfinished one ends the search.
    // If several are done, the last one replaces the others in pending.
    while (!converter.jobs.empty()) {
      BOOL done = FALSE;
      const HRESULT hr = r.context->GetData(converter.jobs.front().fence.Get(), &done, sizeof done, 0);
      CheckHresult(hr, "GPU completion");
      if (hr != S_OK) break;
      GPUJob job = std::move(converter.jobs.front());
      converter.jobs.pop_front();
      // The queue is not emptied on a seek; jobs of an older generation are thrown away here once
      // the GPU is done with them.
      if (job.frame.generation != seekGeneration) continue;
      // A step without a seek keeps the generation, so the requested time tells its frame from the
      // previous step's. The comparison is exact and relies on the stopped clock returning the
      // sought seconds unchanged.
      if (step && job.requestedSeconds != request.seconds) continue;
      frameStart = job.frame.start / 1e7;
      frameEnd = job.frame.end / 1e7;
      r.pending = std::move(job);
    }
    // A refusal leaves the job pending, and it is offered again on the next pass.
    if (r.pending && cb.gpuJobCopy(*r.pending, request.token)) r.pending.reset();

    // Time starts to run once a frame for this position is converted and the request's token is
    // confirmed, so playback does not run ahead of the first picture.
    if (request.playing && !clockStarted && std::isfinite(frameStart) && !s.closing.load() &&
        s.latestRequestNumber.load() == request.number && request.token != 0 &&
        s.confirmedToken.load() == request.token) {
      StartSessionClock(audio);
      clockStarted = true;
    }
    const ClockSample sample = SampleSessionClock(audio);
    const double now = NowQpcSeconds();
    // A running clock is carried forward from its sample: position 12.000 stamped at 100.000 and
    // read at 100.016 gives 12.016.
    const double playback = sample.running ? sample.position + (now - sample.stamp) : sample.position;

    if (converter.jobs.size() < kGpuJobsInFlight) {
      DecodedFrame frame;
      if (TakeFrameForTime(r.decoder, playback, step, &frame)) {
        const double start = frame.start / 1e7;
        // The same frame stays due over many passes; its start time keeps it from being converted
        // again.
        if (!(start == lastConvertedStart)) {
          ConvertDecodedFrame(converter, frame, playback);
          lastConvertedStart = start;
        }
      }
    }

    SessionStatus status = DefaultSessionStatus();
    status.state = std::isfinite(frameStart) ? kSessionReady : kSessionPending;
    status.requestId = request.number;
    status.token = request.token;
    status.clockGeneration = sample.generation;
    status.clockSeconds = sample.position;
    status.clockQpcSeconds = sample.stamp;
    status.clockRunning = sample.running;
    status.clockSettled = sample.settled;
    status.frameStartSeconds = frameStart;
    status.frameEndSeconds = frameEnd;
    status.statusQpcSeconds = NowQpcSeconds();
    status.gain = request.gain;
    status.videoWidth = width;
    status.videoHeight = height;
    if (audio.output) {
      std::lock_guard<std::mutex> g(audio.output->lock);
      status.audioUnderruns = audio.output->underruns;
    }
    // An audio failure text is only reported here; it does not end the loop, so the video goes on.
    SetStatusMessage(status, audio.failureText.c_str());
    {
      std::unique_lock<std::mutex> lock(s.statusLock, std::try_to_lock);
      // The request may have changed during the pass, and a status for the old one must not
      // overwrite the newer state. A skipped status is made afresh on the next pass.
      if (lock.owns_lock() && !s.closing.load() && !s.failed && s.request.number == request.number &&
          s.request.token == request.token)
        s.status = status;
    }

    if (request.playing || step) {
      r.timer.Wait();
    } else {
      Sleep(1);
    }
  }
}

}  // namespace

// PlayLoop has released its COM objects by the time it returns or throws, so CoUninitialize comes
// after them. A failed CoInitializeEx is published like other errors and is not balanced by
// CoUninitialize.
void RunControlledPlayback(const std::basic_string<WCHAR>& path, Session& s, PlaybackOwner::Ticket& ticket,
                           const SessionCallbacks& cb) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    CheckHresult(com, "controlled playback COM");
    if (!Stopping(s, ticket)) PlayLoop(path, s, ticket, cb);
  } catch (const std::exception& e) {
    while (!PublishSessionError(s, e.what()) && !s.closing.load() && ticket.state.load() == 0) Sleep(1);
  }
  // A run ended through its ticket also marks the session as closing, so code that looks only at
  // that flag sees the end.
  if (ticket.state.load() != 0) s.closing.store(1);
  if (SUCCEEDED(com)) CoUninitialize();
}
