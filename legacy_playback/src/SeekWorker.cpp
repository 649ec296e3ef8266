/*
 * Runs seeks in the background: RequestSeek stores a target and a new generation under the
 * player's mutex, and a detached worker takes the newest request and scans the file for the frame
 * around it. The worker then takes the mutex again and publishes the interval and moves the engine
 * only if its generation is still current. seekState carries the outcome to callers: 1 while
 * pending, 0 once the engine was told to move, -1 on failure.
 */
#include "SeekWorker.h"

#include <mfapi.h>
#include <mfreadwrite.h>
#include <objbase.h>

#include <mutex>
#include <thread>

namespace legacy {
namespace {

// In seconds, a tenth of the 100 ns unit of sample times, so it absorbs rounding without reaching
// the next tick.
constexpr double kTolerance = 0.00000001;
constexpr int32_t kNoRequest = std::numeric_limits<int32_t>::min();

// A NaN start means that no frame at or before the target has been seen.
struct Scan {
  HRESULT hr = S_OK;
  double start = std::numeric_limits<double>::quiet_NaN();
  double end = std::numeric_limits<double>::quiet_NaN();
};

// Reads atomics without the mutex, so it only cuts a useless scan short; the check under the lock
// in SeekWorker decides whether a result counts.
bool Stale(const Player& player, int32_t generation) {
  return player.closed.load() || player.seekGeneration.load() != generation;
}

HRESULT OpenReader(Player& player, ComPtr<IMFSourceReader>* reader) {
  ComPtr<IMFAttributes> attributes;
  HRESULT hr = MFCreateAttributes(&attributes, 2);
  if (SUCCEEDED(hr)) hr = attributes->SetUnknown(MF_SOURCE_READER_D3D_MANAGER, player.deviceManager.Get());
  if (SUCCEEDED(hr)) hr = attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, 1);
  if (SUCCEEDED(hr)) hr = MFCreateSourceReaderFromURL(player.url.c_str(), attributes.Get(), &*reader);
  if (SUCCEEDED(hr)) hr = (*reader)->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
  // All streams are switched off first, so that ReadSample does not have to deal with audio.
  if (SUCCEEDED(hr)) hr = (*reader)->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);
  ComPtr<IMFMediaType> native;
  if (SUCCEEDED(hr)) hr = (*reader)->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &native);
  if (FAILED(hr)) return hr;
  UINT32 transfer = 0;
  if (FAILED(native->GetUINT32(MF_MT_TRANSFER_FUNCTION, &transfer))) transfer = 0;
  // PQ and HLG clips are refused here; the error text is stored before the failure code makes
  // SeekWorker set seekState to -1.
  if (transfer == MFVideoTransFunc_2084 || transfer == MFVideoTransFunc_HLG) {
    player.errorText.store(kHdrRefused);
    return E_NOTIMPL;
  }
  ComPtr<IMFMediaType> wanted;
  hr = MFCreateMediaType(&wanted);
  if (SUCCEEDED(hr)) hr = wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (SUCCEEDED(hr)) hr = wanted->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  if (SUCCEEDED(hr)) hr = (*reader)->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, wanted.Get());
  return hr;
}

// One pass from `from` seconds; a failure code in scan.hr fails the request.
Scan Pass(Player& player, IMFSourceReader* reader, double from, double target, int32_t generation) {
  Scan scan;
  PROPVARIANT position{};
  position.vt = VT_I8;
  // Positions are in 100 ns units: 1.5 seconds becomes 15000000.
  position.hVal.QuadPart = (LONGLONG)(from * 10000000.0);
  scan.hr = reader->SetCurrentPosition(GUID_NULL, position);
  if (FAILED(scan.hr)) return scan;
  const ScanLimits limits = SeekScanLimits();
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  for (uint32_t reads = 0;; ++reads) {
    // Reaching a limit or going stale leaves hr a success and keeps what was found so far; the
    // callers judge the interval itself. The time is checked between reads, so a slow read can
    // overrun it.
    if (std::chrono::steady_clock::now() >= deadline || reads >= limits.reads || Stale(player, generation)) break;
    DWORD flags = 0;
    LONGLONG time = 0;
    ComPtr<IMFSample> sample;
    scan.hr = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, &sample);
    if (FAILED(scan.hr)) break;
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    // A read may succeed without a sample; it still counts towards the read limit.
    if (!sample) continue;
    LONGLONG duration = 0;
    if (FAILED(sample->GetSampleDuration(&duration))) duration = 0;
    const double t = (double)time / 10000000.0;
    // At 25 frames a second with target 0.05, the frame at 0.04 sets 0.04 to 0.08, and the frame
    // at 0.08 lies past the target and ends the pass.
    if (t <= target + kTolerance) {
      if (std::isnan(scan.start) || t > scan.start) {
        scan.start = t;
        if (duration > 0) scan.end = t + (double)duration / 10000000.0;
      }
    } else {
      // The next frame's own time replaces the end computed from the duration. The last frame of a
      // file has no successor and relies on its duration.
      if (!std::isnan(scan.start)) scan.end = t;
      break;
    }
  }
  return scan;
}

Scan Find(Player& player, double target, int32_t generation) {
  ComPtr<IMFSourceReader> reader;
  Scan scan;
  scan.hr = OpenReader(player, &reader);
  if (FAILED(scan.hr)) return scan;
  for (int pass = 1; pass <= 2; ++pass) {
    // The first pass starts a second early, so target 5 scans from 4 and target 0.4 from 0. If
    // that finds no interval around the target, the second pass reads from the beginning.
    scan = Pass(player, reader.Get(), pass == 1 ? std::max(target - 1.0, 0.0) : 0.0, target, generation);
    if (std::isfinite(scan.start) && scan.end > target) break;
    if (FAILED(scan.hr)) break;
  }
  return scan;
}

void SeekWorker(PlayerRef player) {
  int32_t taken = kNoRequest;
  for (;;) {
    double target;
    {
      std::unique_lock<std::mutex> g(player->mutex);
      // Only the newest generation is taken, so several requests made during one scan cost one
      // more scan. Testing the predicate first means a signal sent before the wait is not lost.
      player->seekSignal.wait(g, [&] { return player->closed.load() || player->seekGeneration.load() != taken; });
      if (player->closed.load()) return;
      taken = player->seekGeneration.load();
      target = player->seekTarget;
    }
    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Scan scan = Find(*player, target, taken);
    {
      std::lock_guard<std::mutex> g(player->mutex);
      // RequestSeek changes the generation under this same mutex, so an outdated scan cannot
      // overwrite the pending state of a newer request.
      if (!player->closed.load() && player->seekGeneration.load() == taken) {
        // The negated comparison also rejects a NaN end.
        if (FAILED(scan.hr) || !std::isfinite(scan.start) || scan.start > target + kTolerance || !(scan.end > target)) {
          player->seekState.store(-1);
        } else {
          player->expectedStart = scan.start;
          player->expectedEnd = scan.end;
          // Aims at the middle of the interval, 0.06 for 0.04 to 0.08, so that small rounding in
          // the engine cannot land on a neighbouring frame.
          HRESULT hr = player->engine->SetCurrentTime(scan.start + (scan.end - scan.start) * 0.5);
          player->seekState.store(SUCCEEDED(hr) ? 0 : -1);
        }
      }
    }
    if (SUCCEEDED(com)) CoUninitialize();
  }
}

}  // namespace

namespace {
// A worker of a closed player may still be reading the limits when a test sets new ones.
std::mutex& ScanLimitsMutex() {
  static std::mutex m;
  return m;
}
ScanLimits& ScanLimitsStore() {
  static ScanLimits limits;
  return limits;
}
}  // namespace

// Returns a copy, which Pass takes once at its start; new limits therefore affect later passes
// only.
ScanLimits SeekScanLimits() {
  std::lock_guard<std::mutex> g(ScanLimitsMutex());
  return ScanLimitsStore();
}

void SetSeekScanLimits(const ScanLimits& limits) {
  std::lock_guard<std::mutex> g(ScanLimitsMutex());
  ScanLimitsStore() = limits;
}

void RequestSeek(const PlayerRef& player, double seconds) {
  {
    std::lock_guard<std::mutex> g(player->mutex);
    // Generation, target and state change under one lock, so the worker always reads a target that
    // belongs to the generation it takes.
    player->seekGeneration.fetch_add(1);
    player->seekTarget = seconds;
    player->seekState.store(1);
    player->engine->Pause();
    // Undoes the 1.03 or 0.97 that Synchronize may have left.
    player->engine->SetPlaybackRate(1.0);
  }
  player->seekSignal.notify_all();
  // The exchange lets one caller start the thread. A new worker needs no signal, because the
  // generation already differs from kNoRequest.
  if (!player->seekThreadStarted.exchange(true)) std::thread(SeekWorker, player).detach();
}

int32_t Seeking(Player& player) {
  const int32_t state = player.seekState.load();
  if (state != 0) return state;
  return player.engine->IsSeeking() ? 1 : 0;
}

// RequestSeek leaves the old interval in place, so until the worker publishes, this reports the
// previous frame; callers check Seeking first.
int32_t Expected(Player& player, double* start, double* end) {
  std::lock_guard<std::mutex> g(player.mutex);
  if (start) *start = player.expectedStart;
  if (end) *end = player.expectedEnd;
  return std::isfinite(player.expectedStart) && player.expectedEnd > player.expectedStart ? 1 : -1;
}

void Synchronize(Player& player, double seconds) {
  const double drift = seconds - player.engine->GetCurrentTime();
  // A positive drift means the engine is behind. Asked for 10.00 at 9.95 it runs at 1.03 and needs
  // about 1.7 seconds to catch up; asked for 10.50 it jumps.
  if (std::fabs(drift) > 0.1) player.engine->SetCurrentTime(seconds);
  else player.engine->SetPlaybackRate(drift > 0 ? 1.03 : 0.97);
  player.engine->Play();
}

}  // namespace legacy
