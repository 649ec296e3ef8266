// The source reader over FFmpeg, on the ffmpeg-made fixtures: streams and types, decoded audio
// and video, times as stored, seeks, end of stream, asynchronous delivery and flushes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mfapi.h"
#include "mferror.h"
#include "mfidl.h"
#include "d3d11.h"
#include "mfreadwrite.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"
#include "wrl/client.h"

using Microsoft::WRL::ComPtr;
namespace wt = wincompat::testing;

namespace {

// Widens the path char by char without decoding, which is right for ASCII paths only.
std::basic_string<WCHAR> Fixture(const std::string& name) {
  std::string p = std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/" + name;
  return std::basic_string<WCHAR>(p.begin(), p.end());
}

// Wraps each test in a start-up and a leak check. The test's local pointers are gone by the time
// TearDown runs, so any rise in live COM objects is something the layer failed to release.
class MfReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the baseline is taken, so that leftovers it clears are not counted as
    // this test's objects.
    wt::ResetMediaFoundation();
    comBefore_ = wt::LiveObjects("com");
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  }
  void TearDown() override {
    // Must succeed, so a test that shuts Media Foundation down itself has to start it again before
    // it ends.
    EXPECT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(wt::LiveObjects("com"), comBefore_);
  }
  // Opens a fixture and, if that fails, names the file in the message. Attributes carry the
  // options used here: a device manager or an asynchronous callback.
  ComPtr<IMFSourceReader> Open(const std::string& name, IMFAttributes* attributes = nullptr) {
    ComPtr<IMFSourceReader> r;
    EXPECT_EQ(MFCreateSourceReaderFromURL(Fixture(name).c_str(), attributes, &r), S_OK) << name;
    return r;
  }
  // Asks for a decoded format by major type and subtype alone and leaves size, rate and the rest
  // for the reader to fill in. The result is returned unchecked because some tests expect a
  // refusal.
  static HRESULT SetOutput(IMFSourceReader* r, DWORD stream, const GUID& major, const GUID& sub) {
    ComPtr<IMFMediaType> t;
    MFCreateMediaType(&t);
    t->SetGUID(MF_MT_MAJOR_TYPE, major);
    t->SetGUID(MF_MT_SUBTYPE, sub);
    return r->SetCurrentMediaType(stream, nullptr, t.Get());
  }
  int64_t comBefore_ = 0;
};

TEST_F(MfReader, OpenFailuresUseThePlatformCodes) {
  ComPtr<IMFSourceReader> r;
  EXPECT_EQ(MFCreateSourceReaderFromURL(Fixture("missing.mp4").c_str(), nullptr, &r), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  std::string text = std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/not-media.txt";
  // The temporary stream is destroyed at the end of this statement, so the text is written and the
  // file closed before the reader opens it.
  std::ofstream(text) << "plain text, not a media file\n";
  EXPECT_EQ(MFCreateSourceReaderFromURL(std::basic_string<WCHAR>(text.begin(), text.end()).c_str(), nullptr, &r),
            MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  EXPECT_EQ(r.Get(), nullptr);
  // Takes away the fixture's start-up to see the reader refuse to open a valid file; the start-up
  // at the end restores the balance for TearDown.
  MFShutdown();
  EXPECT_EQ(MFCreateSourceReaderFromURL(Fixture("h264_aac.mp4").c_str(), nullptr, &r), MF_E_PLATFORM_NOT_INITIALIZED);
  MFStartup(MF_VERSION, MFSTARTUP_FULL);
}

// Looks at the reader before any output type is set, when it describes the streams as stored in
// the file. Streams can be named by the FIRST_VIDEO and FIRST_AUDIO constants or by index, and
// index 7 does not exist here.
TEST_F(MfReader, StreamsSelectionAndNativeTypes) {
  ComPtr<IMFSourceReader> r = Open("h264_aac.mp4");
  BOOL selected = FALSE;
  EXPECT_EQ(r->GetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &selected), S_OK);
  EXPECT_TRUE(selected);
  EXPECT_EQ(r->GetStreamSelection(7, &selected), MF_E_INVALIDSTREAMNUMBER);

  ComPtr<IMFMediaType> video, audio, none;
  ASSERT_EQ(r->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &video), S_OK);
  GUID g{};
  video->GetGUID(MF_MT_SUBTYPE, &g);
  EXPECT_EQ(g, MFVideoFormat_H264);
  UINT32 w = 0, h = 0, num = 0, den = 0;
  MFGetAttributeSize(video.Get(), MF_MT_FRAME_SIZE, &w, &h);
  MFGetAttributeRatio(video.Get(), MF_MT_FRAME_RATE, &num, &den);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  // Compared as a quotient, since the same rate can be written as different fractions, such as
  // 25/1 or 50/2.
  EXPECT_EQ((double)num / den, 25.0);
  ASSERT_EQ(r->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, &audio), S_OK);
  audio->GetGUID(MF_MT_SUBTYPE, &g);
  EXPECT_EQ(g, MFAudioFormat_AAC);
  EXPECT_EQ(MFGetAttributeUINT32(audio.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), 48000u);
  EXPECT_EQ(MFGetAttributeUINT32(audio.Get(), MF_MT_AUDIO_NUM_CHANNELS, 0), 2u);
  // Each native type has an index; this stream has only index 0, so index 1 marks the end of the
  // list.
  EXPECT_EQ(r->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 1, &none), MF_E_NO_MORE_TYPES);

  // Reading a stream that is not selected is refused.
  r->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
  DWORD flags = 0;
  ComPtr<IMFSample> s;
  EXPECT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &s), MF_E_INVALIDREQUEST);
  // The constant is valid, but this file holds no video stream, so it gets the same error as an
  // index out of range.
  EXPECT_EQ(ComPtr<IMFSourceReader>(Open("aac_440.m4a"))->GetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &selected),
            MF_E_INVALIDSTREAMNUMBER);

  PROPVARIANT duration;
  ASSERT_EQ(r->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &duration), S_OK);
  EXPECT_EQ(duration.vt, VT_UI8);
  // The duration is in 100 ns units: 1e7 is one second, and a tenth of a second either way is
  // allowed.
  EXPECT_NEAR((double)duration.uhVal.QuadPart, 1e7, 0.1e7);
  PropVariantClear(&duration);
}

// Asks for another rate first, then withdraws it, and reads the whole stream at the source rate.
// For 16-bit and float output alike, the sample times must join up and the total must match the
// length of the sound.
TEST_F(MfReader, AudioDecodesToPcmOrFloatAtTheSourceRate) {
  struct Case {
    const GUID* subtype;
    UINT32 bits;
  } cases[] = {{&MFAudioFormat_PCM, 16}, {&MFAudioFormat_Float, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    ComPtr<IMFSourceReader> r = Open("aac_440.m4a");
    ComPtr<IMFMediaType> want;
    MFCreateMediaType(&want);
    want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    want->SetGUID(MF_MT_SUBTYPE, *c.subtype);
    want->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 44100);  // not the source rate: resampled
    ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, want.Get()), S_OK);
    ComPtr<IMFMediaType> resampled;
    ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &resampled), S_OK);
    EXPECT_EQ(MFGetAttributeUINT32(resampled.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), 44100u);
    // Without a rate in the request the reader must go back to the source's 48000, and not keep
    // the 44100 of the earlier request.
    want->DeleteItem(MF_MT_AUDIO_SAMPLES_PER_SECOND);
    ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, want.Get()), S_OK);
    ComPtr<IMFMediaType> cur;
    ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &cur), S_OK);
    EXPECT_EQ(MFGetAttributeUINT32(cur.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), 48000u);
    EXPECT_EQ(MFGetAttributeUINT32(cur.Get(), MF_MT_AUDIO_BITS_PER_SAMPLE, 0), c.bits);
    // Bytes per frame over two channels: 16 / 8 * 2 = 4 for PCM and 32 / 8 * 2 = 8 for float.
    EXPECT_EQ(MFGetAttributeUINT32(cur.Get(), MF_MT_AUDIO_BLOCK_ALIGNMENT, 0), c.bits / 8 * 2);

    uint64_t frames = 0;
    LONGLONG expectedTime = 0;
    bool contiguousTimes = true;
    for (;;) {
      DWORD flags = 0;
      LONGLONG ts = 0;
      ComPtr<IMFSample> s;
      ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, &ts, &s), S_OK);
      // The end is a successful read with a flag and no sample, so the flag must be tested before
      // the sample is used.
      if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
        EXPECT_EQ(s.Get(), nullptr);
        break;
      }
      ASSERT_NE(s.Get(), nullptr);
      DWORD bytes = 0;
      s->GetTotalLength(&bytes);
      frames += bytes / (c.bits / 8 * 2);
      // Each sample must start where the one before it ended, the first at zero. One unit of slack
      // covers rounding: 1024 frames at 48 kHz last 213333.3 units, which a whole number cannot
      // hold.
      contiguousTimes = contiguousTimes && std::llabs(ts - expectedTime) <= 1;
      LONGLONG d = 0;
      s->GetSampleDuration(&d);
      expectedTime = ts + d;
    }
    EXPECT_TRUE(contiguousTimes);
    // Three seconds at 48000 are 144000 frames. Up to 2048 more are accepted, which is two AAC
    // frames of 1024 samples.
    EXPECT_GE(frames, 144000u);
    EXPECT_LE(frames, 144000u + 2048u);
    // The end of the stream stays the end.
    DWORD flags = 0;
    ComPtr<IMFSample> s;
    EXPECT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &s), S_OK);
    EXPECT_TRUE(flags & MF_SOURCE_READERF_ENDOFSTREAM);
  }
}

// Reads one picture of each format and checks that the type, the buffer and the pixels agree. NV12
// has one byte per sample and P010 two, so the expected sizes scale with bytesPerSample.
TEST_F(MfReader, VideoDecodesToPaddedNv12AndP010) {
  struct Case {
    const char* file;
    const GUID* subtype;
    DWORD bytesPerSample;
  } cases[] = {{"h264_aac.mp4", &MFVideoFormat_NV12, 1}, {"hevc10.mp4", &MFVideoFormat_P010, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ComPtr<IMFSourceReader> r = Open(c.file);
    ASSERT_EQ(SetOutput(r.Get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFMediaType_Video, *c.subtype), S_OK);
    ComPtr<IMFMediaType> cur;
    r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &cur);
    // The stride in the type is the packed one, 160 or 320 bytes. The pitch that Lock2D gives
    // further down is larger, so code that walks the rows must use the pitch.
    EXPECT_EQ(MFGetAttributeUINT32(cur.Get(), MF_MT_DEFAULT_STRIDE, 0), 160 * c.bytesPerSample);
    // Stored in whole 16-row blocks, with the picture's own size as the display aperture.
    UINT32 w = 0, h = 0;
    MFGetAttributeSize(cur.Get(), MF_MT_FRAME_SIZE, &w, &h);
    EXPECT_EQ(w, 160u);
    // 120 rows do not fill whole blocks of 16, so the stored height is 8 * 16 = 128, and the
    // aperture below says that only 120 of them are to be shown.
    EXPECT_EQ(h, 128u);
    MFVideoArea area{};
    UINT32 size = 0;
    ASSERT_EQ(cur->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (UINT8*)&area, sizeof(area), &size), S_OK);
    EXPECT_EQ(size, sizeof(MFVideoArea));
    EXPECT_EQ(area.Area.cx, 160);
    EXPECT_EQ(area.Area.cy, 120);
    DWORD flags = 0;
    LONGLONG ts = -1;
    ComPtr<IMFSample> s;
    ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &ts, &s), S_OK);
    ASSERT_NE(s.Get(), nullptr);
    // Times as stored: the HEVC encoder's B-frames delay the first picture by whole frames.
    EXPECT_EQ(ts % 400000, 0);
    if (c.bytesPerSample == 1) {
      EXPECT_EQ(ts, 0);
    }
    LONGLONG d = 0;
    s->GetSampleDuration(&d);
    // One frame at 25 per second: 40 ms, or 400000 units of 100 ns.
    EXPECT_EQ(d, 400000);
    ComPtr<IMFMediaBuffer> b;
    s->GetBufferByIndex(0, &b);
    ComPtr<IMF2DBuffer> planes;
    ASSERT_EQ(b->QueryInterface(__uuidof(IMF2DBuffer), (void**)&planes), S_OK);
    ComPtr<IMFDXGIBuffer> gpu;
    EXPECT_EQ(b->QueryInterface(__uuidof(IMFDXGIBuffer), (void**)&gpu), E_NOINTERFACE);  // pictures stay in memory
    DWORD contiguous = 0;
    planes->GetContiguousLength(&contiguous);
    // Counted over the stored 128 rows and without the pitch padding: 30720 bytes for NV12 and
    // 61440 for P010.
    EXPECT_EQ(contiguous, 160 * c.bytesPerSample * 128 * 3 / 2);
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    ASSERT_EQ(planes->Lock2D(&scan0, &pitch), S_OK);
    EXPECT_GT((DWORD)pitch, 160 * c.bytesPerSample);
    if (c.bytesPerSample == 2) {
      // P010 keeps its ten bits in the high bits of each 16-bit sample.
      bool lowBitsClear = true;
      // The mask covers the six low bits that ten-bit data leaves unused in a 16-bit sample.
      for (int x = 0; x < 160; ++x) lowBitsClear = lowBitsClear && (((const uint16_t*)scan0)[x] & 0x3F) == 0;
      EXPECT_TRUE(lowBitsClear);
    }
    // The picture is not blank: testsrc has bright and dark areas in its first row.
    BYTE lo = 255, hi = 0;
    for (DWORD x = 0; x < 160 * c.bytesPerSample; x += c.bytesPerSample) {
      // Picks the last byte of each sample. For P010 that is the high byte of a little-endian
      // value, so both formats can be judged on the same 0 to 255 scale.
      BYTE v = scan0[x + c.bytesPerSample - 1];
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
    EXPECT_GT(hi - lo, 32);
    planes->Unlock2D();
  }
}

TEST_F(MfReader, TimesAreAsStoredAndSeeksResumeAtTheKeyFrameBefore) {
  ComPtr<IMFSourceReader> r = Open("bframes.mp4");
  ASSERT_EQ(SetOutput(r.Get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFMediaType_Video, MFVideoFormat_NV12), S_OK);
  // Reads one sample and returns only its time. The flags go out through the pointer so that the
  // caller can notice the end of the stream.
  auto next = [&](DWORD* flags) {
    LONGLONG ts = -1;
    ComPtr<IMFSample> s;
    EXPECT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, flags, &ts, &s), S_OK);
    return ts;
  };
  // The edit list's 80 ms shift is not applied; frames follow every 40 ms in presentation order.
  DWORD flags = 0;
  std::vector<LONGLONG> times;
  for (int i = 0; i < 4; ++i) times.push_back(next(&flags));
  EXPECT_EQ(times, (std::vector<LONGLONG>{800000, 1200000, 1600000, 2000000}));

  // Key frames every 12 frames: 0.7 s resumes at the one shown at 0.56 s.
  PROPVARIANT pos;
  InitPropVariantFromInt64(7000000, &pos);
  // GUID_NULL means that the position is in 100 ns units, so 7000000 is 0.7 s. The first picture
  // is at 80 ms and key frames are 12 * 40 = 480 ms apart, which puts one at 560 ms and the next
  // at 1040 ms; the earlier one is chosen.
  ASSERT_EQ(r->SetCurrentPosition(GUID_NULL, pos), S_OK);
  EXPECT_EQ(next(&flags), 5600000);
  EXPECT_EQ(next(&flags), 6000000);
  // Changes only the type tag. With GUID_NULL the position must be a 64-bit integer, so the tag
  // alone is enough for a refusal.
  pos.vt = VT_R8;
  EXPECT_EQ(r->SetCurrentPosition(GUID_NULL, pos), MF_E_UNSUPPORTED_TIME_FORMAT);

  // The cap of 100 reads stops the loop if the end never comes, and the flag check after it then
  // fails.
  int count = 0;
  do {
    next(&flags);
  } while (!(flags & MF_SOURCE_READERF_ENDOFSTREAM) && ++count < 100);
  EXPECT_TRUE(flags & MF_SOURCE_READERF_ENDOFSTREAM);
  // Seeking back to the start after the end decodes again.
  InitPropVariantFromInt64(0, &pos);
  ASSERT_EQ(r->SetCurrentPosition(GUID_NULL, pos), S_OK);
  // The end flag must not outlast a seek: the first picture and its time come back as on the first
  // read.
  EXPECT_EQ(next(&flags), 800000);
  EXPECT_FALSE(flags & MF_SOURCE_READERF_ENDOFSTREAM);
}

// The stream changes picture size halfway. The read that delivers the first picture of the new
// size carries the change flag, and the current type already describes that picture when the read
// returns.
TEST_F(MfReader, PictureSizeChangeIsFlaggedWithTheNewCurrentType) {
  ComPtr<IMFSourceReader> r = Open("size_change.ts");
  ASSERT_EQ(SetOutput(r.Get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFMediaType_Video, MFVideoFormat_NV12), S_OK);
  int samples = 0, changedAt = -1, changes = 0;
  for (int i = 0; i < 100; ++i) {
    DWORD flags = 0;
    ComPtr<IMFSample> s;
    ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &s), S_OK);
    if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
      ++changes;
      // Samples counted so far, which is the index of the flagged picture: 10 means that ten
      // pictures of the old size came before it.
      changedAt = samples;
      ComPtr<IMFMediaType> cur;
      ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &cur), S_OK);
      UINT32 w = 0, h = 0;
      MFGetAttributeSize(cur.Get(), MF_MT_FRAME_SIZE, &w, &h);
      EXPECT_EQ(w, 96u);
      EXPECT_EQ(h, 64u);
      // 64 rows are four whole blocks of 16, so nothing is padded and no aperture is needed. Here
      // w only receives the unused size.
      EXPECT_EQ(cur->GetBlobSize(MF_MT_MINIMUM_DISPLAY_APERTURE, &w), MF_E_ATTRIBUTENOTFOUND);
      DWORD length = 0;
      s->GetTotalLength(&length);
      // Two-dimensional NV12 without padding: 96 * 64 * 3 / 2 = 9216 bytes.
      EXPECT_EQ(length, 96u * 64 * 3 / 2);
    }
    // Leaves before the count goes up, so the empty read at the end is not taken for a picture.
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    ++samples;
  }
  EXPECT_EQ(samples, 20);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(changedAt, 10);
}

// With a device manager, pictures are slices of texture arrays on the manager's device: the
// first one changes the type to the padded storage size, a slice comes free with its sample, and
// a format the device cannot decode fails as the platform does. The manager must hold a device.
TEST_F(MfReader, DeviceManagerGivesTextureSlicesOnItsDevice) {
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                              nullptr, nullptr),
            S_OK);
  // ResetDevice must be called with this token, or the manager refuses the device.
  UINT token = 0;
  ComPtr<IMFDXGIDeviceManager> manager;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
  ComPtr<IMFAttributes> attributes;
  MFCreateAttributes(&attributes, 1);
  attributes->SetUnknown(MF_SOURCE_READER_D3D_MANAGER, manager.Get());
  {
    // Opening succeeds although the manager holds no device yet; the lack is reported only when a
    // decoded video type is asked for.
    ComPtr<IMFSourceReader> r = Open("h264_aac.mp4", attributes.Get());
    EXPECT_EQ(SetOutput(r.Get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFMediaType_Video, MFVideoFormat_NV12),
              (HRESULT)0x80041000);  // MF_E_DXGI_DEVICE_NOT_INITIALIZED
  }
  ASSERT_EQ(manager->ResetDevice(device.Get(), token), S_OK);
  // With the second argument false the P010 request below is refused, and with true the same
  // request succeeds.
  wt::SetHardwareVideoOutput(true, false);
  ComPtr<IMFSourceReader> r = Open("hevc10_pq.mp4", attributes.Get());
  EXPECT_EQ(SetOutput(r.Get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFMediaType_Video, MFVideoFormat_P010),
            MF_E_TOPO_CODEC_NOT_FOUND);
  wt::SetHardwareVideoOutput(true, true);
  // The same reader is used again after the refusal, so a failed type request must leave it
  // usable.
  ASSERT_EQ(SetOutput(r.Get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFMediaType_Video, MFVideoFormat_P010), S_OK);
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &type), S_OK);
  UINT32 w = 0, h = 0;
  MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &w, &h);
  EXPECT_EQ(h, 90u);  // the native size until the first picture
  std::vector<UINT> slices;
  for (int i = 0; i < 12; ++i) {
    DWORD flags = 0;
    ComPtr<IMFSample> sample;
    ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample), S_OK);
    ASSERT_TRUE(sample);
    // Only the first read may carry the change flag. It marks the step from the native height of
    // 90 to the stored height of 96, which is six blocks of 16.
    EXPECT_EQ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0, i == 0);
    ComPtr<IMFMediaBuffer> buffer;
    sample->GetBufferByIndex(0, &buffer);
    ComPtr<IMFDXGIBuffer> dxgi;
    ASSERT_EQ(buffer.As(&dxgi), S_OK);
    ComPtr<ID3D11Texture2D> texture;
    ASSERT_EQ(dxgi->GetResource(__uuidof(ID3D11Texture2D), (void**)&texture), S_OK);
    // Starts at a value the test does not expect, so a call that fails to write the index shows up
    // in the list checked at the end.
    UINT slice = 99;
    dxgi->GetSubresourceIndex(&slice);
    slices.push_back(slice);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_P010);
    EXPECT_EQ(desc.Width, 160u);
    EXPECT_EQ(desc.Height, 96u);
    ComPtr<ID3D11Device> owner;
    texture->GetDevice(&owner);
    EXPECT_EQ(owner.Get(), device.Get());
    // Lock gives the picture rows packed; the texture holds them at its own pitch.
    std::vector<uint8_t> bytes;
    UINT pitch = 0, rows = 0;
    ASSERT_TRUE(wt::ReadTexture(texture.Get(), slice, &bytes, &pitch, &rows));
    // Height 96 with its chroma rows: 96 * 3 / 2 = 144.
    EXPECT_EQ(rows, 96u * 3 / 2);
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    // Packed rows of 160 two-byte samples: 320 * 144 = 46080 bytes.
    EXPECT_EQ(length, 160u * 2 * rows);
    // Compares row 50 in both views. It starts at 320 * 50 in the packed data and at pitch * 50 in
    // the texture copy, so mixing up the two strides would be noticed.
    EXPECT_EQ(memcmp(data + 320 * 50, bytes.data() + pitch * 50, 320), 0);
    buffer->Unlock();
  }
  ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &type), S_OK);
  MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &w, &h);
  EXPECT_EQ(h, 96u);
  // Each sample was let go before the next read, so one slice served them all.
  EXPECT_EQ(slices, std::vector<UINT>(12, 0u));
  // The texture arrays live as long as the reader or a sample needs them. All samples are gone by
  // now, so releasing the reader must free the last texture.
  r.Reset();
  EXPECT_EQ(wt::LiveObjects("texture"), 0);
}

// Records what an asynchronous reader delivers, with the thread it arrives on.
class Recorder final : public IMFSourceReaderCallback {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFSourceReaderCallback)) {
      *ppv = static_cast<IMFSourceReaderCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counts without ever deleting, since the object lives on the test's stack; the count is there
  // for the check at the end of the test.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Notes whether a sample came but keeps no reference to it, so the recorder never holds layer
  // objects alive. It also copies flushReturned at the moment of arrival, which is how a late
  // delivery is told apart afterwards.
  STDMETHODIMP OnReadSample(HRESULT hr, DWORD, DWORD flags, LONGLONG ts, IMFSample* s) override {
    std::lock_guard<std::mutex> g(m);
    reads.push_back({hr, flags, ts, s != nullptr, flushReturned});
    thread = std::this_thread::get_id();
    cv.notify_all();
    return S_OK;
  }
  STDMETHODIMP OnFlush(DWORD) override {
    std::lock_guard<std::mutex> g(m);
    ++flushes;
    cv.notify_all();
    return S_OK;
  }
  STDMETHODIMP OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }
  // The predicate runs with m held, so it can read the recorder's fields directly and must not
  // lock m itself. Returns false if it does not come true within five seconds.
  template <typename P>
  bool WaitFor(P p) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(5), p);
  }

  struct Read {
    HRESULT hr;
    DWORD flags;
    LONGLONG ts;
    bool sample;
    // Whether the test had already noted the return of Flush when this read arrived.
    bool afterFlush;
  };
  std::atomic<ULONG> refs{1};
  std::mutex m;
  std::condition_variable cv;
  std::vector<Read> reads;
  int flushes = 0;
  // Set by the test and read in OnReadSample, both under m.
  bool flushReturned = false;
  std::thread::id thread;
};

TEST_F(MfReader, AsynchronousReadsArriveOnALayerThreadAndFlushCancels) {
  // Declared outside the inner block, so it outlives the reader that calls it and its count can be
  // checked after the reader is gone.
  Recorder rec;
  {
    ComPtr<IMFAttributes> a;
    MFCreateAttributes(&a, 1);
    a->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, &rec);
    ComPtr<IMFSourceReader> r = Open("h264_aac.mp4", a.Get());
    ASSERT_EQ(SetOutput(r.Get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM, MFMediaType_Audio, MFAudioFormat_PCM), S_OK);
    DWORD flags = 0;
    // In asynchronous mode results come only through the callback, so passing even one output
    // pointer is an error.
    EXPECT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, nullptr), E_INVALIDARG);
    ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(rec.WaitFor([&] { return rec.reads.size() == 1; }));
    EXPECT_NE(rec.thread, std::this_thread::get_id());
    EXPECT_EQ(rec.reads[0].hr, S_OK);
    EXPECT_TRUE(rec.reads[0].sample);

    // Reads still queued when Flush returns are never delivered; OnFlush follows.
    for (int i = 0; i < 20; ++i) r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, nullptr, nullptr, nullptr);
    // Flush does not wait for OnFlush; the test waits for that separately below.
    ASSERT_EQ(r->Flush(MF_SOURCE_READER_FIRST_AUDIO_STREAM), S_OK);
    {
      // Takes the lock that the callback also takes, so every read recorded from here on is marked
      // as late.
      std::lock_guard<std::mutex> g(rec.m);
      rec.flushReturned = true;
    }
    ASSERT_TRUE(rec.WaitFor([&] { return rec.flushes == 1; }));
    {
      std::lock_guard<std::mutex> g(rec.m);
      for (const auto& read : rec.reads) EXPECT_FALSE(read.afterFlush);
      // One read before the loop and at most 20 from it. How many of the 20 got through before
      // Flush depends on timing, so only the upper bound is checked.
      EXPECT_LE(rec.reads.size(), 21u);
    }

    // Once OnFlush has come, nothing is outstanding: the reader can be repositioned at once.
    PROPVARIANT pos;
    InitPropVariantFromInt64(5000000, &pos);
    EXPECT_EQ(r->SetCurrentPosition(GUID_NULL, pos), S_OK);
    // Read without the lock, which works because no request is outstanding and so no callback can
    // be changing the vector.
    size_t count = rec.reads.size();
    r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(rec.WaitFor([&] { return rec.reads.size() == count + 1; }));
    EXPECT_EQ(rec.reads.back().hr, S_OK);
    // Audio resumes at or before the position asked for, here 0.5 s, and not after it.
    EXPECT_LE(rec.reads.back().ts, 5000000);

    // A failed read reaches the callback as its status.
    wt::FailCall("IMFSourceReader::ReadSample", 1, (uint32_t)E_FAIL);
    size_t before = rec.reads.size();
    r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(rec.WaitFor([&] { return rec.reads.size() == before + 1; }));
    // The request itself is queued as usual; the error appears in the callback's status, together
    // with the ERROR flag.
    EXPECT_EQ(rec.reads.back().hr, E_FAIL);
    EXPECT_TRUE(rec.reads.back().flags & MF_SOURCE_READERF_ERROR);
    // Disarms the injection so that it cannot touch reads in later tests.
    wt::ClearFailures();
  }
  // Releasing the reader let go of the callback.
  EXPECT_EQ(rec.refs.load(), 1u);
}

}  // namespace

namespace {

// The file decoded by the ffmpeg command to interleaved float at `channels` channels.
std::vector<float> FfmpegFloat(const std::string& name, int channels) {
  // Raw 32-bit little-endian floats go to standard output, with logging cut to errors and standard
  // input left alone. The path is in single quotes so that spaces in it do not split the argument.
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i '" + std::string(TEMBRIX_BINARY_DIR) +
                    "/media_fixtures/" + name + "' -ac " + std::to_string(channels) + " -f f32le -";
  std::vector<float> out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result stands for failure, and the caller checks for it before comparing.
  if (!p) return out;
  float buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

}  // namespace

// Compares the reader's output sample by sample with the ffmpeg command's for the same file and
// channel count. The cases cover equal counts, mixing up and mixing down, so the layer has to use
// the same mixing weights as the command.
TEST_F(MfReader, FloatAudioComesAtTheChannelCountAsked) {
  struct Case {
    const char* file;
    UINT32 channels;
  } cases[] = {{"mono_44k.wav", 1}, {"mono_44k.wav", 2}, {"six_48k.wav", 2}, {"six_48k.wav", 6},
               {"six_48k.wav", 8}, {"lossless.flac", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " to " + std::to_string(c.channels));
    ComPtr<IMFSourceReader> r = Open(c.file);
    ComPtr<IMFMediaType> want;
    MFCreateMediaType(&want);
    want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    want->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    // Only the channel count is requested; the rate is left out, so the source rate stays and no
    // resampling blurs the comparison.
    want->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, c.channels);
    ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, want.Get()), S_OK);
    ComPtr<IMFMediaType> cur;
    ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &cur), S_OK);
    EXPECT_EQ(MFGetAttributeUINT32(cur.Get(), MF_MT_AUDIO_NUM_CHANNELS, 0), c.channels);
    // Four bytes per float for each channel, so six channels give 24 bytes per frame.
    EXPECT_EQ(MFGetAttributeUINT32(cur.Get(), MF_MT_AUDIO_BLOCK_ALIGNMENT, 0), c.channels * 4);

    std::vector<float> ours;
    for (;;) {
      DWORD flags = 0;
      ComPtr<IMFSample> s;
      ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &s), S_OK);
      if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
      ComPtr<IMFMediaBuffer> b;
      ASSERT_EQ(s->ConvertToContiguousBuffer(&b), S_OK);
      BYTE* data = nullptr;
      DWORD length = 0;
      ASSERT_EQ(b->Lock(&data, nullptr, &length), S_OK);
      // The length is in bytes, so it is added to the byte pointer before the cast; 4096 bytes
      // append 1024 floats.
      ours.insert(ours.end(), (const float*)data, (const float*)(data + length));
      b->Unlock();
    }
    std::vector<float> theirs = FfmpegFloat(c.file, (int)c.channels);
    ASSERT_FALSE(theirs.empty());
    // Equal lengths are required first, because the loop below indexes both vectors with the same
    // counter.
    ASSERT_EQ(ours.size(), theirs.size());
    // Stops at the first sample that differs and prints its index, where an EXPECT could report
    // thousands of them.
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], theirs[i], 1e-6f) << i;
  }
  // Outside 1..8 the type is refused.
  ComPtr<IMFSourceReader> r = Open("six_48k.wav");
  ComPtr<IMFMediaType> want;
  MFCreateMediaType(&want);
  want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  want->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
  // One above the highest accepted count; the type is refused when it is set and not at the first
  // read.
  want->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 9);
  EXPECT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, want.Get()), MF_E_INVALIDMEDIATYPE);
}
