/*
 * Runs synthetic and decoded NV12 frames through ConvertDecodedFrame and checks the BGRA pixels,
 * upload textures, error texts and job queue that result. A typical test makes a device, binds a
 * FrameConverter to it with CreateVideoProcessingContext, wraps a fake buffer in a DecodedFrame
 * and then reads the job at the front of the queue. HDR output is judged against Reference, a
 * double-precision model of the tone mapping, and one decoded frame against ffmpeg. Some tests set
 * process-wide switches in wincompat::testing, which have to be put back before the next test
 * creates its device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FrameConverter.h"
#include "FrameTestSupport.h"
#include "PlaybackTestSupport.h"
#include "wincompat/d3d11_testing.h"
#include "wincompat/testing.h"

using namespace frame_test;

namespace {

// Folds success and refusal into one comparable string: the exception's text, or an empty string
// when nothing was thrown. Table tests can therefore hold "" for the cases that must convert.
std::string ConversionError(FrameConverter& c, const DecodedFrame& f) {
  try {
    ConvertDecodedFrame(c, f, 1.0);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Polls the job's fence once without flushing. GetData answers S_FALSE, itself a success code,
// while the GPU is still busy, so the result must be compared with S_OK and not merely tested for
// success.
bool Completed(FrameConverter& c, const GPUJob& job) {
  BOOL done = FALSE;
  return c.context->GetData(job.fence.Get(), &done, sizeof done, D3D11_ASYNC_GETDATA_DONOTFLUSH) == S_OK && done;
}

TEST(FrameConversion, LetterboxedApertureIsCentredOnBlack) {
  // 1920x1080 storage whose top 800 rows are the picture; below them lies what the aperture cuts.
  Gpu gpu = MakeGpu();
  FrameConverter c;
  CreateVideoProcessingContext(c, gpu.device.Get(), 1920, 1080);
  auto* buffer = new FakeBuffer(Planar(1920, 1080, 800, 180, 128, 128, 40, false), false);
  DecodedFrame frame = FrameOf(buffer, 1920, 1080, 1920, 800);
  // Gives up the creation reference once the frame has been built; from here the buffer lives
  // through the frame, and the raw pointer must not be used again.
  buffer->Release();
  ConvertDecodedFrame(c, frame, 1.0);
  ASSERT_EQ(c.jobs.size(), 1u);
  const GPUJob& job = c.jobs.front();
  EXPECT_TRUE(Completed(c, job));
  EXPECT_DOUBLE_EQ(job.requestedSeconds, 1.0);
  // (180 - 16) / 219 * 255 is 190.96, so 191 is expected in each colour channel.
  const int grey = (int)std::lround((180 - 16) / 219.0 * 255);  // BT.709 studio luma, neutral chroma
  // The 800 picture rows leave 1080 - 800 = 280 rows, 140 above and 140 below, so the picture
  // fills rows 140 to 939. The sampled rows stand on both sides of each edge, where an offset
  // wrong by one row would show.
  for (int y : {0, 139, 140, 500, 939, 940, 1079}) {
    for (int x : {0, 960, 1919}) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      const auto px = Pixel(job.bgraTexture.Get(), x, y);
      const int expected = (y >= 140 && y < 940) ? grey : 0;
      EXPECT_NEAR(px[0], expected, 1);
      EXPECT_NEAR(px[1], expected, 1);
      EXPECT_NEAR(px[2], expected, 1);
      EXPECT_EQ(px[3], 255);
    }
  }
}

TEST(FrameConversion, ProcessorIsRebuiltOnlyWhenTheDisplaySizeChanges) {
  Gpu gpu = MakeGpu();
  FrameConverter c;
  CreateVideoProcessingContext(c, gpu.device.Get(), 64, 36);
  // The counter is compared by difference, so processors made by earlier tests or while the
  // context was set up do not count.
  const uint64_t before = wincompat::testing::CallCount("ID3D11VideoDevice::CreateVideoProcessor");
  const struct {
    uint32_t displayWidth, displayHeight;
    // The first frame makes a processor, a repeated size reuses it and 64x30 makes the second. The
    // size 0x0 makes the third, and the 64x36 after it makes none, which shows that a zero display
    // size is handled as the full 64x36 storage.
    uint64_t processorsMade;
  } steps[] = {{64, 36, 1}, {64, 36, 1}, {64, 30, 2}, {64, 30, 2}, {0, 0, 3}, {64, 36, 3}};
  for (const auto& s : steps) {
    auto* buffer = new FakeBuffer(Planar(64, 36, 36, 100, 128, 128, 100, false), false);
    DecodedFrame frame = FrameOf(buffer, 64, 36, s.displayWidth, s.displayHeight);
    buffer->Release();
    ConvertDecodedFrame(c, frame, 0.0);
    // Drops the job so that six conversions in a row stay clear of the limit of three waiting
    // jobs.
    c.jobs.pop_front();
    EXPECT_EQ(wincompat::testing::CallCount("ID3D11VideoDevice::CreateVideoProcessor") - before, s.processorsMade)
        << s.displayWidth << "x" << s.displayHeight;
  }
}

TEST(FrameConversion, ColourSpacesOfSdrFrames) {
  const std::string unavailable = "Native HDR-to-SDR conversion is unavailable on this graphics device";
  // Matrix codes 4 and 5 need the version-1 video interfaces and a passing conversion check, and
  // lacking either gives the same error. Codes 1 and 2 convert even when the interfaces are off or
  // the check refuses.
  const struct {
    const char* name;
    bool version1, refuse;
    uint32_t matrix;
    std::string error;
  } cases[] = {
      {"BT.2020 with version-1 interfaces", true, false, 4, ""},
      {"BT.2020 without version-1 interfaces", false, false, 4, unavailable},
      {"BT.2020 refused by the conversion check", true, true, 5, unavailable},
      {"BT.709 without version-1 interfaces", false, false, 1, ""},
      {"BT.601 refused by the conversion check", true, true, 2, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Both switches are set before MakeGpu so that the device and the context are created under
    // them.
    wincompat::testing::SetVideoVersion1(k.version1);
    wincompat::testing::RefuseVideoConversions(k.refuse);
    Gpu gpu = MakeGpu();
    FrameConverter c;
    CreateVideoProcessingContext(c, gpu.device.Get(), 16, 16);
    auto* buffer = new FakeBuffer(Planar(16, 16, 16, 120, 100, 150, 120, false), false);
    DecodedFrame frame = FrameOf(buffer, 16, 16, 16, 16);
    buffer->Release();
    frame.matrix = k.matrix;
    EXPECT_EQ(ConversionError(c, frame), k.error);
    // A refused frame must leave no job behind, not even a half-built one.
    EXPECT_EQ(c.jobs.size(), k.error.empty() ? 1u : 0u);
    // Restores the switches for the next case and for later tests. An ASSERT added to this loop
    // would return early and skip the reset.
    wincompat::testing::ResetD3D11();
  }
}

TEST(FrameConversion, SoftwareBufferLayouts) {
  const uint32_t w = 64, h = 36;
  const size_t size = (size_t)w * h * 3 / 2;
  const struct {
    const char* name;
    bool planar;
    // For 2-D buffers the allocation height follows from the byte count, bytes * 2 / (3 * 64). So
    // 3840 bytes give 40 rows, 3552 give an odd 37, 3457 give no whole number, and 3264 give 34,
    // fewer than the 36 of the picture.
    size_t bytes;
    uint32_t storageHeight, displayHeight;
    std::string error;
    // Height expected of the upload texture, padding rows included; refused cases hold 0, which is
    // never compared.
    UINT uploadRows;
  } cases[] = {
      {"plain buffer of the exact size", false, size, h, h, "", h},
      {"plain buffer with another stride", false, size + w, h, h, "unknown software NV12 stride", 0},
      {"2-D buffer with padding rows", true, (size_t)w * 40 * 3 / 2, h, h, "", 40},
      {"2-D buffer of an odd allocation height", true, (size_t)w * (h + 1) * 3 / 2, h, h, "odd NV12 allocation height", 0},
      {"2-D buffer of no whole rows", true, size + 1, h, h, "unexpected NV12 planar allocation", 0},
      {"2-D buffer shorter than the picture", true, size - 3 * w, h, h, "unexpected NV12 planar allocation", 0},
      {"storage smaller than the picture", false, size, h, h + 2, "invalid decoded NV12 storage dimensions", 0},
  };
  Gpu gpu = MakeGpu();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FrameConverter c;
    CreateVideoProcessingContext(c, gpu.device.Get(), w, h + 2);
    auto* buffer = new FakeBuffer(std::vector<BYTE>(k.bytes, 128), k.planar);
    DecodedFrame frame = FrameOf(buffer, w, k.storageHeight, w, k.displayHeight);
    buffer->Release();
    EXPECT_EQ(ConversionError(c, frame), k.error);
    if (!k.error.empty()) continue;
    ASSERT_EQ(c.jobs.size(), 1u);
    // The upload texture is reached through the job's input view, which shows how many rows were
    // really allocated for it.
    ComPtr<ID3D11Resource> upload;
    c.jobs.front().processorInputView->GetResource(&upload);
    ComPtr<ID3D11Texture2D> texture;
    ASSERT_EQ(upload.As(&texture), S_OK);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    EXPECT_EQ(desc.Height, k.uploadRows);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_NV12);
  }
}

// The tone-mapping pipeline written out here in double precision, to check the shader against.
double Reference(bool hlg, bool tenBit, bool full, int matrixCode, bool wide, int yCode, int cbCode, int crCode,
                 int channel) {
  const double maxCode = tenBit ? 1023 : 255;
  double y, cb, cr;
  // Full range divides by the largest code and centres chroma on 0.5. Limited range subtracts the
  // black code and divides by the nominal span, so ten-bit luma 1023 gives 959 / 876 = 1.095,
  // above 1 until the clamp below.
  if (full) {
    y = yCode / maxCode, cb = cbCode / maxCode - 0.5, cr = crCode / maxCode - 0.5;
  } else if (tenBit) {
    y = (yCode - 64) / 876.0, cb = (cbCode - 512) / 896.0, cr = (crCode - 512) / 896.0;
  } else {
    y = (yCode - 16) / 219.0, cb = (cbCode - 128) / 224.0, cr = (crCode - 128) / 224.0;
  }
  // Luma weights by matrixCode: 2 is BT.2020, 1 is BT.601 and anything else BT.709. This numbering
  // is Reference's own and differs from the frame's matrix field.
  const double kr = matrixCode == 2 ? 0.2627 : matrixCode == 1 ? 0.299 : 0.2126;
  const double kb = matrixCode == 2 ? 0.0593 : matrixCode == 1 ? 0.114 : 0.0722;
  double rgb[3] = {y + 2 * (1 - kr) * cr, 0, y + 2 * (1 - kb) * cb};
  // Green has no chroma sample of its own; it is solved from y = kr * r + kg * g + kb * b, so red
  // and blue must be known first.
  rgb[1] = (y - kr * rgb[0] - kb * rgb[2]) / (1 - kr - kb);
  for (double& v : rgb) v = std::clamp(v, 0.0, 1.0);
  double light[3];
  if (!hlg) {  // SMPTE ST 2084, relative to 203 cd/m2
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    for (int k = 0; k < 3; ++k) {
      const double e = std::pow(rgb[k], 1 / m2);
      // The max keeps the base of pow from going negative near black, which would give NaN. At
      // code value 1 the fraction is 0.1640625 / 0.1640625 = 1, so peak white becomes 10000 / 203
      // = 49.26.
      light[k] = std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), 1 / m1) * 10000 / 203;
    }
  } else {  // ARIB STD-B67 inverse OETF with the system gamma 1.2 OOTF, at 1000 cd/m2
    const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    double s[3];
    // The two branches meet at 0.5, where both give 1/12.
    for (int k = 0; k < 3; ++k) s[k] = rgb[k] <= 0.5 ? rgb[k] * rgb[k] / 3 : (std::exp((rgb[k] - c) / a) + b) / 12;
    const double ys = wide ? 0.2627 * s[0] + 0.6780 * s[1] + 0.0593 * s[2] : 0.2126 * s[0] + 0.7152 * s[1] + 0.0722 * s[2];
    // All three channels get the same factor, the scene luminance to the power 0.2, so the system
    // gamma changes brightness but not the ratio between channels. Full white ends at 1000 / 203 =
    // 4.93.
    for (int k = 0; k < 3; ++k) light[k] = s[k] * std::pow(std::max(ys, 1e-8), 0.2) * 1000 / 203;
  }
  if (wide) {
    // Converts linear BT.2020 light to BT.709. Each row adds up to about 1, so neutral colours
    // stay neutral. The result goes to a separate array because every row reads all three inputs.
    const double m[3][3] = {{1.660491, -0.587641, -0.072850}, {-0.124550, 1.132900, -0.008349},
                            {-0.018151, -0.100579, 1.118730}};
    double out[3];
    for (int r = 0; r < 3; ++r) out[r] = m[r][0] * light[0] + m[r][1] * light[1] + m[r][2] * light[2];
    std::copy(out, out + 3, light);
  }
  // Saturated wide-gamut colours fall outside BT.709 and turn negative in the matrix; they are cut
  // before luminance is taken.
  for (double& v : light) v = std::max(v, 0.0);
  const double lum = 0.2126 * light[0] + 0.7152 * light[1] + 0.0722 * light[2];
  // Luminance up to 0.75 passes unchanged and the rest is bent towards 1 without reaching it: 1.75
  // gives 0.75 + 0.25 * 1 / 2 = 0.875.
  const double mapped = lum <= 0.75 ? lum : 0.75 + 0.25 * (lum - 0.75) / (lum - 0.75 + 1);
  double peak = 0;
  // Scaling by mapped over original luminance keeps the hue; the floor of 1e-8 avoids dividing by
  // zero for black. The peak has to be complete before the next line uses it.
  for (double& v : light) v *= mapped / std::max(lum, 1e-8), peak = std::max(peak, v);
  // A saturated colour can still have a channel above 1 after tone mapping, so all channels are
  // divided by the peak instead of clipping that one.
  const double v = light[channel] / std::max(1.0, peak);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

TEST(FrameConversion, HdrShaderOutput) {
  const struct {
    const char* name;
    uint32_t transfer;
    bool tenBit, full;
    uint32_t matrix, primaries;
    int y, cb, cr;
  } cases[] = {
      {"PQ ten-bit limited white", 15, true, false, 9, 9, 1023, 512, 512},
      {"PQ ten-bit limited colour", 15, true, false, 9, 9, 520, 470, 600},
      {"HLG ten-bit limited colour", 16, true, false, 9, 9, 600, 400, 700},
      {"HLG eight-bit full BT.709", 16, false, true, 1, 2, 200, 90, 170},
  };
  Gpu gpu = MakeGpu();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FrameConverter c;
    CreateVideoProcessingContext(c, gpu.device.Get(), 16, 8);
    auto* buffer = new FakeBuffer(Planar(16, 8, 8, k.y, k.cb, k.cr, k.y, k.tenBit), false);
    DecodedFrame frame = FrameOf(buffer, 16, 8, 16, 8);
    buffer->Release();
    frame.transferFunction = k.transfer;
    frame.tenBit = k.tenBit;
    frame.nominalRange = k.full ? 1 : 2;
    // The table's 9 stands for the BT.2020 matrix, which the frame's own field writes as 4; the
    // other codes are passed on as they are.
    frame.matrix = k.matrix == 9 ? 4 : k.matrix;
    frame.primaries = k.primaries;
    ConvertDecodedFrame(c, frame, 2.0);
    ASSERT_EQ(c.jobs.size(), 1u);
    const GPUJob& job = c.jobs.front();
    EXPECT_TRUE(Completed(c, job));
    const auto px = Pixel(job.bgraTexture.Get(), 7, 3);
    const int matrixCode = frame.matrix == 4 ? 2 : frame.matrix == 2 ? 1 : 0;
    for (int ch = 0; ch < 3; ++ch) {
      const double expected = Reference(k.transfer == 16, k.tenBit, k.full, matrixCode, k.primaries == 9, k.y, k.cb,
                                        k.cr, ch);
      // Pixels are stored blue first, so channel 0, red, is at index 2.
      EXPECT_NEAR(px[2 - ch], expected * 255, 0.75) << "channel " << ch;
    }
    // Pins Reference itself to a fixed number, so a mistake shared with the shader cannot pass.
    // White at 49.26 maps to 0.99495, which the sRGB curve turns into 0.99778, or 254.4 as a byte.
    if (k.y == 1023) {
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(Reference(false, true, false, 2, true, 1023, 512, 512, ch), 0.99778, 5e-5);
      EXPECT_NEAR(px[0], 0.99778 * 255, 0.75);
    }
  }
}

TEST(FrameConversion, QueueBoundAndRetirement) {
  Gpu gpu = MakeGpu();
  FrameConverter c;
  CreateVideoProcessingContext(c, gpu.device.Get(), 16, 16);
  auto convert = [&] {
    auto* buffer = new FakeBuffer(Planar(16, 16, 16, 100, 128, 128, 100, false), false);
    DecodedFrame frame = FrameOf(buffer, 16, 16, 16, 16);
    buffer->Release();
    return ConversionError(c, frame);
  };
  // Keeps the fences pending, so that finished jobs cannot leave the queue and hide the bound.
  wincompat::testing::HoldGpuCompletion(gpu.device.Get(), true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(convert(), "");
  EXPECT_EQ(convert(), "GPU queue exceeded bound");
  EXPECT_EQ(c.jobs.size(), 3u);
  EXPECT_FALSE(Completed(c, c.jobs.front()));

  // A failing completion poll stops retirement with its text; the jobs stay for the destructor.
  wincompat::testing::FailCall("ID3D11DeviceContext::GetData", 1, (uint32_t)DXGI_ERROR_DEVICE_REMOVED);
  // Capture starts before the call because RetireGpuJobs reports the failure on stderr and does
  // not throw it.
  wincompat::testing::CaptureStderr();
  RetireGpuJobs(c);
  EXPECT_EQ(wincompat::testing::TakeStderr(),
            "[ControlledPlayback] GPU retirement error: GPU completion: HRESULT=0x887A0005\n");
  EXPECT_EQ(c.jobs.size(), 3u);
  // With completion allowed and the one injected failure spent, the same call now empties the
  // queue.
  wincompat::testing::HoldGpuCompletion(gpu.device.Get(), false);
  RetireGpuJobs(c);
  EXPECT_TRUE(c.jobs.empty());
}

TEST(FrameConversion, HardwareFrameIsReadFromItsArraySlice) {
  Gpu gpu = MakeGpu();
  D3D11_TEXTURE2D_DESC desc{16, 8, 1, 4, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  ComPtr<ID3D11Texture2D> array;
  ASSERT_EQ(gpu.device->CreateTexture2D(&desc, nullptr, &array), S_OK);
  UINT pitch = 0;
  std::vector<uint8_t> ignored;
  // Only the pitch is wanted here; the bytes read are thrown away.
  ASSERT_TRUE(wincompat::testing::ReadTexture(array.Get(), 2, &ignored, &pitch, nullptr));
  std::vector<BYTE> packed = Planar(16, 8, 8, 235, 128, 128, 235, false), rows(pitch * 12);
  // An 8-row NV12 picture has 8 luma and 4 chroma rows, 12 in all. They are copied one by one
  // because the texture's pitch may exceed the 16 bytes of a packed row.
  for (int r = 0; r < 12; ++r) memcpy(&rows[r * pitch], &packed[r * 16], 16);
  ASSERT_TRUE(wincompat::testing::WriteTexture(array.Get(), 2, rows.data(), pitch));
  FrameConverter c;
  CreateVideoProcessingContext(c, gpu.device.Get(), 16, 8);
  auto* buffer = new FakeTextureBuffer(array.Get(), 2);
  DecodedFrame frame = FrameOf(buffer, 16, 8, 16, 8);
  buffer->Release();
  ConvertDecodedFrame(c, frame, 0.5);
  ASSERT_EQ(c.jobs.size(), 1u);
  EXPECT_EQ(Pixel(c.jobs.front().bgraTexture.Get(), 5, 5)[1], 255);  // studio white from slice 2
}

// A frame as the video decoder hands it out (a slice of its texture array on the decoder device),
// converted and compared with ffmpeg's own conversion of the same frame to BGRA.
TEST(FrameConversion, DecodedFrameMatchesFfmpeg) {
  const std::string file = std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/bframes.mp4";
  // The process id keeps test runs in parallel from writing the same file.
  const std::string out =
      (std::filesystem::temp_directory_path() / ("tembrix_bgra_" + std::to_string(getpid()) + ".raw")).string();
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + file +
                              "' -frames:v 1 -vf scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=bgra "
                              "-f rawvideo '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<uint8_t> reference(160 * 120 * 4);
  {
    std::ifstream in(out, std::ios::binary);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(reference.data()), (std::streamsize)reference.size()));
  }
  std::filesystem::remove(out);

  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  Gpu gpu = MakeGpu();
  DecodedFrame frame;
  {
    VideoDecoder decoder;
    StartVideoDecoder(decoder, gpu.device.Get(), std::basic_string<WCHAR>(file.begin(), file.end()));
    ASSERT_TRUE(playback_test::WaitFor([&] { return TakeFrameForTime(decoder, 0, false, &frame); }));
    // The decoder is stopped and destroyed before the conversion, so the frame taken from it has
    // to stay usable on its own.
    StopVideoDecoder(decoder);
  }
  FrameConverter c;
  CreateVideoProcessingContext(c, gpu.device.Get(), 160, 120);
  ConvertDecodedFrame(c, frame, 0);
  ASSERT_EQ(c.jobs.size(), 1u);
  std::vector<uint8_t> bytes;
  UINT pitch = 0;
  ASSERT_TRUE(wincompat::testing::ReadTexture(c.jobs.front().bgraTexture.Get(), 0, &bytes, &pitch, nullptr));
  double total = 0;
  // Rows are stepped by the pitch on one side and by 640 packed bytes on the other. The limit
  // applies to the mean difference per byte, alpha included.
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160 * 4; ++x) total += std::abs((int)bytes[y * pitch + x] - (int)reference[y * 160 * 4 + x]);
  // Chroma is taken from the nearest sample here and interpolated by swscale: edges differ a little.
  EXPECT_LT(total / (160 * 120 * 4), 3.0);
  // The jobs and the frame let go of their media objects before Media Foundation is shut down.
  c.jobs.clear();
  frame = DecodedFrame();
  MFShutdown();
}

}  // namespace
