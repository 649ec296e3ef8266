// Fault injection, call log, live-object counters and standard-stream capture.
#include "wincompat/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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
};

struct State {
  std::mutex lock;
  // Transparent comparators: a call looks its name up without building a string, so that the
  // emulated calls on real-time paths (audio fills) do not allocate.
  std::map<std::string, uint64_t, std::less<>> counts;
  std::map<std::string, Fault, std::less<>> faults;
  std::map<std::string, std::function<void()>, std::less<>> hooks;
  std::map<std::string, int64_t> live;
  std::vector<std::string> log;
  bool logOn = false;
};

State& S() {
  static State* s = new State;  // outlives the static destructors of its callers
  return *s;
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
  std::unique_lock<std::mutex> g(s.lock);
  if (!s.hooks.empty()) {
    auto h = s.hooks.find(name);
    if (h != s.hooks.end()) {
      std::function<void()> hook = h->second;
      g.unlock();
      hook();  // outside the lock: a hook may hold its thread or call the layer
      g.lock();
    }
  }
  auto counted = s.counts.find(name);
  if (counted == s.counts.end()) counted = s.counts.emplace(std::string(name), 0).first;
  uint64_t n = ++counted->second;
  if (s.logOn) s.log.emplace_back(api);
  auto it = s.faults.find(name);
  if (it == s.faults.end()) return false;
  Fault& f = it->second;
  if (f.nth == 0 || n - f.baseCount == (uint64_t)f.nth) {
    *code = f.code;
    if (f.nth != 0) s.faults.erase(it);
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
  s.faults[api] = Fault{nth, code, s.counts[api]};
}

void ClearFailures() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.faults.clear();
}

void SetCallHook(const std::string& api, std::function<void()> hook) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (hook) {
    s.hooks[api] = std::move(hook);
  } else {
    s.hooks.erase(api);
  }
}

uint64_t CallCount(const std::string& api) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.counts.find(api);
  return it == s.counts.end() ? 0 : it->second;
}

void EnableCallLog(bool on) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.logOn = on;
}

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
    s.hooks.clear();
    s.counts.clear();
    s.log.clear();
    s.logOn = false;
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
