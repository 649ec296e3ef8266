// The crash report made from the player's template, and the listeners that turn a walk into it.
#pragma once
#include <memory>
#include <vector>

#include "Callstack.h"
#include "CrashHandlerState.h"
#include "CrashReportEvent.h"

// The report read from the "ReportJson" template and completed from the state; none without a
// template. A template's client_report_id that is not a safe file-name part is not taken.
std::unique_ptr<CrashReportEvent> BuildCrashReport(CrashHandlerState& state);

// Hands every call to each listener in order.
class ListenerFanOut : public CallstackListener {
 public:
  void Add(CallstackListener* listener) { listeners_.push_back(listener); }
  void OnError(const char* operation, const char* message, uint64_t address) override;
  void OnOutput(const char* text) override;
  void OnCallstackEntry(int kind, const CallstackFrame& frame) override;
  void OnThreadBegin(uint32_t number, const EngineString& name, bool crashed) override;
  void OnThreadEnd() override;

 private:
  std::vector<CallstackListener*> listeners_;
};

// Records the walked threads and frames into the report's native crash.
class CrashReportFrameRecorder : public CallstackListener {
 public:
  explicit CrashReportFrameRecorder(CrashReportEvent* report);
  void OnError(const char*, const char*, uint64_t) override {}
  void OnOutput(const char*) override {}
  void OnCallstackEntry(int kind, const CallstackFrame& frame) override;
  void OnThreadBegin(uint32_t number, const EngineString& name, bool crashed) override;
  void OnThreadEnd() override;

 private:
  static constexpr size_t kMaxThreads = 1024;
  CrashReportEvent* report_;
  std::unique_ptr<Thread> open_;
  EngineString installRoot_;
};
