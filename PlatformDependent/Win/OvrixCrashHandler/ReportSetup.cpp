/*
 * Prepares a crash report and fills it with the threads and frames of a stack walk.
 * BuildCrashReport reads the JSON template first and then overwrites several fields from the
 * handler's state, so the state wins over the template. During the walk, CrashReportFrameRecorder
 * collects one thread at a time between its begin and end calls and appends it to the report,
 * while ListenerFanOut lets other listeners follow the same walk.
 */
#include "ReportSetup.h"

#include <cstring>

#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Runtime/Utilities/PathNameUtility.h"
#include "Runtime/VirtualFileSystem/LocalFileSystem.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

namespace {
constexpr uint64_t kMillisecondsFrom1601To1970 = 11644473600000ull;
}

std::unique_ptr<CrashReportEvent> BuildCrashReport(CrashHandlerState& state) {
  std::optional<std::string> json = state.GetReportJson();
  if (!json) return nullptr;
  auto report = std::make_unique<CrashReportEvent>();
  // Kept aside before the transfer, which may replace it with an id unfit for a file name.
  const EngineString generated = report->client_report_id;
  JSONTransferReader reader(json->c_str());
  report->Transfer(reader);
  // The id becomes part of file names (the bug reporter's JSON report, its command line).
  if (!IsSafeReportId(report->client_report_id)) report->client_report_id = generated;
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
  // FILETIME counts 100 ns ticks from 1601, so 10000 ticks make a millisecond; 116444736000000000
  // ticks become 0, the start of 1970.
  report->client_ts = ticks / 10000 - kMillisecondsFrom1601To1970;
  report->is_editor = state.isEditor;
  report->log_messages = state.logMessages.Snapshot();
  // Entries from the template are dropped, so the report carries just the state's pairs.
  report->user_metadata.clear();
  for (const auto& pair : state.userMetadata) {
    UserMetadata entry;
    entry.key = pair.first;
    entry.value = pair.second;
    report->user_metadata.push_back(entry);
  }
  return report;
}

// The listeners are plain pointers that are neither owned nor checked for null, so each must
// outlive the walk.
void ListenerFanOut::OnError(const char* operation, const char* message, uint64_t address) {
  for (CallstackListener* l : listeners_) l->OnError(operation, message, address);
}
void ListenerFanOut::OnOutput(const char* text) {
  for (CallstackListener* l : listeners_) l->OnOutput(text);
}
void ListenerFanOut::OnCallstackEntry(int kind, const CallstackFrame& frame) {
  for (CallstackListener* l : listeners_) l->OnCallstackEntry(kind, frame);
}
void ListenerFanOut::OnThreadBegin(uint32_t number, const EngineString& name, bool crashed) {
  for (CallstackListener* l : listeners_) l->OnThreadBegin(number, name, crashed);
}
void ListenerFanOut::OnThreadEnd() {
  for (CallstackListener* l : listeners_) l->OnThreadEnd();
}

CrashReportFrameRecorder::CrashReportFrameRecorder(CrashReportEvent* report) : report_(report) {
  if (!report_) return;
  report_->has_native_crash = true;
  if (report_->is_editor) {
    EngineString folder = GetVirtualFileSystem().GetLocalHandler()->ExecutableFolder();
    core::string_span root = GrandparentPath(folder);
    installRoot_.assign(root.data, root.length);
    // The scope test compares text literally, so separators have to be backslashes to match
    // Windows image paths.
    for (size_t i = 0; i < installRoot_.size(); ++i)
      if (installRoot_.data()[i] == '/') installRoot_.data()[i] = '\\';
  }
}

void CrashReportFrameRecorder::OnThreadBegin(uint32_t number, const EngineString& name, bool crashed) {
  // A begin while another thread is still open is ignored, and later frames go on to the open one.
  if (!report_ || open_) return;
  open_ = std::make_unique<Thread>();
  open_->number = number;
  open_->name = name;
  open_->crashed = crashed;
}

void CrashReportFrameRecorder::OnCallstackEntry(int kind, const CallstackFrame& frame) {
  if (!open_) return;
  // An end marker at address 0 is no frame at all (the walk found none): recording it would give
  // every failed walk of a crashed thread the same hashed frame.
  if (kind == kCallstackLastEntry && frame.address == 0) return;
  // Outside the editor the root is empty and every frame is in scope. A frame out of scope is
  // still recorded, but left out of the hash.
  const bool inScope = installRoot_.empty() || strstr(frame.loadedImageName, installRoot_.c_str()) != nullptr;
  StackFrame f;
  if (frame.managed) {
    f.managed = true;
    f.managed_frame_desc = frame.name;
  } else {
    f.image_uuid = frame.debugId;
    f.image_name = frame.moduleName;
    f.image_base_address = frame.imageBase;
    f.pdb_name = frame.pdbPath;
    f.absolute_pc = frame.address;
    // An address of 0x7FF612341234 in an image based at 0x7FF612340000 gives 0x1234, which does
    // not depend on where the image was loaded.
    f.relative_pc = frame.address - frame.imageBase;
  }
  f.includeInHash = inScope;
  open_->AddFrame(f);
}

void CrashReportFrameRecorder::OnThreadEnd() {
  if (!report_ || !open_) return;
  // Threads past the limit are dropped, but the open one is reset either way so that the next
  // begin is accepted.
  if (report_->native_crash.threads.size() < kMaxThreads) report_->native_crash.threads.push_back(*open_);
  open_.reset();
}
