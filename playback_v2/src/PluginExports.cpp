// Exports of the video playback plug-in. Every export is noexcept: a failure inside one (the
// adapter's first use failing to pin the module, for one) becomes its failure code instead of
// unwinding into the engine.
#include <windows.h>
#include <d3d11.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "IOvrixInterfaces.h"
#include "PlaybackAdapter.h"
#include "Session.h"

namespace {

// The render-thread copy into the bound texture is not built yet; render events do nothing.
void OnRenderEvent(int, void*) noexcept {}

// Shared body of both metadata exports. Neither output is written unless the result is kDone, and
// a null videoDuration just skips that value.
int32_t Metadata(uint64_t id, VideoMetadata* out, double* videoDuration) noexcept {
  try {
    if (!out) return kInvalid;
    auto [code, session] = FindSession(id);
    if (code != kDone) return code;
    // The acquire load keeps the unlocked reads below from moving ahead of the ready check.
    if (!session->metadataReady.load(std::memory_order_acquire)) return kBusy;
    memcpy(out, &session->metadata, sizeof(VideoMetadata));
    if (videoDuration) *videoDuration = session->videoTrackDuration;
    return kDone;
  } catch (...) {
    return kFailed;
  }
}

}  // namespace

// Needs no handler of its own, since LoadPlugin already catches everything; the same goes for
// unloading.
OVRIX_PLUGIN_EXPORT void OvrixPluginLoad(OvrixInterfaceRegistry* registry) noexcept { LoadPlugin(registry); }

OVRIX_PLUGIN_EXPORT void OvrixPluginUnload() noexcept { UnloadPlugin(); }

// Differs from TXV2OpenVideo only in the last argument passed to OpenSession.
OVRIX_PLUGIN_EXPORT int32_t TXV2Open(const WCHAR* path, uint64_t* outId) noexcept {
  try {
    return OpenSession(path, outId, true);
  } catch (...) {
    return kFailed;
  }
}

OVRIX_PLUGIN_EXPORT int32_t TXV2OpenVideo(const WCHAR* path, uint64_t* outId) noexcept {
  try {
    return OpenSession(path, outId, false);
  } catch (...) {
    return kFailed;
  }
}

// Sets a flag and returns without waiting for the run to end. Closing twice just stores 1 again.
// The end of the run shows in the ticket's finished flag, which TXV2Poll reports as
// workerFinished.
OVRIX_PLUGIN_EXPORT int32_t TXV2Close(uint64_t id) noexcept {
  try {
    auto [code, session] = FindSession(id);
    if (code == kDone) session->closing.store(1);
    return code;
  } catch (...) {
    return kFailed;
  }
}

// Advances the shared generation, from its initial 1 to 2 for example, without taking the adapter
// lock or visiting the session slots. It therefore has no busy case to report.
OVRIX_PLUGIN_EXPORT void TXV2CloseAll() noexcept {
  try {
    GetPlaybackAdapter().generation.fetch_add(1);
  } catch (...) {
  }
}

// The first texture bound stays the session's target: binding it again answers kDone, while
// another texture gets kInvalid.
OVRIX_PLUGIN_EXPORT int32_t TXV2BindTarget(uint64_t id, ID3D11Texture2D* texture) noexcept {
  try {
    if (!texture) return kInvalid;
    auto [code, session] = FindSession(id);
    if (code != kDone) return code;
    // Trying the lock keeps the engine's thread from waiting here; on kBusy nothing has changed
    // and the call can be repeated.
    std::unique_lock<std::mutex> lock(session->bridgeLock, std::try_to_lock);
    if (!lock.owns_lock()) return kBusy;
    // Tested before the reference is taken, so a closing or ended session gains no new target.
    if (session->closing.load() || session->runEnded.load()) return kClosing;
    if (!session->target) {
      // The session's pointer needs its own reference to outlast the caller's. Repeat binds skip
      // this branch, so the count goes up once.
      texture->AddRef();
      session->target = texture;
      return kDone;
    }
    return session->target == texture ? kDone : kInvalid;
  } catch (...) {
    return kFailed;
  }
}

OVRIX_PLUGIN_EXPORT int32_t TXV2Submit(uint64_t id, uint64_t token, double seconds, uint32_t playing, float gain,
                                       uint64_t* outRequest) noexcept {
  try {
    // Must come before the narrowing cast below, where 256 would turn into 0 and pass as paused.
    if (!outRequest || playing > 1) return kInvalid;
    auto [code, session] = FindSession(id);
    if (code != kDone) return code;
    return PostResultCode(PostPlaybackRequest(*session, token, seconds, (uint8_t)playing, gain, outRequest, 0));
  } catch (...) {
    return kFailed;
  }
}

// Posts through the same path as TXV2Submit, with playing and gain fixed at 0 and the last
// argument 1 instead of 0.
OVRIX_PLUGIN_EXPORT int32_t TXV2Step(uint64_t id, uint64_t token, double seconds, uint64_t* outRequest) noexcept {
  try {
    if (!outRequest) return kInvalid;
    auto [code, session] = FindSession(id);
    if (code != kDone) return code;
    if (session->hasAudio) return kInvalid;  // steps are for sessions opened without audio
    return PostResultCode(PostPlaybackRequest(*session, token, seconds, 0, 0.0f, outRequest, 1));
  } catch (...) {
    return kFailed;
  }
}

OVRIX_PLUGIN_EXPORT int32_t TXV2Poll(uint64_t id, PollStatus* out) noexcept {
  try {
    // The caller fills in size before the call; a struct of another size is refused before
    // anything is written to it.
    if (!out || out->size != sizeof(PollStatus)) return kInvalid;
    auto [code, session] = FindSession(id);
    if (code != kDone) return code;
    SessionStatus status;
    // The status is copied before the bridge lock is tried, so it can be slightly older than the
    // presented fields read below. Until both steps succeed *out is untouched, and on kBusy the
    // caller keeps its previous contents.
    if (!SnapshotStatus(*session, status)) return kBusy;
    std::unique_lock<std::mutex> lock(session->bridgeLock, std::try_to_lock);
    if (!lock.owns_lock()) return kBusy;
    // Clears padding and any field not assigned below. This wipes size too, hence the store that
    // follows.
    memset(out, 0, sizeof(PollStatus));
    out->size = sizeof(PollStatus);
    out->state = status.state;
    out->requestId = status.requestId;
    out->token = status.token;
    out->clockGeneration = status.clockGeneration;
    out->frameStartSeconds = status.frameStartSeconds;
    out->frameEndSeconds = status.frameEndSeconds;
    out->clockSeconds = status.clockSeconds;
    out->clockQpcSeconds = status.clockQpcSeconds;
    out->statusQpcSeconds = status.statusQpcSeconds;
    out->gain = status.gain;
    out->clockRunning = status.clockRunning;
    out->clockSettled = status.clockSettled;
    out->videoWidth = status.videoWidth;
    out->videoHeight = status.videoHeight;
    out->audioUnderruns = status.audioUnderruns;
    memcpy(out->message, status.message, sizeof out->message);
    // Ends the text even when the copied message fills the whole array.
    out->message[sizeof out->message - 1] = 0;
    out->confirmedToken = session->lastConfirmedToken;
    out->presentedToken = session->presentedToken;
    out->presentedSerial = session->presentedSerial;
    out->presentedStartSeconds = session->presentedStartSeconds;
    out->presentedEndSeconds = session->presentedEndSeconds;
    // The pool sets this once the run has returned or thrown, or was skipped because of a
    // shutdown.
    out->workerFinished = session->ticket->finished.load();
    out->renderFailed = session->renderFailed.load();
    return kDone;
  } catch (...) {
    return kFailed;
  }
}

// Reports one frame's times from decoding through copy to presentation, closing with the time of
// this call so the caller can measure ages against it.
OVRIX_PLUGIN_EXPORT int32_t TXV2FrameTiming(uint64_t id, uint64_t frameToken, FrameTimingInfo* out) noexcept {
  try {
    if (!out) return kInvalid;
    auto [code, session] = FindSession(id);
    if (code != kDone) return code;
    SessionStatus status;
    if (!SnapshotStatus(*session, status)) return kBusy;
    std::unique_lock<std::mutex> lock(session->bridgeLock, std::try_to_lock);
    if (!lock.owns_lock()) return kBusy;
    // The times belong together only when all three stages hold the requested token. With 7
    // requested, status and issue at 7 but presentation still at 6, the answer is kBusy. A token
    // already replaced by a newer one gets kBusy as well, so a caller should not retry forever.
    if (frameToken != status.token || frameToken != session->issuedToken || frameToken != session->presentedToken)
      return kBusy;
    *out = FrameTimingInfo{status.frameStartSeconds,
                           status.frameEndSeconds,
                           status.statusQpcSeconds,
                           session->issuedStartSeconds,
                           session->issuedEndSeconds,
                           session->copyIssuedQpcSeconds,
                           session->presentedStartSeconds,
                           session->presentedEndSeconds,
                           session->copyCompletedQpcSeconds,
                           NowQpcSeconds()};
    return kDone;
  } catch (...) {
    return kFailed;
  }
}

OVRIX_PLUGIN_EXPORT int32_t TXV2Metadata(uint64_t id, VideoMetadata* out) noexcept {
  return Metadata(id, out, nullptr);
}

OVRIX_PLUGIN_EXPORT int32_t TXV2MetadataWithVideoDuration(uint64_t id, VideoMetadata* out,
                                                          double* videoDuration) noexcept {
  return Metadata(id, out, videoDuration);
}

// Touches neither session nor adapter, so it can be called before any session is opened.
OVRIX_PLUGIN_EXPORT OvrixRenderEventCallback TXV2RenderCallback() noexcept { return &OnRenderEvent; }
