// What copies between media files use: the sink writer's rules and files, the source reader's
// reads from any stream, RGB32 pictures and resampled PCM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mfapi.h"
#include "mferror.h"
#include "mfidl.h"
#include "mfreadwrite.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"
#include "wrl/client.h"

using Microsoft::WRL::ComPtr;
namespace fs = std::filesystem;
namespace wt = wincompat::testing;

namespace {

std::basic_string<WCHAR> Wide(const std::string& s) { return std::basic_string<WCHAR>(s.begin(), s.end()); }
std::string Fixture(const std::string& name) { return std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name; }

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class MfCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    wt::Reset();
    wt::ResetMediaFoundation();
    comBefore_ = wt::LiveObjects("com");
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    dir_ = fs::temp_directory_path() / ("winc_mfcopy_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(wt::LiveObjects("com"), comBefore_);
    fs::remove_all(dir_);
  }
  std::string Out(const std::string& name) const { return (dir_ / name).string(); }
  ComPtr<IMFSourceReader> Open(const std::string& path, bool videoProcessing = false) {
    ComPtr<IMFAttributes> a;
    MFCreateAttributes(&a, 1);
    if (videoProcessing) a->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
    ComPtr<IMFSourceReader> r;
    EXPECT_EQ(MFCreateSourceReaderFromURL(Wide(path).c_str(), a.Get(), &r), S_OK) << path;
    return r;
  }
  static ComPtr<IMFMediaType> Type(const GUID& major, const GUID& sub) {
    ComPtr<IMFMediaType> t;
    MFCreateMediaType(&t);
    t->SetGUID(MF_MT_MAJOR_TYPE, major);
    t->SetGUID(MF_MT_SUBTYPE, sub);
    return t;
  }
  static ComPtr<IMFMediaType> H264(UINT32 w, UINT32 h) {
    auto t = Type(MFMediaType_Video, MFVideoFormat_H264);
    MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, w, h);
    MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, 25, 1);
    t->SetUINT32(MF_MT_AVG_BITRATE, 500000);
    return t;
  }
  int64_t comBefore_ = 0;
  fs::path dir_;
};

TEST_F(MfCopy, SinkWriterCallsFollowTheWritersStates) {
  ComPtr<IMFSinkWriter> w;
  const std::string path = Out("a.mp4");
  EXPECT_EQ(MFCreateSinkWriterFromURL(Wide(Out("a.avi")).c_str(), nullptr, nullptr, &w), MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  EXPECT_EQ(MFCreateSinkWriterFromURL(Wide(Out("no/such/a.mp4")).c_str(), nullptr, nullptr, &w),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  std::ofstream(path) << "older content";
  ASSERT_EQ(MFCreateSinkWriterFromURL(Wide(path).c_str(), nullptr, nullptr, &w), S_OK);
  EXPECT_EQ(fs::file_size(path), 0u) << "the file is made empty as the writer opens it";

  auto nv12 = Type(MFMediaType_Video, MFVideoFormat_NV12);
  MFSetAttributeSize(nv12.Get(), MF_MT_FRAME_SIZE, 64, 48);
  ComPtr<IMFSample> sample;
  MFCreateSample(&sample);
  DWORD video = 0, other = 0;
  struct Step {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } steps[] = {
      {"begin without streams", [&] { return w->BeginWriting(); }, MF_E_INVALIDREQUEST},
      {"write before begin", [&] { return w->WriteSample(0, sample.Get()); }, MF_E_INVALIDREQUEST},
      {"finalize before begin", [&] { return w->Finalize(); }, MF_E_INVALIDREQUEST},
      {"PCM track without copy parameters",
       [&] { return w->AddStream(Type(MFMediaType_Audio, MFAudioFormat_PCM).Get(), &other); }, MF_E_INVALIDMEDIATYPE},
      {"H.264 track without a size",
       [&] { return w->AddStream(Type(MFMediaType_Video, MFVideoFormat_H264).Get(), &other); }, MF_E_INVALIDMEDIATYPE},
      {"H.264 track", [&] { return w->AddStream(H264(64, 48).Get(), &video); }, S_OK},
      {"RGB32 input", [&] { return w->SetInputMediaType(video, Type(MFMediaType_Video, MFVideoFormat_RGB32).Get(), nullptr); },
       MF_E_TOPO_CODEC_NOT_FOUND},
      {"audio input to a video track",
       [&] { return w->SetInputMediaType(video, Type(MFMediaType_Audio, MFAudioFormat_PCM).Get(), nullptr); },
       MF_E_INVALIDMEDIATYPE},
      {"input of an unknown track", [&] { return w->SetInputMediaType(7, nv12.Get(), nullptr); }, MF_E_INVALIDSTREAMNUMBER},
      {"NV12 input", [&] { return w->SetInputMediaType(video, nv12.Get(), nullptr); }, S_OK},
      {"begin", [&] { return w->BeginWriting(); }, S_OK},
      {"begin again", [&] { return w->BeginWriting(); }, MF_E_INVALIDREQUEST},
      {"track after begin", [&] { return w->AddStream(H264(64, 48).Get(), &other); }, MF_E_INVALIDREQUEST},
      {"sample without a time", [&] { return w->WriteSample(video, sample.Get()); }, MF_E_NO_SAMPLE_TIMESTAMP},
      {"sample of an unknown track", [&] { return w->WriteSample(9, sample.Get()); }, MF_E_INVALIDSTREAMNUMBER},
      {"finalize with no sample written", [&] { return w->Finalize(); }, MF_E_SINK_NO_SAMPLES_PROCESSED},
      {"finalize again", [&] { return w->Finalize(); }, MF_E_INVALIDREQUEST},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.expected) << s.name;
}

// A file a reader holds cannot be written: the writer would destroy what is being read.
TEST_F(MfCopy, AFileInUseIsNotWritten) {
  const std::string path = Out("held.mp4");
  fs::copy_file(Fixture("h264_aac.mp4"), path);
  ComPtr<IMFSinkWriter> w;
  {
    auto r = Open(path);
    EXPECT_EQ(MFCreateSinkWriterFromURL(Wide(path).c_str(), nullptr, nullptr, &w), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(fs::file_size(path), fs::file_size(Fixture("h264_aac.mp4")));
  }
  ASSERT_EQ(MFCreateSinkWriterFromURL(Wide(path).c_str(), nullptr, nullptr, &w), S_OK);
  ComPtr<IMFSourceReader> r;
  EXPECT_EQ(MFCreateSourceReaderFromURL(Wide(path).c_str(), nullptr, &r), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
}

TEST_F(MfCopy, AnyStreamReadsDeliverEveryStreamAndEachEndOnce) {
  auto r = Open(Fixture("h264_aac.mp4"));
  int samples[2] = {0, 0}, ends[2] = {0, 0};
  LONGLONG last[2] = {-1, -1};
  for (int reads = 0; reads < 1000 && (ends[0] == 0 || ends[1] == 0); ++reads) {
    DWORD index = 99, flags = 0;
    LONGLONG ts = 0;
    ComPtr<IMFSample> sample;
    ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_ANY_STREAM, 0, &index, &flags, &ts, &sample), S_OK);
    ASSERT_LT(index, 2u);
    if (sample) {
      ++samples[index];
      EXPECT_EQ(ends[index], 0) << "a sample after its stream's end";
      UINT32 clean = 0;
      if (samples[index] == 1) EXPECT_EQ(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean), S_OK);
      if (index == 1) EXPECT_GE(ts, last[1]) << "audio times rise";
      last[index] = ts;
    }
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) ++ends[index];
  }
  EXPECT_EQ(samples[0], 25);
  EXPECT_EQ(samples[1], 48);
  EXPECT_EQ(ends[0], 1);
  EXPECT_EQ(ends[1], 1);
  DWORD index = 0, flags = 0;
  ComPtr<IMFSample> sample;
  ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_ANY_STREAM, 0, &index, &flags, nullptr, &sample), S_OK);
  EXPECT_TRUE(flags & MF_SOURCE_READERF_ENDOFSTREAM);
  EXPECT_FALSE(sample);
}

TEST_F(MfCopy, Rgb32PicturesNeedVideoProcessing) {
  auto plain = Open(Fixture("h264_aac.mp4"));
  auto rgb = Type(MFMediaType_Video, MFVideoFormat_RGB32);
  EXPECT_EQ(plain->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, rgb.Get()), MF_E_INVALIDMEDIATYPE);

  auto r = Open(Fixture("h264_aac.mp4"), true);
  ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, rgb.Get()), S_OK);
  ComPtr<IMFMediaType> current;
  ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &current), S_OK);
  UINT32 w = 0, h = 0;
  MFGetAttributeSize(current.Get(), MF_MT_FRAME_SIZE, &w, &h);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  EXPECT_EQ(MFGetAttributeUINT32(current.Get(), MF_MT_DEFAULT_STRIDE, 0), 640u);
  DWORD flags = 0;
  ComPtr<IMFSample> sample;
  ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample), S_OK);
  ASSERT_TRUE(sample);
  ComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(sample->ConvertToContiguousBuffer(&buffer), S_OK);
  BYTE* data = nullptr;
  DWORD length = 0;
  ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
  ASSERT_EQ(length, 160u * 120 * 4);
  // The same picture as FFmpeg's own conversion to blue, green, red and a pad byte.
  const std::string theirs = Shell("ffmpeg -v error -nostdin -i '" + Fixture("h264_aac.mp4") +
                                   "' -frames:v 1 -f rawvideo -pix_fmt bgr0 - 2>/dev/null");
  ASSERT_EQ(theirs.size(), length);
  double error = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (i % 4 != 3) error += std::abs((int)data[i] - (int)(unsigned char)theirs[i]);
  }
  EXPECT_LT(error / (length * 3 / 4), 2.0) << "mean difference per colour byte";
  buffer->Unlock();
}

TEST_F(MfCopy, PcmAtAnotherRateAndChannelCountIsResampled) {
  auto r = Open(Fixture("mono_44k.wav"));
  auto pcm = Type(MFMediaType_Audio, MFAudioFormat_PCM);
  pcm->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
  pcm->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
  pcm->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
  ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, pcm.Get()), S_OK);
  ComPtr<IMFMediaType> current;
  ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &current), S_OK);
  EXPECT_EQ(MFGetAttributeUINT32(current.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), 48000u);
  EXPECT_EQ(MFGetAttributeUINT32(current.Get(), MF_MT_AUDIO_NUM_CHANNELS, 0), 2u);
  EXPECT_EQ(MFGetAttributeUINT32(current.Get(), MF_MT_AUDIO_BLOCK_ALIGNMENT, 0), 4u);
  size_t frames = 0;
  bool sameSides = true;
  double peak = 0;
  for (;;) {
    DWORD flags = 0;
    ComPtr<IMFSample> sample;
    ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &sample), S_OK);
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    if (!sample) continue;
    ComPtr<IMFMediaBuffer> b;
    sample->ConvertToContiguousBuffer(&b);
    BYTE* d = nullptr;
    DWORD n = 0;
    b->Lock(&d, nullptr, &n);
    const int16_t* s = (const int16_t*)d;
    for (DWORD i = 0; i + 1 < n / 2; i += 2) {
      sameSides = sameSides && s[i] == s[i + 1];
      peak = std::max(peak, std::abs((double)s[i]));
    }
    frames += n / 4;
    b->Unlock();
  }
  // One second of the 300 Hz tone at half scale, the mono signal on both sides at -3 dB.
  EXPECT_NEAR((double)frames, 48000, 100);
  EXPECT_TRUE(sameSides);
  EXPECT_NEAR(peak / 32768, 0.5 * std::sqrt(0.5), 0.02);
}

}  // namespace
