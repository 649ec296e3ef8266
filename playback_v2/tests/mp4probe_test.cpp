// MP4 box walker and probes over box files built here, and over an ffmpeg-made B-frame file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Mp4Probe.h"

namespace fs = std::filesystem;

namespace {

// MP4 numbers are big-endian, so the high byte goes first; U32 and U64 are built from this and
// keep the order.
std::string U16(uint32_t v) { return {(char)(v >> 8), (char)v}; }
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }
std::string U64(uint64_t v) { return U32((uint32_t)(v >> 32)) + U32((uint32_t)v); }
// Start of a full box: one version byte and three flag bytes, here zero.
std::string Full(int version) { return std::string(1, (char)version) + std::string(3, '\0'); }
// The size field counts its own eight-byte header, so a box with the payload "abcd" says 12.
std::string Box(const char* type, const std::string& payload) { return U32((uint32_t)(8 + payload.size())) + type + payload; }
std::string LargeBox(const char* type, const std::string& payload) {
  // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
  // header 16 bytes long.
  return U32(1) + type + U64(16 + payload.size()) + payload;
}

struct EditEntry {
  // In media timescale units; -1 marks an empty edit, which shows nothing for its duration.
  int64_t mediaTime;
  int16_t rateInteger;
  int16_t rateFraction;
};

// One file: moov with an mvhd and tracks; every field a case may change.
struct FileLayout {
  // The defaults describe a file that both probes accept. The edit skips 1024 / 12800 = 0.08 s,
  // and the track lasts 2000 / 1000 = 2 s. Each case then changes one or two fields from here.
  uint32_t movieTimescale = 1000;
  int movieVersion = 0;
  int trackHeaderVersion = 0;
  uint64_t trackDuration = 2000;
  int editVersion = 0;
  std::vector<EditEntry> edits = {{1024, 1, 0}};
  uint32_t mediaTimescale = 12800;
  int compositionVersion = 0;
  uint32_t firstCompositionCount = 1;
  // Equal to the media time of the default edit. The edit probe gives an offset only when the two
  // agree, so a change to one without the other yields 0.
  uint32_t firstCompositionOffset = 1024;
  bool audioTrackFirst = false;
  int videoTracks = 1;
  bool fragmented = false;
  int freeBoxesBefore = 0;
  // ToEnd writes the size as 0, meaning that the box runs to the end of the file; that is valid
  // only because Build puts moov last.
  enum { Plain, Large, ToEnd } moovSize = Plain;
  std::string moovTrailer;  // bytes after the last child of moov
  size_t truncateTo = 0;    // 0 keeps the whole file
};

std::string Track(const FileLayout& s, const char* handler) {
  // Only version 1 gets the 64-bit layout. Any other number is written with the 32-bit fields, so
  // a version 2 header differs from a good one in its version byte alone.
  std::string tkhd = s.trackHeaderVersion == 1
                         ? Full(1) + U64(0) + U64(0) + U32(1) + U32(0) + U64(s.trackDuration) + std::string(52, '\0')
                         : Full(s.trackHeaderVersion) + U32(0) + U32(0) + U32(1) + U32(0) + U32((uint32_t)s.trackDuration) +
                               std::string(60, '\0');
  std::string elst = Full(s.editVersion) + U32((uint32_t)s.edits.size());
  for (const EditEntry& e : s.edits) {
    if (s.editVersion == 1) {
      elst += U64(2000) + U64((uint64_t)e.mediaTime);
    } else {
      // The cast through int32_t keeps the sign pattern, so -1 is written as 0xFFFFFFFF.
      elst += U32(2000) + U32((uint32_t)(int32_t)e.mediaTime);
    }
    elst += U16((uint16_t)e.rateInteger) + U16((uint16_t)e.rateFraction);
  }
  std::string mdhd = Full(0) + U32(0) + U32(0) + U32(s.mediaTimescale) + U32(25600) + U32(0);
  std::string hdlr = Full(0) + U32(0) + handler + std::string(12, '\0') + "Handler" + '\0';
  // Two runs of composition offsets: the first is adjustable, the second is always five samples at
  // 512.
  std::string ctts = Full(s.compositionVersion) + U32(2) + U32(s.firstCompositionCount) + U32(s.firstCompositionOffset) +
                     U32(5) + U32(512);
  std::string stbl = Box("stsd", Full(0) + U32(0)) + Box("ctts", ctts);
  std::string mdia = Box("mdhd", mdhd) + Box("hdlr", hdlr) + Box("minf", Box("vmhd", Full(0) + std::string(8, '\0')) + Box("stbl", stbl));
  return Box("trak", Box("tkhd", tkhd) + Box("edts", Box("elst", elst)) + Box("mdia", mdia));
}

std::string Build(const FileLayout& s) {
  std::string file = Box("ftyp", std::string("isom") + U32(512) + "isomavc1");
  for (int i = 0; i < s.freeBoxesBefore; ++i) file += Box("free", "");
  std::string mvhd = s.movieVersion == 1 ? Full(1) + U64(0) + U64(0) + U32(s.movieTimescale) + U64(2000) + std::string(80, '\0')
                                         : Full(s.movieVersion) + U32(0) + U32(0) + U32(s.movieTimescale) + U32(2000) +
                                               std::string(80, '\0');
  std::string moov = Box("mvhd", mvhd);
  if (s.fragmented) moov += Box("mvex", Box("trex", Full(0) + std::string(20, '\0')));
  if (s.audioTrackFirst) moov += Track(s, "soun");
  for (int i = 0; i < s.videoTracks; ++i) moov += Track(s, "vide");
  moov += Box("udta", "");
  // Added inside the payload, so moov's own size covers these bytes and the damage is found only
  // by a walk that gets past the last proper child.
  moov += s.moovTrailer;
  // Media data comes before moov, so the walker has to step over it, and cutting the end of the
  // file always hits moov.
  file += Box("mdat", std::string(64, '\x55'));
  switch (s.moovSize) {
    case FileLayout::Plain: file += Box("moov", moov); break;
    case FileLayout::Large: file += LargeBox("moov", moov); break;
    case FileLayout::ToEnd: file += U32(0) + "moov" + moov; break;
  }
  // The size fields are not corrected, so a shortened file has a moov that claims more bytes than
  // exist.
  if (s.truncateTo) file.resize(s.truncateTo);
  return file;
}

std::basic_string<WCHAR> Wide(const fs::path& p) {
  std::string s = p.string();
  return std::basic_string<WCHAR>(s.begin(), s.end());
}

class Mp4ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, emptied first so that files from an earlier run cannot be
    // read by mistake.
    dir_ = fs::path(TEMBRIX_BINARY_DIR) / "mp4probe_out" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::basic_string<WCHAR> Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // a probe opens the path.
    std::ofstream(p, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    return Wide(p);
  }
  fs::path dir_;
};

TEST_F(Mp4ProbeTest, EditOffsetAndVideoDurationOverBuiltFiles) {
  struct Case {
    const char* name;
    std::function<void(FileLayout&)> change;
    // In units of 100 ns: 1024 / 12800 s is 0.08 s, or 800000. Zero means that no offset applies
    // or that the boxes could not be used.
    int64_t offset;
    // In seconds, track duration over movie timescale: 5000 / 1000 is 5.0 and 2000 / 500 is 4.0.
    // Zero stands for unknown, as with a fragmented file, a second video track or a duration of
    // all ones.
    double duration;
  } cases[] = {
      {"one edit skipping the first composition offset", nullptr, 800000, 2.0},
      {"two edits", [](FileLayout& s) { s.edits.push_back({0, 1, 0}); }, 0, 2.0},
      {"empty edit (media time -1)", [](FileLayout& s) { s.edits[0].mediaTime = -1; }, 0, 2.0},
      {"media time 0", [](FileLayout& s) { s.edits[0].mediaTime = 0; }, 0, 2.0},
      {"first composition offset differs", [](FileLayout& s) { s.firstCompositionOffset = 512; }, 0, 2.0},
      {"first composition count 0", [](FileLayout& s) { s.firstCompositionCount = 0; }, 0, 2.0},
      {"rate 2.0", [](FileLayout& s) { s.edits[0].rateInteger = 2; }, 0, 2.0},
      {"rate 1.5", [](FileLayout& s) { s.edits[0].rateFraction = 0x4000; }, 0, 2.0},
      {"64-bit edit list", [](FileLayout& s) { s.editVersion = 1; }, 800000, 2.0},
      {"signed composition offsets", [](FileLayout& s) { s.compositionVersion = 1; }, 800000, 2.0},
      {"edit list version 2", [](FileLayout& s) { s.editVersion = 2; }, 0, 2.0},
      {"composition version 2", [](FileLayout& s) { s.compositionVersion = 2; }, 0, 2.0},
      {"media timescale 0", [](FileLayout& s) { s.mediaTimescale = 0; }, 0, 2.0},
      {"moov with a 64-bit size", [](FileLayout& s) { s.moovSize = FileLayout::Large; }, 800000, 2.0},
      {"moov as the last box with size 0", [](FileLayout& s) { s.moovSize = FileLayout::ToEnd; }, 800000, 2.0},
      {"audio track before the video track", [](FileLayout& s) { s.audioTrackFirst = true; }, 800000, 2.0},
      {"fragmented", [](FileLayout& s) { s.fragmented = true; }, 800000, 0},
      {"two video tracks", [](FileLayout& s) { s.videoTracks = 2; }, 800000, 0},
      {"no video track", [](FileLayout& s) { s.videoTracks = 0; }, 0, 0},
      {"track duration all ones", [](FileLayout& s) { s.trackDuration = 0xFFFFFFFFu; }, 800000, 0},
      {"track duration 0", [](FileLayout& s) { s.trackDuration = 0; }, 800000, 0},
      {"64-bit track header", [](FileLayout& s) { s.trackHeaderVersion = 1, s.trackDuration = 5000; }, 800000, 5.0},
      {"64-bit track duration all ones", [](FileLayout& s) { s.trackHeaderVersion = 1, s.trackDuration = UINT64_MAX; }, 800000, 0},
      {"track header version 2", [](FileLayout& s) { s.trackHeaderVersion = 2; }, 800000, 0},
      {"movie timescale 0", [](FileLayout& s) { s.movieTimescale = 0; }, 800000, 0},
      {"movie header version 2", [](FileLayout& s) { s.movieVersion = 2; }, 800000, 0},
      {"64-bit movie header", [](FileLayout& s) { s.movieVersion = 1, s.movieTimescale = 500; }, 800000, 4.0},
      {"moov ends in a partial box header", [](FileLayout& s) { s.moovTrailer = "abc"; }, 800000, 0},
      {"a moov child that runs past moov", [](FileLayout& s) { s.moovTrailer = U32(64) + "free"; }, 800000, 0},
      {"file cut inside moov", [](FileLayout& s) { s.truncateTo = Build(FileLayout{}).size() - 40; }, 0, 0},
      {"5000 boxes before moov", [](FileLayout& s) { s.freeBoxesBefore = 5000; }, 800000, 2.0},
      {"10001 boxes before moov", [](FileLayout& s) { s.freeBoxesBefore = 10001; }, 0, 0},
      // The edit probe reads 21 box headers besides the free boxes, its failed lookups and the
      // steps of every search included: 9979 of them spend the budget exactly, one more is over.
      {"budget spent exactly by the edit probe", [](FileLayout& s) { s.freeBoxesBefore = 9979; }, 800000, 2.0},
      {"budget exceeded at the edit probe's last box", [](FileLayout& s) { s.freeBoxesBefore = 9980; }, 0, 2.0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLayout layout;
    // The first case has no change, and calling an empty std::function would throw.
    if (c.change) c.change(layout);
    auto path = Write("case" + std::to_string(i++) + ".mp4", Build(layout));
    // The probes are independent: each takes the path and spends its own budget of box headers.
    // With 9980 free boxes the offset falls to 0 while the duration is still 2.0; with two video
    // tracks it is the other way round.
    EXPECT_EQ(ProbeEditListOffset(path), c.offset);
    EXPECT_DOUBLE_EQ(ProbeVideoTrackDuration(path), c.duration);
  }
}

TEST_F(Mp4ProbeTest, MissingAndEmptyFilesGiveZero) {
  auto missing = Wide(dir_ / "missing.mp4");
  // A file that cannot be opened gives the same 0 as one without usable boxes, and no exception.
  EXPECT_EQ(ProbeEditListOffset(missing), 0);
  EXPECT_EQ(ProbeVideoTrackDuration(missing), 0);
  auto empty = Write("empty.mp4", "");
  EXPECT_EQ(ProbeEditListOffset(empty), 0);
  EXPECT_EQ(ProbeVideoTrackDuration(empty), 0);
}

TEST_F(Mp4ProbeTest, ReaderStaysInsideTheFileAndBoxesInsideTheirRange) {
  // 12 bytes for the first box and 8 for the second make the 20 expected below.
  auto path = Write("small.mp4", Box("free", "abcd") + Box("skip", ""));
  Mp4Probe probe(path);
  ASSERT_TRUE(probe.IsOpen());
  EXPECT_EQ(probe.FileSize(), 20u);
  char buf[8];
  // Ends exactly at byte 20, the last read that fits; starting at 17 would need 21 bytes. Even a
  // read of no bytes fails once its start lies beyond the end.
  EXPECT_TRUE(probe.ReadAt(16, buf, 4));
  EXPECT_FALSE(probe.ReadAt(17, buf, 4));
  EXPECT_FALSE(probe.ReadAt(21, buf, 0));
  // Reads after a failed one work again.
  EXPECT_TRUE(probe.ReadAt(8, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "abcd");

  uint64_t position = 0;
  Mp4Box box;
  ASSERT_TRUE(NextMp4Box(probe, &position, probe.FileSize(), &box));
  // Types are compared as numbers, the four letters packed with the first in the highest byte.
  EXPECT_EQ(box.type, 0x66726565u);  // "free"
  EXPECT_EQ(box.payloadStart, 8u);
  // A successful step moves the position to the end of the box, ready for the next call.
  EXPECT_EQ(position, 12u);
  // The second box does not fit a range that ends inside it.
  EXPECT_FALSE(NextMp4Box(probe, &position, 19, &box));
  EXPECT_TRUE(FindMp4Box(probe, 0, probe.FileSize(), 0x736B6970u, &box));  // "skip"
  // An empty box is still found, and its end is its start plus the header, 12 + 8.
  EXPECT_EQ(box.end, 20u);
}

TEST_F(Mp4ProbeTest, FfmpegFiles) {
  const fs::path fixtures = fs::path(TEMBRIX_BINARY_DIR) / "media_fixtures";
  // B-frames: the muxer's edit list skips the two-frame composition delay (2 × 512 of 12800).
  EXPECT_EQ(ProbeEditListOffset(Wide(fixtures / "bframes.mp4")), 800000);
  // The duration comes from the track header and not from the edit probe, so the skipped delay
  // does not shorten it.
  EXPECT_DOUBLE_EQ(ProbeVideoTrackDuration(Wide(fixtures / "bframes.mp4")), 1.0);
  // Without B-frames there is nothing to skip; the video track alone lasts its 25 frames.
  EXPECT_EQ(ProbeEditListOffset(Wide(fixtures / "h264_aac.mp4")), 0);
  EXPECT_DOUBLE_EQ(ProbeVideoTrackDuration(Wide(fixtures / "h264_aac.mp4")), 1.0);
  // An audio-only file has no video track.
  EXPECT_EQ(ProbeVideoTrackDuration(Wide(fixtures / "aac_440.m4a")), 0);
}

}  // namespace
