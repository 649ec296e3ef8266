// Controls that tests have over the Linux platform layer: injected failures, a call log,
// live-object counters, captured standard streams, and settable process facts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace wincompat::testing {

// Makes the nth call (1 = the next one) of the named API fail with `code` (a Win32 error for calls
// that report through GetLastError, an HRESULT for COM-style calls). nth = 0 fails every call.
void FailCall(const std::string& api, int nth, uint32_t code);
// Removes every injected failure.
void ClearFailures();
// How many times the named API has been called since the last Reset.
uint64_t CallCount(const std::string& api);

// The call log: names of the emulated APIs in call order, when enabled.
void EnableCallLog(bool on);
std::vector<std::string> CallLog();
void ClearCallLog();

// Live-object counters by kind ("handle", "com", "texture", ...), kept by the layer's objects.
int64_t LiveObjects(const std::string& kind);

// Captures what the process writes to standard output or error (file descriptors 1 and 2) until
// the matching Take call, which returns the text and restores the stream.
void CaptureStdout();
std::string TakeStdout();
void CaptureStderr();
std::string TakeStderr();

// Everything above back to its initial state (failures, log, counts; not live objects).
void Reset();

}  // namespace wincompat::testing
