// Reads two facts about an MP4 file straight from its boxes: the video track's start offset (an
// edit list that skips the first composition offset) and the video track's own duration. Every
// probe is bounded (10000 box headers at most) and answers 0 for anything it cannot read.
#pragma once
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>

// A box found by a lookup: where its payload starts, where it ends, and its type (the four type
// characters as a big-endian number, such as 0x6D6F6F76 for "moov").
struct Mp4Box {
  uint64_t payloadStart = 0;
  uint64_t end = 0;
  uint32_t type = 0;
};

// A bounded reader over one file, for one probe call.
class Mp4Probe {
 public:
  static constexpr uint64_t kBoxBudget = 10000;

  explicit Mp4Probe(const std::basic_string<WCHAR>& path);
  bool IsOpen() const { return stream_.is_open(); }
  uint64_t FileSize() const { return fileSize_; }

  // Reads exactly `length` bytes at `offset`, only inside the file.
  bool ReadAt(uint64_t offset, void* buffer, uint64_t length);
  // Counts one box header against the budget; false once the budget is spent.
  bool CountBox() { return ++boxCount_ <= kBoxBudget; }

 private:
  std::ifstream stream_;
  uint64_t boxCount_ = 0;
  uint64_t fileSize_ = 0;
};

// The first direct child of [rangeStart, rangeEnd) with the given type.
bool FindMp4Box(Mp4Probe& probe, uint64_t rangeStart, uint64_t rangeEnd, uint32_t type, Mp4Box* box);
// The box at *position; on success *position moves to its end.
bool NextMp4Box(Mp4Probe& probe, uint64_t* position, uint64_t rangeEnd, Mp4Box* box);

// The first video track's edit-list start offset in 100-ns units, or 0.
int64_t ProbeEditListOffset(const std::basic_string<WCHAR>& path);
// The video track's duration in seconds (one video track, not fragmented), or 0.
double ProbeVideoTrackDuration(const std::basic_string<WCHAR>& path);
