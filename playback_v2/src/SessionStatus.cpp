/*
 * Supplies the default and failed forms of the status block, turns failed HRESULTs into
 * exceptions, and reads the performance counter as seconds.
 */
#include "SessionStatus.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Session.h"

SessionStatus DefaultSessionStatus() {
  SessionStatus s;
  // Zero bytes also leave the state pending and the message empty, so only the times need setting.
  memset(&s, 0, sizeof s);
  s.frameStartSeconds = NAN;
  s.frameEndSeconds = NAN;
  s.clockSeconds = NAN;
  s.clockQpcSeconds = NAN;
  s.statusQpcSeconds = NAN;
  return s;
}

void SetStatusMessage(SessionStatus& status, const char* text) {
  memset(status.message, 0, sizeof status.message);
  if (text) strncpy(status.message, text, sizeof status.message - 1);
}

void CheckHresult(HRESULT hr, const char* words) {
  // Success codes other than S_OK, such as S_FALSE, pass too, so a caller that cares compares hr
  // itself.
  if (hr >= 0) return;
  char text[256];
  snprintf(text, sizeof text, "%s: HRESULT=0x%08lX", words, (unsigned long)(uint32_t)hr);
  throw std::runtime_error(text);
}

bool PublishSessionError(Session& session, const char* text) {
  // A busy lock is not waited for, so the caller never blocks here.
  std::unique_lock<std::mutex> lock(session.statusLock, std::try_to_lock);
  if (!lock.owns_lock() || session.closing.load()) return false;
  session.status = DefaultSessionStatus();
  session.failed = 1;
  session.status.requestId = session.request.number;
  session.status.token = session.request.token;
  session.status.state = kSessionFailed;
  SetStatusMessage(session.status, text);
  return true;
}

double NowQpcSeconds() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (double)count.QuadPart / (double)frequency.QuadPart;
}
