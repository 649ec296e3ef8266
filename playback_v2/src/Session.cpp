/*
 * Keeps sessions in a fixed table under the adapter lock and exchanges requests and status under
 * each session's statusLock. Opening a session submits its run to the pool; each accepted request
 * then gets the next number, which SnapshotStatus compares with the status to hide answers to
 * older requests.
 */
#include "Session.h"

#include <cmath>

Session::~Session() {
  if (target) target->Release();
}

std::pair<int32_t, std::shared_ptr<Session>> FindSession(uint64_t id) {
  PlaybackAdapter& adapter = GetPlaybackAdapter();
  std::unique_lock<std::mutex> lock(adapter.lock, std::try_to_lock);
  if (!lock.owns_lock()) return {kBusy, nullptr};
  if (id == 0) return {kInvalid, nullptr};
  for (auto& session : adapter.sessions) {
    if (!session || session->id != id) continue;
    if (session->generation != adapter.generation.load()) session->closing.store(1);
    return {kDone, session};
  }
  return {kInvalid, nullptr};
}

int32_t OpenSession(const WCHAR* path, uint64_t* outId, bool withAudio) {
  if (!path || !path[0] || !outId) return kInvalid;
  *outId = 0;
  PlaybackAdapter& adapter = GetPlaybackAdapter();
  std::unique_lock<std::mutex> lock(adapter.lock, std::try_to_lock);
  if (!lock.owns_lock()) return kBusy;
  if (!adapter.currentEpoch || adapter.currentEpoch->revoked.load()) return kFailed;

  const uint64_t generation = adapter.generation.load();
  for (auto& session : adapter.sessions)
    if (session && session->generation != generation) session->closing.store(1);

  size_t slot = PlaybackAdapter::kSessionSlots;
  for (size_t i = 0; i < PlaybackAdapter::kSessionSlots && slot == PlaybackAdapter::kSessionSlots; ++i) {
    const auto& s = adapter.sessions[i];
    // Closing alone does not free a slot; the run must have finished too. The ticket can be read
    // here because a session enters the table only after its ticket is set.
    if (!s || (s->closing.load() && s->ticket->finished.load())) slot = i;
  }
  if (slot == PlaybackAdapter::kSessionSlots) return kBusy;

  auto session = std::make_shared<Session>();
  session->hasAudio = withAudio ? 1 : 0;
  session->epoch = adapter.currentEpoch;
  session->id = adapter.nextSessionId++;  // used up even if the submission fails: ids are never reused
  session->generation = generation;

  std::basic_string<WCHAR> pathCopy(path);
  // The captured shared_ptr keeps the session alive for its run, even once the table drops it. The
  // run may start before session->ticket is assigned below, so it gets its ticket as an argument.
  auto ticket = adapter.owner.SubmitTicket([session, pathCopy](PlaybackOwner::Ticket& t) {
    RunSession(pathCopy, session, t);
  });
  if (!ticket) return kBusy;
  session->ticket = std::move(ticket);
  adapter.sessions[slot] = session;
  *outId = session->id;
  return kDone;
}

PostResult PostPlaybackRequest(Session& session, uint64_t token, double seconds, uint8_t playing, float gain,
                               uint64_t* outRequest, uint8_t step) {
  if (token == 0 || !std::isfinite(seconds) || seconds < 0 || !std::isfinite(gain) || gain < 0 || gain > 1)
    return kPostInvalid;
  if (session.closing.load()) return kPostClosing;
  std::unique_lock<std::mutex> lock(session.statusLock, std::try_to_lock);
  if (!lock.owns_lock()) return kPostBusy;
  // Checked again because closing is set without statusLock and may have changed since the first
  // check.
  if (session.closing.load()) return kPostClosing;
  if (session.failed) return kPostFailed;

  PlaybackRequest& request = session.request;
  // Tokens never go back, and one token keeps one position. With token 7 at 2.0 s current, token 6
  // is refused and so is 7 at 2.5 s; 7 at 2.0 s may change gain or play state, and 8 may go
  // anywhere.
  if (token < request.token) return kPostInvalid;
  if (token == request.token) {
    if (seconds != request.seconds) return kPostInvalid;
  } else {
    // A new token voids the old confirmation, so the frame for the new position has to be
    // confirmed afresh.
    session.confirmedToken.store(0);
    session.confirmedStartSeconds = NAN;
    session.confirmedEndSeconds = NAN;
  }
  const uint64_t number = request.number + 1;
  request = PlaybackRequest{number, token, seconds, playing, gain, step};
  if (outRequest) *outRequest = number;
  session.latestRequestNumber.store(number);
  return kPostAccepted;
}

int32_t PostResultCode(PostResult result) {
  switch (result) {
    case kPostAccepted:
      return kDone;
    case kPostBusy:
      return kBusy;
    case kPostClosing:
      return kClosing;
    case kPostInvalid:
      return kInvalid;
    case kPostFailed:
    default:
      return kFailed;
  }
}

bool SnapshotStatus(Session& session, SessionStatus& out) {
  SessionStatus closed = DefaultSessionStatus();
  closed.state = kSessionClosing;
  if (session.closing.load()) {
    out = closed;
    return true;
  }
  std::unique_lock<std::mutex> lock(session.statusLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const PlaybackRequest& request = session.request;
  // A failed session reports its status whatever the request, so a newer request cannot hide the
  // error. Otherwise both number and token must match: if request 4 is posted while the status
  // still answers 3, the caller gets a default status carrying number 4 and its token.
  if (session.closing.load()) {
    out = closed;
  } else if (session.failed || (request.number != 0 && session.status.requestId == request.number &&
                                session.status.token == request.token)) {
    out = session.status;
  } else {
    out = DefaultSessionStatus();
    out.requestId = request.number;
    out.token = request.token;
  }
  return true;
}
