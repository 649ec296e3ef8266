// The status block a session publishes for TXV2Poll, and the error helpers every step of the
// playback run reports through.
#pragma once
#include <windows.h>

#include <cstdint>

struct Session;

struct SessionStatus {
  int32_t state;  // 0 pending, 1 ready, 2 failed; 3 (closing) only in snapshots
  uint64_t requestId;
  uint64_t token;
  uint64_t clockGeneration;
  double frameStartSeconds;
  double frameEndSeconds;
  double clockSeconds;
  double clockQpcSeconds;
  double statusQpcSeconds;
  float gain;
  uint8_t clockRunning;
  uint8_t clockSettled;
  uint32_t videoWidth;
  uint32_t videoHeight;
  uint32_t audioUnderruns;
  char message[256];
};

enum SessionState : int32_t {
  kSessionPending = 0,
  kSessionReady = 1,
  kSessionFailed = 2,
  kSessionClosing = 3,
};

// The block a session shows before it has a status of its own: no frame, no clock, NaN times.
SessionStatus DefaultSessionStatus();

// Copies text into a status message, cut to 255 characters and zero-terminated.
void SetStatusMessage(SessionStatus& status, const char* text);

// Throws "<words>: HRESULT=0x<hr>" when hr is a failure.
void CheckHresult(HRESULT hr, const char* words);

// Stores the failed status with the text for the session's current request. False when the
// status lock is busy or the session is closing, so the caller tries again.
bool PublishSessionError(Session& session, const char* text);

// The performance counter in seconds.
double NowQpcSeconds();
