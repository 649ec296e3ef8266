// The session's run on its pool worker. Media Foundation start-up, the decoder device, the playback
// loop and bridge retirement are not built yet: a run that would play ends with a failed status
// saying so, while a run whose session is already closing, or whose engine device was revoked,
// publishes nothing, as a real run does.
#include "Session.h"

namespace {
const char kRunNotBuilt[] = "session run is not built yet";
}

void RunSession(const std::basic_string<WCHAR>& path, const std::shared_ptr<Session>& session,
                PlaybackOwner::Ticket& ticket) {
  (void)path;
  Session& s = *session;
  PlaybackAdapter& adapter = GetPlaybackAdapter();
  if (s.generation != adapter.generation.load()) s.closing.store(1);

  if (!s.closing.load() && !s.epoch->revoked.load()) {
    while (!PublishSessionError(s, kRunNotBuilt) && !s.closing.load() && ticket.state.load() == 0)
      Sleep(1);
  }
  s.runEnded.store(1);

  // Release what the session holds for its run; the bound texture is released outside the lock.
  ID3D11Texture2D* target = nullptr;
  std::shared_ptr<GraphicsEpoch> epoch;
  {
    std::lock_guard<std::mutex> lock(s.bridgeLock);
    target = s.target;
    s.target = nullptr;
    epoch = std::move(s.epoch);
  }
  if (target) target->Release();
}
