// Controls that tests have over the Linux platform layer: injected failures, a call log,
// live-object counters, captured standard streams, and settable process facts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wincompat::testing {

// Makes the nth call (1 = the next one) of the named API fail with `code` (a Win32 error for calls
// that report through GetLastError, an HRESULT for COM-style calls). nth = 0 fails every call.
void FailCall(const std::string& api, int nth, uint32_t code);
// Removes every injected failure.
void ClearFailures();
// Runs `hook` on the calling thread whenever the named API is called, before any injected failure
// is applied, so that a test can hold the call there or act at that point; an empty hook removes
// it. Reset removes every hook.
void SetCallHook(const std::string& api, std::function<void()> hook);
// How many times the named API has been called since the last Reset.
uint64_t CallCount(const std::string& api);

// The call log: names of the emulated APIs in call order, when enabled.
void EnableCallLog(bool on);
std::vector<std::string> CallLog();
void ClearCallLog();

// Starts a program with CreateProcessW, waits for it and returns its exit code; 0xFFFFFFFF when it
// did not start. Tests use it to act from a second process.
uint32_t RunProcessAndWait(const std::u16string& commandLine);

// Live-object counters by kind ("handle", "com", "texture", ...), kept by the layer's objects.
int64_t LiveObjects(const std::string& kind);

// Captures what the process writes to standard output or error (file descriptors 1 and 2) until
// the matching Take call, which returns the text and restores the stream.
void CaptureStdout();
std::string TakeStdout();
void CaptureStderr();
std::string TakeStderr();

// Live-object kinds kept by the core: "handle", "event", "thread", "timer", "local" (LocalAlloc
// blocks), "heap" (HeapAlloc blocks), "cotaskmem" (CoTaskMemAlloc blocks).

// Fault names beyond the plain API names (each used with FailCall like an API name):
//   "WaitForSingleObjectEx"         the wait returns WAIT_FAILED with `code` as the last error
//   "WaitForSingleObjectEx:alerted" an alertable wait returns WAIT_IO_COMPLETION (code unused)
//   "WaitForMultipleObjectsEx", "WaitForMultipleObjectsEx:alerted", "SleepEx:alerted" likewise
//   "SetWaitableTimer"              fails with `code`; the timer is left as it was
//   "CreateWaitableTimerExW"        fails with `code` (CreateWaitableTimerW too)
// Counting calls takes no lock and allocates nothing, so emulated calls made in signal handlers
// are counted too; only an enabled call log or an injected failure takes the layer's lock.

// --- address waits: calls of WaitOnAddress, calls of WakeByAddressSingle/All together, and the
// threads parked on an address right now (to wait for a thread to park without sleeping).
uint64_t WaitOnAddressCount();
uint64_t WakeCount();
size_t AddressWaiters(const volatile void* address);

// --- processor: CPUID leaves and XGETBV registers that the layer reports instead of the real
// ones (the environment variable WINCOMPAT_CPUID="leaf:subleaf=eax,ebx,ecx,edx;..." in hex sets
// leaves for a program before its static initialisers run), and the emulated MONITORX/MWAITX calls.
void SetCpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
void SetXgetbv(uint32_t xcr, uint64_t value);
void ClearCpuid();
uint64_t MonitorxCount();
uint64_t MwaitxCount();

// --- clocks: a frozen performance counter (10 MHz ticks; GetTickCount follows it), a frozen
// system time (FILETIME units) and the local time's offset from UTC. Waits and timers keep using
// the real clock.
void SetPerformanceCounter(int64_t ticks);
void AdvancePerformanceCounter(int64_t ticks);
void ClearPerformanceCounter();
void SetSystemClock(uint64_t fileTime);
void ClearSystemClock();
void SetLocalTimeOffset(int minutesEastOfUtc);
void ClearLocalTimeOffset();

// Everything above back to its initial state (failures, log, counts, CPUID and clock overrides;
// not live objects).
void Reset();

}  // namespace wincompat::testing
