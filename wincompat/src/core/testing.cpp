// Fault injection, call log, live-object counters and standard-stream capture.
#include "wincompat/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <x86intrin.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "windows.h"
#include "wincompat/layer.h"

namespace {

struct Fault {
  int nth;  // 0 = every call
  uint32_t code;
  uint64_t baseCount;
  bool spent = false;  // a one-shot fault that has fired (kept, so that firing frees nothing)
};

struct State {
  std::mutex lock;
  // Transparent comparator: a call looks its name up without building a string.
  std::map<std::string, Fault, std::less<>> faults;
  std::atomic<int> activeFaults{0};  // faults not spent: while 0, a call takes no lock
  std::map<std::string, std::function<void()>, std::less<>> hooks;
  std::atomic<bool> anyHooks{false};  // while false, a call takes no lock for them
  std::map<std::string, int64_t> live;
  std::vector<std::string> log;
  std::atomic<bool> logOn{false};
};

State& S() {
  static State* s = new State;  // outlives the static destructors of its callers
  return *s;
}
// Made when the layer loads, so that a first call from a signal handler allocates nothing.
[[maybe_unused]] State& g_stateAtLoad = S();

// Call counts: a fixed open-addressed table, filled without locks or allocations, so that the
// emulated calls stay usable in signal handlers (a crashing player's handler signals its event;
// the C runtime's abort handler ends the process) and on real-time paths (audio fills).
constexpr size_t kCountSlots = 4096;
constexpr size_t kNameBytes = 96;  // longer names are told apart by their hash past this
struct CountSlot {
  std::atomic<uint64_t> key{0};  // hash of the name, never 0; 0 = free
  std::atomic<bool> ready{false};
  char name[kNameBytes];
  std::atomic<uint64_t> count{0};
};
CountSlot g_counts[kCountSlots];

uint64_t NameHash(std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h | 1;
}

// The slot of `name`; with `insert`, a free slot is claimed for a new name. Null when the name has
// no slot (or the table is full).
CountSlot* CountSlotOf(std::string_view name, bool insert) {
  const uint64_t h = NameHash(name);
  const size_t stored = name.size() < kNameBytes ? name.size() : kNameBytes - 1;
  for (size_t i = h & (kCountSlots - 1), probes = 0; probes < kCountSlots; i = (i + 1) & (kCountSlots - 1), ++probes) {
    CountSlot& slot = g_counts[i];
    uint64_t key = slot.key.load(std::memory_order_acquire);
    if (key == 0) {
      if (!insert) return nullptr;
      if (slot.key.compare_exchange_strong(key, h, std::memory_order_acq_rel)) {
        memcpy(slot.name, name.data(), stored);
        slot.name[stored] = 0;
        slot.ready.store(true, std::memory_order_release);
        return &slot;
      }
    }
    if (key != h) continue;
    while (!slot.ready.load(std::memory_order_acquire)) _mm_pause();
    if (strncmp(slot.name, name.data(), stored) == 0 && slot.name[stored] == 0) return &slot;
  }
  return nullptr;
}

uint64_t CountOf(std::string_view name) {
  CountSlot* slot = CountSlotOf(name, false);
  return slot ? slot->count.load() : 0;
}

struct Capture {
  int savedFd = -1;
  FILE* tmp = nullptr;
};
Capture g_capture[3];

void StartCapture(int fd) {
  Capture& c = g_capture[fd];
  if (c.tmp) return;
  fflush(fd == 1 ? stdout : stderr);
  c.tmp = tmpfile();
  c.savedFd = dup(fd);
  dup2(fileno(c.tmp), fd);
}

std::string EndCapture(int fd) {
  Capture& c = g_capture[fd];
  if (!c.tmp) return {};
  fflush(fd == 1 ? stdout : stderr);
  dup2(c.savedFd, fd);
  close(c.savedFd);
  std::string out;
  fseek(c.tmp, 0, SEEK_SET);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, c.tmp)) > 0) out.append(buf, n);
  fclose(c.tmp);
  c = Capture{};
  return out;
}

}  // namespace

namespace wincompat::detail {

bool CallFails(const char* api, uint32_t* code) {
  State& s = S();
  const std::string_view name(api);
  if (s.anyHooks.load()) {
    std::unique_lock<std::mutex> g(s.lock);
    auto h = s.hooks.find(name);
    if (h != s.hooks.end()) {
      std::function<void()> hook = h->second;
      g.unlock();
      hook();  // outside the lock: a hook may hold its thread or call the layer
    }
  }
  CountSlot* slot = CountSlotOf(name, true);
  const uint64_t n = slot ? slot->count.fetch_add(1) + 1 : 0;
  // The call log and injected faults are for tests that ask for them; only they take the lock.
  if (s.logOn.load()) {
    std::lock_guard<std::mutex> g(s.lock);
    s.log.emplace_back(api);
  }
  if (s.activeFaults.load() == 0) return false;
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.faults.find(name);
  if (it == s.faults.end() || it->second.spent) return false;
  Fault& f = it->second;
  if (f.nth == 0 || n - f.baseCount == (uint64_t)f.nth) {
    *code = f.code;
    if (f.nth != 0) {
      f.spent = true;
      s.activeFaults.fetch_sub(1);
    }
    return true;
  }
  return false;
}

void CountObject(const char* kind, int64_t delta) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.live[kind] += delta;
}

std::u16string Utf8ToUtf16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
  std::u16string out((size_t)(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), (LPWSTR)out.data(), n);
  return out;
}

std::string Utf16ToUtf8(const char16_t* s, size_t n) {
  if (!s) return {};
  if (n == SIZE_MAX) {
    n = 0;
    while (s[n]) ++n;
  }
  int m = WideCharToMultiByte(CP_UTF8, 0, (LPCWSTR)s, (int)n, nullptr, 0, nullptr, nullptr);
  std::string out((size_t)(m > 0 ? m : 0), '\0');
  if (m > 0) WideCharToMultiByte(CP_UTF8, 0, (LPCWSTR)s, (int)n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace wincompat::detail

namespace wincompat::testing {

void FailCall(const std::string& api, int nth, uint32_t code) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  CountSlotOf(api, true);  // the name's slot exists before the calls it counts
  auto it = s.faults.find(api);
  if (it == s.faults.end() || it->second.spent) s.activeFaults.fetch_add(1);  // else it is replaced
  s.faults[api] = Fault{nth, code, CountOf(api)};
}

void ClearFailures() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.faults.clear();
  s.activeFaults.store(0);
}

void SetCallHook(const std::string& api, std::function<void()> hook) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (hook) {
    s.hooks[api] = std::move(hook);
  } else {
    s.hooks.erase(api);
  }
  s.anyHooks.store(!s.hooks.empty());
}

uint64_t CallCount(const std::string& api) { return CountOf(api); }

void EnableCallLog(bool on) { S().logOn.store(on); }

std::vector<std::string> CallLog() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  return s.log;
}

void ClearCallLog() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.log.clear();
}

int64_t LiveObjects(const std::string& kind) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.live.find(kind);
  return it == s.live.end() ? 0 : it->second;
}

void CaptureStdout() { StartCapture(1); }
std::string TakeStdout() { return EndCapture(1); }
void CaptureStderr() { StartCapture(2); }
std::string TakeStderr() { return EndCapture(2); }

void Reset() {
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.faults.clear();
    s.activeFaults.store(0);
    for (CountSlot& slot : g_counts) slot.count.store(0);
    s.hooks.clear();
    s.anyHooks.store(false);
    s.log.clear();
    s.logOn.store(false);
  }
  ClearCpuid();
  ClearPerformanceCounter();
  ClearSystemClock();
  ClearLocalTimeOffset();
}

}  // namespace wincompat::testing

uint32_t wincompat::testing::RunProcessAndWait(const std::u16string& commandLine) {
  std::u16string line = commandLine;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, (LPWSTR)line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0xFFFFFFFFu;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0xFFFFFFFFu;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}
