// The analytics record of one crash: what the handler learned about the crash and its own
// progress, written whole into the analytics crash file after every stage. In editor runs it also
// listens to the walk of the crashed thread and keeps its frames and modules twice: plain, and
// with names anonymised.
#pragma once
#include <cstdint>

#include "AnalyticsRecords.h"
#include "Callstack.h"
#include "DeviceInfo.h"
#include "NameAnonymisation.h"

class KVTCrashDetails : public CallstackListener {
 public:
  KVTCrashDetails();
  ~KVTCrashDetails() override;
  KVTCrashDetails(const KVTCrashDetails&) = delete;
  KVTCrashDetails& operator=(const KVTCrashDetails&) = delete;
  static constexpr size_t kMaxErrors = 5;

  // Opens the anonymisation provider (once; a failure leaves the hashed names empty).
  void OpenAlgorithmProvider();
  void SetRunInfo(uint64_t timestampMs, const EngineString& ciJobId);
  void SetCrashedThread(uint32_t threadId, uint32_t exceptionCode, uint64_t exceptionAddress);
  // Keeps the 5 newest.
  void AddError(const EngineString& text);

  void OnError(const char*, const char*, uint64_t) override {}
  void OnOutput(const char*) override {}
  void OnCallstackEntry(int kind, const CallstackFrame& frame) override;
  void OnThreadBegin(uint32_t number, const EngineString& name, bool crashed) override;
  void OnThreadEnd() override;

  // The JSON form; the written copy of threads and modules is the hashed one when is_hashed.
  template <class T>
  void Transfer(T& t);
  // Compact JSON text of the whole record.
  EngineString ToJSON();
  // Reads a record's JSON text into this one; false (and nothing read) when it does not parse.
  bool FromJSON(const char* text);

  bool is_hashed = true;
  EngineString version;
  EngineString crash_hash;
  EngineString crash_guid;
  EngineString hash_version;
  uint64_t timestamp = 0;
  EngineArray<ThreadInfoData> threads_hashed;
  EngineArray<ThreadInfoData> threads_plain;
  EngineArray<ModuleData> modules_hashed;
  EngineArray<ModuleData> modules_plain;
  DeviceInfo device_info;
  EngineString debug_hint;
  int32_t mono_load_status = -1;
  EngineString scripting_backend;
  uint64_t process_committed_memory_mb = 0;
  CIInfoData ci;
  EngineArray<EngineString> errors;
  EngineArray<StageTimingData> stage_timings;
  uint32_t total_processing_time_ms = 0;
  int32_t total_thread_count = 0;
  bool recording = false;
  AlgorithmProviderHolder* provider = nullptr;
  open_hash_map<EngineString, uint64_t> module_index;
};

// The debug id; when empty the image path; when empty the module name.
EngineString ModuleKeyOfFrame(const CallstackFrame& frame);

template <class T>
void KVTCrashDetails::Transfer(T& t) {
  constexpr bool writing = std::is_same_v<T, JSONWrite>;
  t.Transfer(is_hashed, "is_hashed");
  t.Transfer(timestamp, "timestamp");
  t.Transfer(version, "version");
  if (!writing || is_hashed) t.Transfer(hash_version, "hash_version");
  t.Transfer(crash_hash, "crash_hash");
  t.Transfer(crash_guid, "crash_guid");
  t.Transfer(debug_hint, "debug_hint");
  t.Transfer(mono_load_status, "mono_load_status");
  t.Transfer(scripting_backend, "scripting_backend");
  t.Transfer(process_committed_memory_mb, "process_committed_memory_mb");
  t.Transfer(is_hashed ? threads_hashed : threads_plain, "threads");
  t.Transfer(is_hashed ? modules_hashed : modules_plain, "modules");
  t.Transfer(device_info, "device_info");
  if (!writing || !ci.job_id.empty()) t.Transfer(ci, "ci");
  t.Transfer(errors, "errors");
  t.Transfer(stage_timings, "stage_timings");
  t.Transfer(total_processing_time_ms, "total_processing_time_ms");
  t.Transfer(total_thread_count, "total_thread_count");
}
