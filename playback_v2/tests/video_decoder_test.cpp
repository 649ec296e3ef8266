// The video decoder on the layer's source reader over real files made with the ffmpeg command:
// metadata, hardware frames on the decoder device and the software fallbacks, pre-roll seeks,
// the three-frame queue, media-type changes and the start-offset probe. Decoded pixels are
// compared with ffmpeg's own decode of the same frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "PlaybackTestSupport.h"
#include "VideoDecoder.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"

using Microsoft::WRL::ComPtr;
namespace fs = std::filesystem;
namespace wt = wincompat::testing;

namespace {

constexpr int64_t kFrame25 = 400000;  // one frame at 25 fps, in 100-ns units

std::string FixturePath(const std::string& name) {
  return std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name;
}

std::basic_string<WCHAR> Wide(const std::string& s) { return std::basic_string<WCHAR>(s.begin(), s.end()); }

// Every frame of a file as ffmpeg decodes it (edit lists applied, no frames dropped or repeated),
// in NV12 or P010.
std::vector<std::vector<uint8_t>> ReferenceFrames(const std::string& file, bool tenBit, uint32_t width,
                                                  uint32_t height) {
  const std::string out = (fs::temp_directory_path() / ("tembrix_ref_" + std::to_string(getpid()) + ".yuv")).string();
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -noautorotate -i '" + FixturePath(file) +
                              "' -fps_mode passthrough -f rawvideo -pix_fmt " + (tenBit ? "p010le" : "nv12") +
                              " '" + out + "'";
  std::vector<std::vector<uint8_t>> frames;
  if (std::system(command.c_str()) != 0) return frames;
  std::ifstream in(out, std::ios::binary);
  const size_t size = (size_t)width * height * 3 / 2 * (tenBit ? 2 : 1);
  std::vector<uint8_t> frame(size);
  while (in.read((char*)frame.data(), (std::streamsize)size)) frames.push_back(frame);
  fs::remove(out);
  return frames;
}

// The visible picture of a decoded frame, packed as ffmpeg writes it: the display-size luma rows,
// then the chroma rows. Reads the texture slice of a hardware frame, the 2-D buffer of a software one.
std::vector<uint8_t> Picture(const DecodedFrame& frame, bool* onDevice, ID3D11Device* device = nullptr) {
  ComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(frame.sample->GetBufferByIndex(0, &buffer), S_OK);
  std::vector<uint8_t> bytes;
  UINT pitch = 0;
  ComPtr<IMFDXGIBuffer> dxgi;
  *onDevice = SUCCEEDED(buffer.As(&dxgi));
  if (*onDevice) {
    ComPtr<ID3D11Texture2D> texture;
    UINT subresource = 0;
    EXPECT_EQ(dxgi->GetResource(__uuidof(ID3D11Texture2D), (void**)&texture), S_OK);
    EXPECT_EQ(dxgi->GetSubresourceIndex(&subresource), S_OK);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    EXPECT_EQ(desc.Format, frame.tenBit ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12);
    EXPECT_EQ(desc.Width, frame.storageWidth);
    EXPECT_EQ(desc.Height, frame.storageHeight);
    EXPECT_GT(desc.ArraySize, 1u);
    EXPECT_LT(subresource, desc.ArraySize);
    if (device) {
      ComPtr<ID3D11Device> owner;
      texture->GetDevice(&owner);
      EXPECT_EQ(owner.Get(), device);
    }
    EXPECT_TRUE(wt::ReadTexture(texture.Get(), subresource, &bytes, &pitch, nullptr));
  } else {
    ComPtr<IMF2DBuffer> planes;
    EXPECT_EQ(buffer.As(&planes), S_OK);
    BYTE* scan0 = nullptr;
    LONG linePitch = 0;
    EXPECT_EQ(planes->Lock2D(&scan0, &linePitch), S_OK);
    pitch = (UINT)linePitch;
    bytes.assign(scan0, scan0 + (size_t)pitch * frame.storageHeight * 3 / 2);
    planes->Unlock2D();
  }
  const size_t rowBytes = (size_t)frame.displayWidth * (frame.tenBit ? 2 : 1);
  std::vector<uint8_t> packed;
  for (uint32_t y = 0; y < frame.displayHeight; ++y) {
    packed.insert(packed.end(), bytes.begin() + y * pitch, bytes.begin() + y * pitch + rowBytes);
  }
  const size_t chroma = (size_t)pitch * frame.storageHeight;
  for (uint32_t y = 0; y < frame.displayHeight / 2; ++y) {
    packed.insert(packed.end(), bytes.begin() + chroma + y * pitch, bytes.begin() + chroma + y * pitch + rowBytes);
  }
  return packed;
}

// The largest difference between two pictures in code values (16-bit words for P010).
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool tenBit) {
  if (a.size() != b.size()) return 1 << 20;
  int worst = 0;
  for (size_t i = 0; i < a.size(); i += tenBit ? 2 : 1) {
    int x = tenBit ? (a[i] | a[i + 1] << 8) >> 6 : a[i];
    int y = tenBit ? (b[i] | b[i + 1] << 8) >> 6 : b[i];
    worst = std::max(worst, std::abs(x - y));
  }
  return worst;
}

class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                &device_, nullptr, nullptr),
              S_OK);
  }
  void TearDown() override {
    if (started_) StopVideoDecoder(decoder_);
    wt::ResetMediaFoundation();
    wt::ClearFailures();
  }

  void Start(const std::string& file) {
    StartVideoDecoder(decoder_, device_.Get(), Wide(FixturePath(file)));
    started_ = true;
  }
  bool WaitMetadata() {
    return playback_test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(decoder_.lock);
      return decoder_.metadataReady || !decoder_.errorText.empty();
    });
  }
  // Polls TakeFrameForTime until it hands out a frame.
  bool Take(double seconds, DecodedFrame* frame, bool step = false) {
    return playback_test::WaitFor([&] { return TakeFrameForTime(decoder_, seconds, step, frame); });
  }
  bool WaitUntil(const std::function<bool()>& condition) {
    return playback_test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(decoder_.lock);
      return condition();
    });
  }
  std::string ErrorText() {
    std::lock_guard<std::mutex> lock(decoder_.lock);
    return decoder_.errorText;
  }

  ComPtr<ID3D11Device> device_;
  VideoDecoder decoder_;
  bool started_ = false;
};

TEST_F(VideoDecoderTest, MetadataOfTheFile) {
  struct Case {
    const char* file;
    double duration, frameRate, width, height, audioStreams, rotation;
  } cases[] = {
      {"h264_aac.mp4", 1.0, 25, 160, 120, 1, 0},
      // ffmpeg's display matrix for this file turns the picture 90 degrees counter-clockwise.
      {"tagged.mp4", 2.0, 25, 176, 100, 0, 270},
      {"hevc10_pq.mp4", 1.0, 25, 160, 90, 0, 0},
      {"late_start.mkv", 2.033, 30, 160, 120, 0, 0},  // the container's duration counts from 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    VideoDecoder decoder;
    StartVideoDecoder(decoder, device_.Get(), Wide(FixturePath(c.file)));
    ASSERT_TRUE(playback_test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(decoder.lock);
      return decoder.metadataReady || !decoder.errorText.empty();
    }));
    {
      std::lock_guard<std::mutex> lock(decoder.lock);
      EXPECT_EQ(decoder.errorText, "");
      EXPECT_NEAR(decoder.metadata.durationSeconds, c.duration, 0.05);
      EXPECT_DOUBLE_EQ(decoder.metadata.frameRate, c.frameRate);
      EXPECT_EQ(decoder.metadata.width, c.width);
      EXPECT_EQ(decoder.metadata.height, c.height);
      EXPECT_EQ(decoder.metadata.audioStreamCount, c.audioStreams);
      EXPECT_EQ(decoder.metadata.rotationDegrees, c.rotation);
    }
    StopVideoDecoder(decoder);
  }
}

// Tags missing from the stream take the defaults of an SDR or HDR source; a PQ or HLG transfer
// makes the source HDR, decoded as P010; a stream without a frame rate plays at 30.
TEST_F(VideoDecoderTest, DefaultsForWhatTheStreamLeavesOut) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(IMFMediaType*)> edit;
    double frameRate;
    uint32_t matrix, range, transfer, primaries;
    uint8_t tenBit;
  } cases[] = {
      {"no tags", "tagged.mp4",
       [](IMFMediaType* t) {
         for (const GUID* key : {&MF_MT_YUV_MATRIX, &MF_MT_VIDEO_NOMINAL_RANGE, &MF_MT_TRANSFER_FUNCTION,
                                 &MF_MT_VIDEO_PRIMARIES}) {
           t->DeleteItem(*key);
         }
       },
       25, 1, 2, 5, 2, 0},
      {"PQ without matrix and primaries", "hevc10_pq.mp4",
       [](IMFMediaType* t) {
         t->DeleteItem(MF_MT_YUV_MATRIX);
         t->DeleteItem(MF_MT_VIDEO_PRIMARIES);
       },
       25, 4, 2, 15, 9, 1},
      {"HLG transfer on 8-bit H.264", "h264_aac.mp4",
       [](IMFMediaType* t) { t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_HLG); }, 25, 4, 2, 16, 9, 1},
      {"no frame rate", "h264_aac.mp4", [](IMFMediaType* t) { t->DeleteItem(MF_MT_FRAME_RATE); }, 30, 1, 2, 5, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream and the decoder's output types both lack what the case removes.
    wt::SetNativeMediaTypeEdit(c.edit);
    wt::SetCurrentMediaTypeEdit(c.edit);
    VideoDecoder decoder;
    StartVideoDecoder(decoder, device_.Get(), Wide(FixturePath(c.file)));
    DecodedFrame frame;
    ASSERT_TRUE(playback_test::WaitFor([&] { return TakeFrameForTime(decoder, 0, false, &frame); }));
    StopVideoDecoder(decoder);
    EXPECT_DOUBLE_EQ(decoder.metadata.frameRate, c.frameRate);
    EXPECT_EQ(frame.matrix, c.matrix);
    EXPECT_EQ(frame.nominalRange, c.range);
    EXPECT_EQ(frame.transferFunction, c.transfer);
    EXPECT_EQ(frame.primaries, c.primaries);
    EXPECT_EQ(frame.tenBit, c.tenBit);
  }
}

// Played forward from 0: hardware frames are slices of NV12/P010 texture arrays on the decoder
// device; the first picture's type change gives the padded storage and the display aperture; the
// colour tags come from the stream, and the pixels are ffmpeg's.
TEST_F(VideoDecoderTest, HardwareFramesCarryTheFilesPictures) {
  struct Case {
    const char* file;
    uint32_t storageWidth, storageHeight, displayWidth, displayHeight;
    uint32_t matrix, range, transfer, primaries;
    uint8_t tenBit;
  } cases[] = {
      {"h264_aac.mp4", 160, 128, 160, 120, 1, 2, 5, 2, 0},
      {"bframes.mp4", 160, 128, 160, 120, 1, 2, 5, 2, 0},
      {"tagged.mp4", 176, 112, 176, 100, MFVideoTransferMatrix_BT601, MFNominalRange_0_255, MFVideoTransFunc_709,
       MFVideoPrimaries_SMPTE170M, 0},
      {"hevc10_pq.mp4", 160, 96, 160, 90, MFVideoTransferMatrix_BT2020_10, MFNominalRange_16_235,
       MFVideoTransFunc_2084, MFVideoPrimaries_BT2020, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto reference = ReferenceFrames(c.file, c.tenBit, c.displayWidth, c.displayHeight);
    ASSERT_GE(reference.size(), 20u);
    VideoDecoder decoder;
    StartVideoDecoder(decoder, device_.Get(), Wide(FixturePath(c.file)));
    for (int index : {0, 1, 7, 19}) {
      SCOPED_TRACE(index);
      DecodedFrame frame;
      ASSERT_TRUE(playback_test::WaitFor(
          [&] { return TakeFrameForTime(decoder, index * 0.04 + 0.001, false, &frame); }));
      EXPECT_EQ(frame.start, index * kFrame25);
      EXPECT_EQ(frame.storageWidth, c.storageWidth);
      EXPECT_EQ(frame.storageHeight, c.storageHeight);
      EXPECT_EQ(frame.displayWidth, c.displayWidth);
      EXPECT_EQ(frame.displayHeight, c.displayHeight);
      EXPECT_EQ(frame.matrix, c.matrix);
      EXPECT_EQ(frame.nominalRange, c.range);
      EXPECT_EQ(frame.transferFunction, c.transfer);
      EXPECT_EQ(frame.primaries, c.primaries);
      EXPECT_EQ(frame.tenBit, c.tenBit);
      bool onDevice = false;
      const std::vector<uint8_t> picture = Picture(frame, &onDevice, device_.Get());
      EXPECT_TRUE(onDevice);
      EXPECT_LE(MaxDifference(picture, reference[index], c.tenBit), 1);
    }
    StopVideoDecoder(decoder);
  }
  EXPECT_EQ(wt::LiveObjects("texture"), 0);
}

// Without hardware output for the format the reader is set up again in place without the device;
// a failed read in hardware mode retries the whole run in software once, and a software run that
// fails keeps its error.
TEST_F(VideoDecoderTest, SoftwareFallbacks) {
  struct Case {
    const char* name;
    const char* file;
    bool nv12, p010;
    int failReads;  // -1: none; 0: every read; n: the nth
    const char* line;
    const char* error;
  } cases[] = {
      {"no P010 decoder", "hevc10_pq.mp4", true, false, -1,
       "[NativePlaybackV2] Retrying video with a software decoder\n", ""},
      {"no NV12 decoder", "h264_aac.mp4", false, true, -1,
       "[NativePlaybackV2] Retrying video with a software decoder\n", ""},
      {"failed hardware read", "h264_aac.mp4", true, true, 1,
       "[NativePlaybackV2] Hardware video failed; retrying software: decoded callback: HRESULT=0x8000FFFF\n", ""},
      {"every read fails", "h264_aac.mp4", true, true, 0,
       "[NativePlaybackV2] Hardware video failed; retrying software: decoded callback: HRESULT=0x8000FFFF\n",
       "decoded callback: HRESULT=0x8000FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wt::SetHardwareVideoOutput(c.nv12, c.p010);
    if (c.failReads >= 0) wt::FailCall("IMFSourceReader::ReadSample", c.failReads, (uint32_t)E_UNEXPECTED);
    const bool tenBit = c.file == std::string("hevc10_pq.mp4");
    wt::CaptureStderr();
    VideoDecoder decoder;
    StartVideoDecoder(decoder, device_.Get(), Wide(FixturePath(c.file)));
    DecodedFrame frame;
    bool got = false;
    std::string error;
    ASSERT_TRUE(playback_test::WaitFor([&] {
      try {
        got = TakeFrameForTime(decoder, 0.3, false, &frame);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      return got || !error.empty();
    }));
    StopVideoDecoder(decoder);
    EXPECT_EQ(wt::TakeStderr(), c.line);
    EXPECT_EQ(error, c.error);
    if (got) {
      const auto reference = ReferenceFrames(c.file, tenBit, 160, tenBit ? 90 : 120);
      ASSERT_GT(reference.size(), 7u);
      EXPECT_EQ(frame.start, 7 * kFrame25);
      bool onDevice = true;
      EXPECT_LE(MaxDifference(Picture(frame, &onDevice), reference[7], tenBit), 1);
      EXPECT_FALSE(onDevice);
    }
    wt::ClearFailures();
  }
}

// A seek positions the reader one second before the target plus the start offset (at 0 when that
// is not positive), and the frame that contains the target is queued first, ending where the next
// frame starts.
TEST_F(VideoDecoderTest, SeekWithPreRoll) {
  struct Case {
    const char* file;
    double target;
    int64_t position, start, end;
  } cases[] = {
      {"bframes.mp4", 0.5, 0, 12 * kFrame25, 13 * kFrame25},
      {"bframes.mp4", 0.96, 400000, 24 * kFrame25, 25 * kFrame25},  // the last frame, 80 ms start offset
      {"tagged.mp4", 1.5, 5000000, 37 * kFrame25, 38 * kFrame25},
      {"tagged.mp4", 1.52, 5200000, 38 * kFrame25, 39 * kFrame25},
      // The first frame is 1.033 s into the file; decoding from the file's start snaps it to 0.
      {"late_start.mkv", 0, 0, 0, 10660000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.target));
    wt::ResetMediaFoundation();
    VideoDecoder decoder;
    StartVideoDecoder(decoder, device_.Get(), Wide(FixturePath(c.file)));
    DecodedFrame frame;
    ASSERT_TRUE(playback_test::WaitFor([&] { return TakeFrameForTime(decoder, 0, false, &frame); }));
    SeekVideoDecoder(decoder, c.target);
    ASSERT_TRUE(playback_test::WaitFor([&] { return TakeFrameForTime(decoder, c.target, false, &frame); }));
    EXPECT_EQ(wt::SeekPositions().back(), c.position);
    EXPECT_EQ(frame.start, c.start);
    EXPECT_NEAR((double)frame.end, (double)c.end, 1);
    {
      std::lock_guard<std::mutex> lock(decoder.lock);
      ASSERT_FALSE(decoder.queue.empty());
      EXPECT_EQ(decoder.queue.front().start, c.start);
      EXPECT_EQ(decoder.queue.front().generation, decoder.seekGeneration.load());
    }
    if (c.start > 0) {
      const auto reference = ReferenceFrames(c.file, false, c.file == std::string("tagged.mp4") ? 176 : 160,
                                             c.file == std::string("tagged.mp4") ? 100 : 120);
      bool onDevice = false;
      ASSERT_GT(reference.size(), (size_t)(c.start / kFrame25));
      EXPECT_LE(MaxDifference(Picture(frame, &onDevice), reference[c.start / kFrame25], false), 1);
    }
    StopVideoDecoder(decoder);
  }
}

// Seeks posted back to back: only the last one's frames are delivered.
TEST_F(VideoDecoderTest, LatestSeekWins) {
  Start("tagged.mp4");
  SeekVideoDecoder(decoder_, 1.5);
  SeekVideoDecoder(decoder_, 0.52);
  DecodedFrame frame;
  ASSERT_TRUE(Take(0.52, &frame));
  EXPECT_EQ(frame.start, 13 * kFrame25);
  EXPECT_EQ(frame.generation, 3u);
  EXPECT_FALSE(TakeFrameForTime(decoder_, 1.5, false, &frame));
}

TEST_F(VideoDecoderTest, SeekThatSkipsTheTargetFails) {
  Start("late_start.mkv");
  SeekVideoDecoder(decoder_, 1.02);
  ASSERT_TRUE(WaitUntil([&] { return !decoder_.errorText.empty(); }));
  EXPECT_EQ(ErrorText(), "seek skipped containing sample: target=1.020000000 firstPTS=1.033000000");
  DecodedFrame frame;
  EXPECT_THROW(TakeFrameForTime(decoder_, 1.02, false, &frame), std::runtime_error);
}

TEST_F(VideoDecoderTest, SeekPastTheEndQueuesNothing) {
  Start("tagged.mp4");
  SeekVideoDecoder(decoder_, 5.0);
  ASSERT_TRUE(WaitUntil([&] { return decoder_.endOfStream && decoder_.seekTarget == 5.0; }));
  DecodedFrame frame;
  EXPECT_FALSE(TakeFrameForTime(decoder_, 5.0, false, &frame));
  EXPECT_FALSE(TakeFrameForTime(decoder_, 1.99, false, &frame));
  std::lock_guard<std::mutex> lock(decoder_.lock);
  EXPECT_TRUE(decoder_.queue.empty());
  EXPECT_EQ(decoder_.errorText, "");
}

// The queue holds three frames; each end is its successor's start except the last one's, which
// stays start + duration until the next frame arrives.
TEST_F(VideoDecoderTest, QueueOfThreeWithProvisionalEnd) {
  Start("h264_aac.mp4");
  for (int64_t first : {int64_t(0), kFrame25}) {
    SCOPED_TRACE(first);
    if (first) {
      DecodedFrame frame;
      ASSERT_TRUE(Take(0.04, &frame));
    }
    ASSERT_TRUE(WaitUntil([&] { return decoder_.queue.size() == 3 && decoder_.queue.front().start == first; }));
    std::lock_guard<std::mutex> lock(decoder_.lock);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decoder_.queue[i].start, first + (int64_t)i * kFrame25);
    EXPECT_EQ(decoder_.queue[0].end, decoder_.queue[1].start);
    EXPECT_EQ(decoder_.queue[1].end, decoder_.queue[2].start);
    EXPECT_EQ(decoder_.queue[2].end, decoder_.queue[2].start + kFrame25);
  }
}

TEST_F(VideoDecoderTest, TakeFrameForTimeAtBetweenAndPastFrames) {
  Start("h264_aac.mp4");
  struct Case {
    double seconds;
    bool step, seekFirst, found;
    int64_t start;
  } cases[] = {
      {0.0, false, false, true, 0},                  // at a frame's start
      {0.05, false, false, true, kFrame25},          // between two starts: the earlier frame
      {0.0799, true, false, true, kFrame25},         // a step with its successor queued
      {0.97, true, true, true, 24 * kFrame25},       // a step at the last frame, after end of stream
      {1.5, false, false, false, 0},                 // past the last frame's end
      {0.5, false, false, false, 0},                 // behind the queue: no frame until a seek
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    if (c.seekFirst) SeekVideoDecoder(decoder_, c.seconds);
    DecodedFrame frame;
    if (c.found) {
      ASSERT_TRUE(Take(c.seconds, &frame, c.step));
      EXPECT_EQ(frame.start, c.start);
    } else {
      EXPECT_FALSE(TakeFrameForTime(decoder_, c.seconds, c.step, &frame));
    }
  }
  std::lock_guard<std::mutex> lock(decoder_.lock);
  EXPECT_TRUE(decoder_.endOfStream);
  ASSERT_EQ(decoder_.queue.size(), 1u);
  EXPECT_EQ(decoder_.queue.front().start, 24 * kFrame25);
}

// A type change mid-stream gives the new storage size, and the display size from an aperture only
// when its offsets are 0; tags missing from the new type keep their values.
TEST_F(VideoDecoderTest, MediaTypeChanges) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(IMFMediaType*)> edit;
    double at;
    uint32_t storageWidth, storageHeight, displayWidth, displayHeight, matrix, primaries;
    const char* error;
  } cases[] = {
      {"first hardware picture", "size_change.mp4", nullptr, 0.0, 160, 128, 160, 120, 1, 2, ""},
      {"smaller pictures later", "size_change.mp4", nullptr, 0.45, 96, 64, 96, 64, 1, 2, ""},
      {"aperture with an offset", "size_change.mp4",
       [](IMFMediaType* t) {
         MFVideoArea area{};
         if (SUCCEEDED(t->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (UINT8*)&area, sizeof area, nullptr))) {
           area.OffsetY.value = 2;
           t->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (const UINT8*)&area, sizeof area);
         }
       },
       0.0, 160, 128, 160, 128, 1, 2, ""},
      {"tags missing from the new type", "tagged.mp4",
       [](IMFMediaType* t) {
         t->DeleteItem(MF_MT_YUV_MATRIX);
         t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT2020);
       },
       0.0, 176, 112, 176, 100, MFVideoTransferMatrix_BT601, MFVideoPrimaries_BT2020, ""},
      {"unsupported subtype", "size_change.mp4", [](IMFMediaType* t) { t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32); },
       0.0, 0, 0, 0, 0, 0, 0, "Unsupported decoded video format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wt::SetCurrentMediaTypeEdit(c.edit);
    VideoDecoder decoder;
    StartVideoDecoder(decoder, device_.Get(), Wide(FixturePath(c.file)));
    DecodedFrame frame;
    std::string error;
    ASSERT_TRUE(playback_test::WaitFor([&] {
      try {
        return TakeFrameForTime(decoder, c.at, false, &frame);
      } catch (const std::runtime_error& e) {
        error = e.what();
        return true;
      }
    }));
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      EXPECT_EQ(frame.storageWidth, c.storageWidth);
      EXPECT_EQ(frame.storageHeight, c.storageHeight);
      EXPECT_EQ(frame.displayWidth, c.displayWidth);
      EXPECT_EQ(frame.displayHeight, c.displayHeight);
      EXPECT_EQ(frame.matrix, c.matrix);
      EXPECT_EQ(frame.primaries, c.primaries);
    }
    StopVideoDecoder(decoder);
    wt::SetCurrentMediaTypeEdit(nullptr);
  }
}

// Failures of the reader's calls end as the decoder's error text, in the common form.
TEST_F(VideoDecoderTest, ReaderFailuresBecomeTheErrorText) {
  struct Case {
    const char* api;
    int nth;
    const char* error;
  } cases[] = {
      {"IMFSourceReader::SetCurrentPosition", 1, "reader seek: HRESULT=0x80004005"},
      {"IMFSourceReader::SetCurrentMediaType", 0, "decoded type (hardware/software negotiation): HRESULT=0x80004005"},
      {"MFCreateSourceReaderFromURL", 0, "open async reader: HRESULT=0x80004005"},
      {"IMFSourceReader::Flush", 1, "flush: HRESULT=0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    wt::CaptureStderr();
    wt::FailCall(c.api, c.nth, (uint32_t)E_FAIL);
    VideoDecoder decoder;
    StartVideoDecoder(decoder, device_.Get(), Wide(FixturePath("h264_aac.mp4")));
    ASSERT_TRUE(playback_test::WaitFor([&] {
      std::lock_guard<std::mutex> lock(decoder.lock);
      return !decoder.errorText.empty();
    }));
    StopVideoDecoder(decoder);
    wt::TakeStderr();
    std::lock_guard<std::mutex> lock(decoder.lock);
    EXPECT_EQ(decoder.errorText, c.error);
    wt::ClearFailures();
  }
}

TEST_F(VideoDecoderTest, StopLetsGoOfEverything) {
  const int64_t com = wt::LiveObjects("com");
  Start("h264_aac.mp4");
  DecodedFrame frame;
  ASSERT_TRUE(Take(0.1, &frame));
  frame = DecodedFrame();
  StopVideoDecoder(decoder_);
  started_ = false;
  EXPECT_TRUE(decoder_.queue.empty());
  EXPECT_EQ(wt::LiveObjects("texture"), 0);
  EXPECT_EQ(wt::LiveObjects("com"), com);
}

TEST(VideoStartOffset, EditListConfirmedByTheFirstSample) {
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  struct Case {
    const char* file;
    int64_t offset;
  } cases[] = {
      {"bframes.mp4", 800000},   // two B-frames at 25 fps: 1024 of 12800
      {"h264_aac.mp4", 0},       // no edit list
      {"late_start.mkv", 0},     // not MP4
      {"missing.mp4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ProbeVideoStartOffset(Wide(FixturePath(c.file))), c.offset);
  }
}

}  // namespace
