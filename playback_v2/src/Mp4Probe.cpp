/*
 * Walks the nested boxes of an MP4 file, reading headers and a few payload bytes and stepping over
 * the media data. Each of the two probe functions opens its own Mp4Probe, finds moov and goes
 * through its children to a video track. Lookups pass through NextMp4Box to ReadBoxHeader, which
 * checks a header against the range around it and charges it to the probe's one budget. A missing
 * box, a malformed one and a spent budget look alike to the callers, which turn them into 0.
 */
#include "Mp4Probe.h"

#include <cstring>
#include <filesystem>

namespace {

// Packs four characters in the order Be32 reads them, so "trak" becomes 0x7472616B and types
// compare as integers. The fifth array element is the terminating null.
constexpr uint32_t Tag(const char (&t)[5]) {
  return ((uint32_t)(uint8_t)t[0] << 24) | ((uint32_t)(uint8_t)t[1] << 16) | ((uint32_t)(uint8_t)t[2] << 8) |
         (uint32_t)(uint8_t)t[3];
}

uint32_t Be32(const uint8_t* p) { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; }
uint64_t Be64(const uint8_t* p) { return ((uint64_t)Be32(p) << 32) | Be32(p + 4); }
int16_t Be16s(const uint8_t* p) { return (int16_t)(((uint16_t)p[0] << 8) | p[1]); }

// Stream offsets are signed, so a larger value would turn negative in the seek.
const int64_t kMaxOffset = INT64_MAX;

// Charges the budget before reading, so the attempt that ends a walk counts too. On success
// payloadStart <= end <= rangeEnd holds, which later subtractions rely on.
bool ReadBoxHeader(Mp4Probe& probe, uint64_t position, uint64_t rangeEnd, Mp4Box* box) {
  if (!probe.CountBox()) return false;
  if (position > rangeEnd || rangeEnd - position < 8) return false;
  uint8_t header[8];
  if (!probe.ReadAt(position, header, 8)) return false;
  uint64_t size = Be32(header);
  uint64_t headerLength = 8;
  // Size 1 means the real size follows the type as 64 bits, giving a 16-byte header; size 0 means
  // the box runs to the end of its range.
  if (size == 1) {
    if (rangeEnd - position < 16) return false;
    uint8_t large[8];
    if (!probe.ReadAt(position + 8, large, 8)) return false;
    size = Be64(large);
    headerLength = 16;
  } else if (size == 0) {
    size = rangeEnd - position;
  }
  // A size below the header length, such as 4, would let a walk stall or step back. Comparing with
  // the bytes left, not with a sum, keeps position + size from wrapping.
  if (size < headerLength || size > rangeEnd - position) return false;
  box->payloadStart = position + headerLength;
  box->end = position + size;
  box->type = Be32(header + 4);
  return true;
}

// Reads the first `length` bytes of a box's payload; a payload shorter than that is malformed.
bool ReadPayload(Mp4Probe& probe, const Mp4Box& box, uint8_t* buffer, uint64_t length) {
  return box.end - box.payloadStart >= length && probe.ReadAt(box.payloadStart, buffer, length);
}

bool FindChild(Mp4Probe& probe, const Mp4Box& parent, uint32_t type, Mp4Box* box) {
  return FindMp4Box(probe, parent.payloadStart, parent.end, type, box);
}

// A track whose mdia/hdlr names the video handler.
bool IsVideoTrack(Mp4Probe& probe, const Mp4Box& trak, Mp4Box* mdia) {
  Mp4Box hdlr;
  uint8_t handler[12];
  // The handler type sits at byte 8, after version, flags and a 4-byte field. *mdia may be filled
  // even when the answer is false, so use it only after true.
  return FindChild(probe, trak, Tag("mdia"), mdia) && FindChild(probe, *mdia, Tag("hdlr"), &hdlr) &&
         ReadPayload(probe, hdlr, handler, sizeof(handler)) && memcmp(handler + 8, "vide", 4) == 0;
}

// The media timescale of mdhd (version 0 or 1), or 0.
uint32_t MediaTimescale(Mp4Probe& probe, const Mp4Box& mdia) {
  Mp4Box mdhd;
  uint8_t b[24];
  if (!FindChild(probe, mdia, Tag("mdhd"), &mdhd) || !ReadPayload(probe, mdhd, b, 1)) return 0;
  // Version 0 has two 4-byte times before the timescale, putting it at byte 12; version 1 has
  // 8-byte times, putting it at byte 20.
  if (b[0] == 0) return ReadPayload(probe, mdhd, b, 16) ? Be32(b + 12) : 0;
  if (b[0] == 1) return ReadPayload(probe, mdhd, b, 24) ? Be32(b + 20) : 0;
  return 0;
}

// Gives an offset only for a single edit at normal speed whose media time equals the first
// sample's composition offset. Other edit lists yield 0.
int64_t TrackEditOffset(Mp4Probe& probe, const Mp4Box& trak, const Mp4Box& mdia) {
  const uint32_t timescale = MediaTimescale(probe, mdia);
  if (timescale == 0) return 0;

  Mp4Box edts, elst;
  uint8_t e[28];
  if (!FindChild(probe, trak, Tag("edts"), &edts) || !FindChild(probe, edts, Tag("elst"), &elst) ||
      !ReadPayload(probe, elst, e, 1)) {
    return 0;
  }
  int64_t mediaTime;
  const uint8_t* rate;
  if (e[0] == 0) {
    if (!ReadPayload(probe, elst, e, 20)) return 0;
    // The signed cast keeps the -1 of an empty edit negative, so the check below rejects it
    // instead of seeing 4294967295.
    mediaTime = (int32_t)Be32(e + 12);
    rate = e + 16;
  } else if (e[0] == 1) {
    if (!ReadPayload(probe, elst, e, 28)) return 0;
    mediaTime = (int64_t)Be64(e + 16);
    rate = e + 24;
  } else {
    return 0;
  }
  if (Be32(e + 4) != 1 || mediaTime <= 0 || Be16s(rate) != 1 || Be16s(rate + 2) != 0) return 0;

  Mp4Box minf, stbl, ctts;
  uint8_t c[16];
  if (!FindChild(probe, mdia, Tag("minf"), &minf) || !FindChild(probe, minf, Tag("stbl"), &stbl) ||
      !FindChild(probe, stbl, Tag("ctts"), &ctts) || !ReadPayload(probe, ctts, c, 16)) {
    return 0;
  }
  if (c[0] > 1 || Be32(c + 4) == 0 || Be32(c + 8) == 0) return 0;
  // Version 0 of ctts stores unsigned offsets, version 1 signed ones.
  const int64_t firstOffset = c[0] == 0 ? (int64_t)Be32(c + 12) : (int64_t)(int32_t)Be32(c + 12);
  if (firstOffset != mediaTime) return 0;
  // Keeps the product below inside 64 bits.
  if (mediaTime > 922337203685LL) return 0;
  // Multiplies before dividing to keep precision: 3003 ticks at 90000 per second give 333666
  // units, the fraction dropped.
  return mediaTime * 10000000 / timescale;
}

}  // namespace

Mp4Probe::Mp4Probe(const std::basic_string<WCHAR>& path) {
  stream_.open(std::filesystem::path(path), std::ios::binary | std::ios::in);
  if (!stream_.is_open()) return;
  stream_.seekg(0, std::ios::end);
  std::streamoff end = stream_.tellg();
  if (end > 0) fileSize_ = (uint64_t)end;
}

bool Mp4Probe::ReadAt(uint64_t offset, void* buffer, uint64_t length) {
  if (!stream_.is_open()) return false;
  // A short read leaves the fail bit set, which would make the next seek fail as well.
  stream_.clear();
  if (offset > fileSize_ || length > fileSize_ - offset || offset > (uint64_t)kMaxOffset) return false;
  stream_.seekg((std::streamoff)offset, std::ios::beg);
  if (!stream_) return false;
  stream_.read(static_cast<char*>(buffer), (std::streamsize)length);
  return stream_.gcount() == (std::streamsize)length;
}

bool FindMp4Box(Mp4Probe& probe, uint64_t rangeStart, uint64_t rangeEnd, uint32_t type, Mp4Box* box) {
  uint64_t position = rangeStart;
  Mp4Box candidate;
  while (NextMp4Box(probe, &position, rangeEnd, &candidate)) {
    if (candidate.type == type) {
      *box = candidate;
      return true;
    }
  }
  return false;
}

// Leaves *position alone on failure; ProbeVideoTrackDuration needs that to tell a finished walk
// from a broken one.
bool NextMp4Box(Mp4Probe& probe, uint64_t* position, uint64_t rangeEnd, Mp4Box* box) {
  if (!ReadBoxHeader(probe, *position, rangeEnd, box)) return false;
  *position = box->end;
  return true;
}

int64_t ProbeEditListOffset(const std::basic_string<WCHAR>& path) {
  Mp4Probe probe(path);
  Mp4Box moov;
  if (!probe.IsOpen() || !FindMp4Box(probe, 0, probe.FileSize(), Tag("moov"), &moov)) return 0;
  uint64_t position = moov.payloadStart;
  Mp4Box child, mdia;
  while (NextMp4Box(probe, &position, moov.end, &child)) {
    if (child.type != Tag("trak") || !IsVideoTrack(probe, child, &mdia)) continue;
    // The first video track decides, even when its answer is 0.
    return TrackEditOffset(probe, child, mdia);
  }
  return 0;
}

double ProbeVideoTrackDuration(const std::basic_string<WCHAR>& path) {
  Mp4Probe probe(path);
  Mp4Box moov, mvex, mvhd;
  if (!probe.IsOpen() || !FindMp4Box(probe, 0, probe.FileSize(), Tag("moov"), &moov)) return 0;
  if (FindChild(probe, moov, Tag("mvex"), &mvex)) return 0;  // fragmented
  uint8_t m[24];
  if (!FindChild(probe, moov, Tag("mvhd"), &mvhd) || !ReadPayload(probe, mvhd, m, 1)) return 0;
  // The duration in tkhd counts in the movie timescale of mvhd, not in the track's own mdhd
  // timescale.
  uint32_t timescale;
  if (m[0] == 0) {
    timescale = ReadPayload(probe, mvhd, m, 16) ? Be32(m + 12) : 0;
  } else if (m[0] == 1) {
    timescale = ReadPayload(probe, mvhd, m, 24) ? Be32(m + 20) : 0;
  } else {
    return 0;
  }
  if (timescale == 0) return 0;

  double duration = 0;
  bool found = false;
  uint64_t position = moov.payloadStart;
  Mp4Box child, mdia, tkhd;
  while (NextMp4Box(probe, &position, moov.end, &child)) {
    if (child.type != Tag("trak") || !IsVideoTrack(probe, child, &mdia)) continue;
    if (found || !FindChild(probe, child, Tag("tkhd"), &tkhd)) return 0;
    uint8_t t[36];
    if (!ReadPayload(probe, tkhd, t, 1)) return 0;
    uint64_t value;
    if (t[0] == 0) {
      if (!ReadPayload(probe, tkhd, t, 24)) return 0;
      value = Be32(t + 20);
      // All ones marks an unknown duration, here and in the 64-bit form.
      if (value == 0xFFFFFFFFull) return 0;
    } else if (t[0] == 1) {
      if (!ReadPayload(probe, tkhd, t, 36)) return 0;
      value = Be64(t + 28);
      if (value == UINT64_MAX) return 0;
    } else {
      return 0;
    }
    if (value == 0) return 0;
    duration = (double)value / (double)timescale;
    // The walk goes on after a hit, so that a second video track is noticed and answered with 0.
    found = true;
  }
  // A walk that stopped short of the end of moov read a malformed box.
  return position == moov.end ? duration : 0;
}
