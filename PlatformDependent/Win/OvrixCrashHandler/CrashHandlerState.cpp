/*
 * Keeps the newest log messages in a ring of reusable slots, and looks up one metadata value.
 * Recording overwrites the slot at the write position; a flag set at the first wrap tells readers
 * that the slots from there on hold older messages. Resizing rebuilds the ring from the same
 * oldest-first copy that snapshots return.
 */
#include "CrashHandlerState.h"

namespace {
constexpr uint32_t kMaxLogSlots = 50;
constexpr size_t kMaxLogMessageBytes = 1024;
constexpr MemoryLabel kLogRingLabel = kMemReportMap;
constexpr MemoryLabel kLogSnapshotLabel = kMemReportArray;
}  // namespace

LogMessageRing::LogMessageRing() : slots_(kLogRingLabel) {
  slots_.reserve(10);
  slots_.resize(10);
}

void LogMessageRing::Record(const char* message, size_t length, uint64_t timestamp, int32_t framecount,
                            int16_t type) {
  MutexLock lock(mutex_);
  // With no slots, the indexing below would be out of bounds.
  if (slots_.size() == 0) return;
  if (length > kMaxLogMessageBytes) length = kMaxLogMessageBytes;
  LogMessage& slot = slots_[writePosition_];
  slot.message.assign(message, length);
  slot.timestamp = timestamp;
  slot.framecount = framecount;
  slot.type = type;
  if (++writePosition_ == slots_.size()) {
    writePosition_ = 0;
    full_ = 1;
  }
}

// The caller must hold mutex_. With 10 full slots and the write position at 3, the order is 3 to
// 9, then 0 to 2.
EngineArray<LogMessage> LogMessageRing::SnapshotLocked() {
  EngineArray<LogMessage> out(kLogSnapshotLabel);
  if (full_) {
    for (size_t i = writePosition_; i < slots_.size(); ++i) out.push_back(slots_[i]);
  }
  for (size_t i = 0; i < writePosition_; ++i) out.push_back(slots_[i]);
  return out;
}

EngineArray<LogMessage> LogMessageRing::Snapshot() {
  MutexLock lock(mutex_);
  return SnapshotLocked();
}

uint32_t LogMessageRing::SlotCount() {
  MutexLock lock(mutex_);
  return (uint32_t)slots_.size();
}

void LogMessageRing::Resize(uint32_t newSize) {
  MutexLock lock(mutex_);
  if (newSize == slots_.size()) return;
  EngineArray<LogMessage> kept = SnapshotLocked();
  uint32_t count = newSize > kMaxLogSlots ? kMaxLogSlots : newSize;
  size_t keep = kept.size() < count ? kept.size() : count;
  // Shrinking drops the oldest: 10 messages going into 4 slots start at index 6.
  size_t first = kept.size() - keep;
  slots_.resize(count);
  for (size_t i = 0; i < keep; ++i) slots_[i] = kept[first + i];
  for (size_t i = keep; i < count; ++i) slots_[i] = LogMessage();
  // No free slot remains, so the next write must replace the oldest message, now at index 0.
  if (keep == count) {
    full_ = 1;
    writePosition_ = 0;
  } else {
    full_ = 0;
    writePosition_ = (uint32_t)keep;
  }
}

CrashHandlerState::CrashHandlerState() = default;

std::optional<std::string> CrashHandlerState::GetReportJson() const {
  auto it = metadata.find("ReportJson");
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}
