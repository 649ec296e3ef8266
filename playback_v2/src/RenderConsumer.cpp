/*
 * On each render event, every session in a snapshot of the table gets one pass: an earlier GPU
 * copy is finished, the frame now shown is checked against the request, and then the next copy may
 * be issued. A shared slot goes from published to consumer copy to free; key 1 is taken before the
 * copy is issued and key 0 is released after its query completes. bridgeLock is held for the whole
 * pass and statusLock only briefly inside it, so bridgeLock comes first in the lock order.
 */
#include "RenderConsumer.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "PlaybackAdapter.h"
#include "Session.h"
#include "SessionStatus.h"
#include "SharedFrameBridge.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr double kFrameTimeTolerance = 1e-7;

bool Near(double a, double b) { return std::fabs(a - b) <= kFrameTimeTolerance; }

// CopyResource returns no error code, so device, size, layout and format are checked beforehand.
bool AcceptableTarget(const SharedFrameBridge& b, ID3D11Texture2D* target) {
  D3D11_TEXTURE2D_DESC desc{};
  target->GetDesc(&desc);
  ComPtr<ID3D11Device> owner;
  target->GetDevice(&owner);
  const bool bgra = desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM || desc.Format == DXGI_FORMAT_B8G8R8A8_TYPELESS ||
                    desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
  return owner.Get() == b.consumerDevice.Get() && desc.Width == b.width && desc.Height == b.height &&
         desc.MipLevels == 1 && desc.ArraySize == 1 && desc.SampleDesc.Count == 1 && bgra;
}

// The caller must hold the consumer mutex. The key is released before the state is stored, so a
// thread that sees kSlotFree finds the mutex already handed back.
void FreeSlot(SharedFrameSlot& slot, const char* words) {
  CheckHresult(slot.consumerMutex->ReleaseSync(0), words);
  slot.state.store(kSlotFree);
}

// The first slot whose consumer copy has completed goes back to the producer; its frame is now the
// one the engine texture shows.
void CompleteOneCopy(Session& s, SharedFrameBridge& b) {
  for (SharedFrameSlot& slot : b.slots) {
    if (slot.state.load() != kSlotConsumerCopy) continue;
    BOOL done = FALSE;
    const HRESULT hr =
        b.consumerContext->GetData(slot.consumerCopyQuery.Get(), &done, sizeof done, D3D11_ASYNC_GETDATA_DONOTFLUSH);
    CheckHresult(hr, "shared copy completion");
    // S_FALSE means the GPU has not reached the query yet; the slot stays as it is and is polled
    // again on a later event.
    if (hr != S_OK) continue;
    slot.consumerTarget.Reset();
    FreeSlot(slot, "return shared frame key");
    s.presentedToken = slot.token;
    s.presentedStartSeconds = slot.start;
    s.presentedEndSeconds = slot.end;
    s.presentedSerial = slot.serial;
    s.copyCompletedQpcSeconds = NowQpcSeconds();
    return;
  }
}

void RenderSession(Session& s, uint64_t eventSessionId) {
  std::unique_lock<std::mutex> lock(s.bridgeLock, std::try_to_lock);
  if (!lock.owns_lock() || !s.bridge || s.renderFailed.load() || !s.epoch || s.epoch->revoked.load()) return;
  SharedFrameBridge& b = *s.bridge;
  try {
    // This runs before the closing check because retirement waits until consumer copies have been
    // returned.
    CompleteOneCopy(s, b);
    if (s.closing.load()) return;
    if (s.presentedToken != 0 &&
        ConfirmPresentedFrame(s, s.presentedToken, s.presentedStartSeconds, s.presentedEndSeconds) == kConfirmed) {
      s.lastConfirmedToken = s.presentedToken;
    }
    // Completion and confirmation serve a session on any event, but a new copy is issued only for
    // the session the event names.
    if (s.id != eventSessionId || !s.target) return;
    uint64_t token = 0;
    bool playing = false, step = false, read = false;
    {
      // The request is copied out so that statusLock is not held during the D3D calls below.
      std::unique_lock<std::mutex> status(s.statusLock, std::try_to_lock);
      if (!status.owns_lock()) return;
      if (!s.closing.load() && !s.failed && s.request.number != 0) {
        token = s.request.token;
        playing = s.request.playing != 0;
        step = s.request.step != 0;
        read = true;
      }
    }
    if (!read) return;
    // Plain playback takes the newest frame of the token and may drop older ones. A paused or
    // stepping session takes frames in serial order, and a step also flushes the context.
    if (CopySharedFrameToTarget(b, token, s.target, step, playing && !step)) {
      s.issuedToken = b.lastIssuedCopy.token;
      s.issuedStartSeconds = b.lastIssuedCopy.start;
      s.issuedEndSeconds = b.lastIssuedCopy.end;
      s.issuedSerial = b.lastIssuedCopy.serial;
      s.copyIssuedQpcSeconds = NowQpcSeconds();
    }
  } catch (...) {
    // Later events skip this session at the first check, and retirement stops waiting for its
    // consumer copies.
    s.renderFailed.store(1);
  }
}

}  // namespace

bool CopySharedFrameToTarget(SharedFrameBridge& b, uint64_t token, ID3D11Texture2D* target, bool flush, bool newest) {
  if (b.closed.load()) return false;
  if (!target) throw std::runtime_error("missing shared frame destination");
  if (!AcceptableTarget(b, target)) throw std::runtime_error("incompatible shared frame destination");
  for (const SharedFrameSlot& slot : b.slots)
    if (slot.state.load() == kSlotConsumerCopy) return false;  // one consumer copy in flight

  SharedFrameSlot* candidate = nullptr;
  if (newest) {
    // With last consumed serial 7 and published serials 6, 8 and 9 of the right token, 9 is chosen
    // and the next loop frees 6 and 8.
    for (SharedFrameSlot& slot : b.slots) {
      if (slot.state.load() != kSlotPublished || slot.token != token || slot.serial <= b.lastConsumedSerial) continue;
      if (!candidate || slot.serial > candidate->serial) candidate = &slot;
    }
    for (SharedFrameSlot& slot : b.slots) {
      if (&slot == candidate || slot.state.load() != kSlotPublished) continue;
      const bool superseded = slot.token != token || slot.serial <= b.lastConsumedSerial ||
                              (candidate && slot.serial < candidate->serial);
      // A slot whose key cannot be taken now stays published, and a later call can discard it.
      if (superseded && AcquireSharedKey(slot.consumerMutex.Get(), 1))
        FreeSlot(slot, "discard superseded playback frame");
    }
  } else {
    // Slots that are not yet published count too, so a frame cannot overtake an older one: with
    // serial 4 unfinished and 5 published, 4 is the candidate and the call returns false.
    for (SharedFrameSlot& slot : b.slots) {
      if (slot.state.load() == kSlotFree) continue;
      if (!candidate || slot.serial < candidate->serial) candidate = &slot;
    }
  }
  if (!candidate || candidate->state.load() != kSlotPublished) return false;
  if (!AcquireSharedKey(candidate->consumerMutex.Get(), 1)) return false;
  // Only the serial-order path gets here with another token, since the newest path has already
  // filtered by token. One obsolete frame is dropped per call.
  if (candidate->token != token) {
    FreeSlot(*candidate, "discard obsolete frame key");
    return false;
  }
  // Holds a reference to the destination until CompleteOneCopy sees the copy done.
  candidate->consumerTarget = target;
  b.consumerContext->CopyResource(target, candidate->consumerTexture.Get());
  // The query ends after the copy is recorded, so its completion covers the copy. Key 1 stays held
  // until then.
  b.consumerContext->End(candidate->consumerCopyQuery.Get());
  if (flush) b.consumerContext->Flush();
  b.lastConsumedSerial = candidate->serial;
  b.lastIssuedCopy = {candidate->token, candidate->start, candidate->end, candidate->serial};
  candidate->state.store(kSlotConsumerCopy);
  return true;
}

ConfirmResult ConfirmPresentedFrame(Session& s, uint64_t token, double start, double end) {
  std::unique_lock<std::mutex> lock(s.statusLock, std::try_to_lock);
  if (!lock.owns_lock()) return kConfirmBusy;
  if (s.closing.load()) return kConfirmClosing;
  if (s.failed) return kConfirmFailed;
  if (token == 0 || token != s.request.token) return kConfirmMismatch;
  const bool finite = std::isfinite(start) && std::isfinite(end);
  // A frame that was already confirmed stays confirmed even when the status has since moved on to
  // a later frame.
  if (s.confirmedToken.load() == token && finite && Near(start, s.confirmedStartSeconds) &&
      Near(end, s.confirmedEndSeconds))
    return kConfirmed;
  const SessionStatus& status = s.status;
  // The requested time must lie in the half-open range from start to end. For a frame from 1.00 to
  // 1.04, a request at 1.00 matches and one at 1.04 does not.
  if (status.state == kSessionReady && status.token == token && finite && std::isfinite(status.frameStartSeconds) &&
      std::isfinite(status.frameEndSeconds) && Near(start, status.frameStartSeconds) &&
      Near(end, status.frameEndSeconds) && start <= s.request.seconds && s.request.seconds < end) {
    s.confirmedStartSeconds = start;
    s.confirmedEndSeconds = end;
    s.confirmedToken.store(token);
    return kConfirmed;
  }
  return kConfirmMismatch;
}

void OnRenderEvent(uint64_t sessionId) noexcept {
  try {
    PlaybackAdapter& adapter = GetPlaybackAdapter();
    std::shared_ptr<Session> sessions[PlaybackAdapter::kSessionSlots];
    {
      std::unique_lock<std::mutex> lock(adapter.lock, std::try_to_lock);
      if (!lock.owns_lock()) return;
      // The shared_ptr copies keep the sessions alive after the lock is dropped, even if
      // OpenSession reuses a slot meanwhile.
      for (size_t i = 0; i < PlaybackAdapter::kSessionSlots; ++i) sessions[i] = adapter.sessions[i];
    }
    for (auto& session : sessions) {
      if (!session) continue;
      if (session->generation != adapter.generation.load()) session->closing.store(1);
      RenderSession(*session, sessionId);
    }
  } catch (...) {
  }
}

void RenderEventCallback(int, void* data) noexcept { OnRenderEvent((uint64_t)(uintptr_t)data); }
