// Playback sessions: the session record, the records that cross the export boundary, and the table
// operations behind the TXV2 exports. Exports never block: every lock is only tried.
#pragma once
#include <windows.h>
#include <d3d11.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "PlaybackAdapter.h"
#include "PlaybackOwner.h"
#include "SessionStatus.h"

class SharedFrameBridge;

// Result codes of the exports that return an i32.
enum ExportCode : int32_t {
  kDone = 1,
  kBusy = 0,
  kInvalid = -1,
  kClosing = -2,
  kFailed = -3,
};

struct VideoMetadata {
  double durationSeconds;
  double frameRate;  // 30 when the file gives none
  double width;
  double height;
  double audioStreamCount;
  double rotationDegrees;
};
static_assert(sizeof(VideoMetadata) == 48);

// Written by TXV2Poll; little-endian, 400 bytes.
struct PollStatus {
  uint32_t size;  // the caller sets 400
  int32_t state;
  uint64_t requestId;
  uint64_t token;
  uint64_t clockGeneration;
  double frameStartSeconds;
  double frameEndSeconds;  // an end time, not a duration
  double clockSeconds;
  double clockQpcSeconds;
  double statusQpcSeconds;
  float gain;
  uint32_t clockRunning;
  uint32_t clockSettled;
  uint32_t videoWidth;
  uint32_t videoHeight;
  uint32_t audioUnderruns;
  char message[256];
  uint64_t confirmedToken;
  uint64_t presentedToken;
  uint64_t presentedSerial;
  double presentedStartSeconds;
  double presentedEndSeconds;
  uint32_t workerFinished;
  uint32_t renderFailed;
};
static_assert(sizeof(PollStatus) == 400);
static_assert(offsetof(PollStatus, message) == 96 && offsetof(PollStatus, confirmedToken) == 352);
static_assert(offsetof(PollStatus, workerFinished) == 392 && offsetof(PollStatus, renderFailed) == 396);

// Written by TXV2FrameTiming: ten f64.
struct FrameTimingInfo {
  double frameStartSeconds;
  double frameEndSeconds;
  double statusQpcSeconds;
  double copiedStartSeconds;
  double copiedEndSeconds;
  double copyIssuedQpcSeconds;
  double presentedStartSeconds;
  double presentedEndSeconds;
  double copyCompletedQpcSeconds;
  double nowQpcSeconds;
};
static_assert(sizeof(FrameTimingInfo) == 80);

struct PlaybackRequest {
  uint64_t number = 0;
  uint64_t token = 0;
  double seconds = 0;
  uint8_t playing = 0;
  float gain = 0.08f;
  uint8_t step = 0;
};

struct Session {
  Session() = default;
  ~Session();  // releases the bound target
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t id = 0;
  uint64_t generation = 0;
  uint8_t hasAudio = 0;
  VideoMetadata metadata{};
  double videoTrackDuration = 0;
  std::atomic<uint8_t> metadataReady{0};

  std::mutex statusLock;  // guards request, status and failed
  PlaybackRequest request;
  SessionStatus status = DefaultSessionStatus();
  uint8_t failed = 0;

  std::atomic<uint8_t> closing{0};  // never cleared once set
  std::atomic<uint64_t> latestRequestNumber{0};
  std::atomic<uint64_t> confirmedToken{0};
  double confirmedStartSeconds = NAN;
  double confirmedEndSeconds = NAN;

  std::shared_ptr<PlaybackOwner::Ticket> ticket;
  std::shared_ptr<GraphicsEpoch> epoch;

  std::mutex bridgeLock;  // guards the bridge, the target and the render-side fields
  SharedFrameBridge* bridge = nullptr;
  ID3D11Texture2D* target = nullptr;  // one reference held
  uint64_t presentedToken = 0;
  double presentedStartSeconds = NAN;
  double presentedEndSeconds = NAN;
  uint64_t presentedSerial = 0;
  uint64_t issuedToken = 0;
  double issuedStartSeconds = NAN;
  double issuedEndSeconds = NAN;
  uint64_t issuedSerial = 0;
  double copyIssuedQpcSeconds = 0;
  double copyCompletedQpcSeconds = 0;
  uint64_t lastConfirmedToken = 0;

  std::atomic<uint8_t> renderFailed{0};
  std::atomic<uint8_t> runEnded{0};
};

// The session with the id: {1, session}, {0, none} when the adapter lock is busy, {-1, none} when
// unknown. A session of an older generation is marked closing on the way.
std::pair<int32_t, std::shared_ptr<Session>> FindSession(uint64_t id);

// Opens a session on the current epoch and submits its run; the codes of TXV2Open.
int32_t OpenSession(const WCHAR* path, uint64_t* outId, bool withAudio);

enum PostResult : int32_t {
  kPostAccepted = 0,
  kPostBusy = 1,
  kPostClosing = 2,
  kPostInvalid = 3,
  kPostFailed = 4,
};
PostResult PostPlaybackRequest(Session& session, uint64_t token, double seconds, uint8_t playing, float gain,
                               uint64_t* outRequest, uint8_t step);
int32_t PostResultCode(PostResult result);

// The status a caller sees now, or false when the status lock is busy.
bool SnapshotStatus(Session& session, SessionStatus& out);

// The session's run, submitted to the pool by OpenSession.
void RunSession(const std::basic_string<WCHAR>& path, const std::shared_ptr<Session>& session,
                PlaybackOwner::Ticket& ticket);
