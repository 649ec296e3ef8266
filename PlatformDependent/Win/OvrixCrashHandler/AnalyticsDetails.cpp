/*
 * Gathers the crashed thread's frames and modules during a stack walk and turns the whole record
 * into JSON and back. SetCrashedThread has to run before the walk, since it adds the thread
 * entries that OnCallstackEntry appends frames to. OnThreadBegin switches recording on for the
 * crashed thread and OnThreadEnd switches it off, so frames of other threads are dropped.
 */
#include "AnalyticsDetails.h"

#include <algorithm>

namespace {
// Without a provider the hashed copy still takes the hashed (then empty) names.
const AlgorithmProviderHolder kNoProvider;
// The plain copies are built with a null provider, so null must not reach the builders for the
// hashed copy, or real names would end up in it.
const AlgorithmProviderHolder* Hashing(const AlgorithmProviderHolder* provider) {
  return provider ? provider : &kNoProvider;
}
}  // namespace

void ReverseStackFrames(EngineArray<BaseStackFrameData>& frames) {
  // Also keeps size() - 1 from wrapping round on an empty array.
  if (frames.size() < 2) return;
  for (size_t i = 0, j = frames.size() - 1; i < j; ++i, --j) std::swap(frames[i], frames[j]);
}

ThreadInfoData::ThreadInfoData() : stacktrace(kMemReportArray) {}

EngineString ModuleKeyOfFrame(const CallstackFrame& frame) {
  if (frame.debugId[0]) return EngineString(frame.debugId);
  if (frame.imagePath[0]) return EngineString(frame.imagePath);
  if (frame.moduleName[0]) return EngineString(frame.moduleName);
  return EngineString();
}

KVTCrashDetails::KVTCrashDetails()
    : version("3.4.0"),
      hash_version("1.0"),
      threads_hashed(kMemReportArray),
      threads_plain(kMemReportArray),
      modules_hashed(kMemReportArray),
      modules_plain(kMemReportArray),
      errors(kMemReportArray),
      stage_timings(kMemReportArray) {}

KVTCrashDetails::~KVTCrashDetails() { ReleaseAlgorithmProvider(provider); }

void KVTCrashDetails::OpenAlgorithmProvider() {
  if (!provider) provider = ::OpenAlgorithmProvider();
}

void KVTCrashDetails::SetRunInfo(uint64_t timestampMs, const EngineString& ciJobId) {
  timestamp = timestampMs;
  ci.job_id = ciJobId;
}

void KVTCrashDetails::SetCrashedThread(uint32_t threadId, uint32_t exceptionCode, uint64_t exceptionAddress) {
  ThreadInfoData t;
  t.thread_id = threadId;
  t.exception_code = exceptionCode;
  t.exception_address = exceptionAddress;
  threads_hashed.push_back(t);
  threads_plain.push_back(t);
  recording = false;
}

void KVTCrashDetails::AddError(const EngineString& text) {
  if (errors.size() < kMaxErrors) {
    errors.push_back(text);
    return;
  }
  // When full, all entries move down by one and the oldest drops out: e1 to e5 followed by e6
  // leaves e2 to e6.
  for (size_t i = 1; i < errors.size(); ++i) errors[i - 1] = errors[i];
  errors[errors.size() - 1] = text;
}

void KVTCrashDetails::OnThreadBegin(uint32_t, const EngineString&, bool crashed) {
  if (crashed) recording = true;
}

void KVTCrashDetails::OnThreadEnd() { recording = false; }

void KVTCrashDetails::OnCallstackEntry(int, const CallstackFrame& frame) {
  if (!recording) return;
  const EngineString key = ModuleKeyOfFrame(frame);
  if (key.empty()) {
    LogPrintf("WARNING: KVTCrashDetails::OnCallstackEntry: No valid key for entry: %p\n", (void*)(uintptr_t)frame.imageBase);
    return;
  }
  // The index is the module's position in both module arrays, which grow together, so one number
  // fits the hashed and the plain copy. Frames from modules A, B, A get 0, 1, 0, and A is stored
  // once.
  uint64_t index;
  if (auto* found = module_index.find(key)) {
    index = found->value;
  } else {
    index = modules_hashed.size();
    modules_hashed.push_back(BuildModuleData(frame, Hashing(provider), index));
    modules_plain.push_back(BuildModuleData(frame, nullptr, index));
    module_index[key] = index;
  }
  // The frames belong to the crashed thread, added first.
  if (threads_hashed.empty() || threads_plain.empty()) return;
  threads_hashed[0].stacktrace.push_back(BuildFrameData(frame, (uint32_t)index, Hashing(provider)));
  threads_plain[0].stacktrace.push_back(BuildFrameData(frame, (uint32_t)index, nullptr));
}

EngineString KVTCrashDetails::ToJSON() {
  JSONWrite write;
  Transfer(write);
  EngineString text;
  write.ToString(text);
  return text;
}

bool KVTCrashDetails::FromJSON(const char* text) {
  JSONTransferReader reader(text);
  if (reader.GetParseError() != 0) return false;
  Transfer(reader);
  return true;
}
