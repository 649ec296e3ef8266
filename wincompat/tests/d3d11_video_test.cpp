/*
 * Exercises the Direct3D 11 video processor end to end: it uploads one NV12 frame of a single
 * colour, blits it into a BGRA target and compares the bytes read back with colours calculated on
 * the CPU. MakeVideo builds the chain in the order it depends on, from device and context through
 * the video interfaces and enumerator to the processor. The blit test sets rectangles and
 * background once and then changes only the colour space between runs. The last test turns
 * conversions and the version-1 interfaces off through test switches, which are not tied to any
 * one device.
 */
#include <gtest/gtest.h>
#include <d3d11_1.h>
#include <wrl/client.h>

#include <cmath>
#include <vector>

#include "wincompat/d3d11_testing.h"

using Microsoft::WRL::ComPtr;

namespace {

// Q is deduced from the destination pointer, so the interface ID requested and the pointer type
// that receives it cannot disagree. Whatever `to` held is released before the call.
template <typename Q, typename T>
HRESULT Query(T* from, ComPtr<Q>& to) {
  return from->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(to.ReleaseAndGetAddressOf()));
}

// Members are destroyed in reverse order, so the processor and enumerator drop their references
// before the contexts and the device.
struct Video {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D11VideoDevice> videoDevice;
  ComPtr<ID3D11VideoContext> videoContext;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  ComPtr<ID3D11VideoProcessor> processor;
};

Video MakeVideo(UINT inW, UINT inH, UINT outW, UINT outH) {
  Video v;
  // ASSERT macros need a function returning void, so this helper records failures with EXPECT and
  // carries on to its return.
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0x820, nullptr, 0, 7, &v.device, nullptr,
                              &v.context),
            S_OK);
  EXPECT_EQ(Query(v.device.Get(), v.videoDevice), S_OK);
  EXPECT_EQ(Query(v.context.Get(), v.videoContext), S_OK);
  // The enumerator is tied to these input and output sizes; the blit test passes 8x4 in and 8x8
  // out, matching its two textures.
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd{D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE, {30, 1}, inW, inH, {30, 1}, outW, outH,
                                        D3D11_VIDEO_USAGE_PLAYBACK_NORMAL};
  EXPECT_EQ(v.videoDevice->CreateVideoProcessorEnumerator(&cd, &v.enumerator), S_OK);
  EXPECT_EQ(v.videoDevice->CreateVideoProcessor(v.enumerator.Get(), 0, &v.processor), S_OK);
  return v;
}

// BT.709 or BT.601 YCbCr to full-range RGB, computed here from the standard's coefficients.
void ExpectedRgb(double kr, double kb, bool full, int y, int cb, int cr, double rgb[3]) {
  // Studio range puts luma at 16..235 and chroma at 16..240 around 128, hence the divisors 219 and
  // 224. Luma 150 gives 134 / 219 = 0.612 in studio range but 150 / 255 = 0.588 in full range.
  const double Y = full ? y / 255.0 : (y - 16) / 219.0;
  const double Cb = full ? (cb - 128) / 255.0 : (cb - 128) / 224.0, Cr = full ? (cr - 128) / 255.0 : (cr - 128) / 224.0;
  // Red and blue come straight from their colour differences, and green is what remains of Y =
  // kr*r + kg*g + kb*b with kg = 1 - kr - kb. For BT.709 studio with 150, 90, 180 this gives about
  // 0.977, 0.535 and 0.297, or 249, 136 and 76 in bytes.
  const double r = Y + 2 * (1 - kr) * Cr, b = Y + 2 * (1 - kb) * Cb, g = (Y - kr * r - kb * b) / (1 - kr - kb);
  const double c[3] = {r, g, b};
  // Values outside the RGB cube are clamped before scaling, since the 8-bit target cannot hold
  // them.
  for (int k = 0; k < 3; ++k) rgb[k] = std::fmin(std::fmax(c[k], 0.0), 1.0) * 255;
}

TEST(D3D11Video, BlitPlacesConvertsAndFillsTheBackground) {
  // An 8x4 NV12 frame of one colour drawn into rows 2..6 of an 8x8 BGRA target.
  auto v = MakeVideo(8, 4, 8, 8);
  // NV12 needs 8 * 4 luma bytes followed by half as many chroma bytes: 32 + 16 = 48 = 8 * 6.
  std::vector<uint8_t> nv12(8 * 6);
  for (int i = 0; i < 32; ++i) nv12[i] = 150;
  // Chroma is stored as interleaved Cb, Cr pairs, one pair for each 2x2 block of pixels, so the
  // even bytes get 90 and the odd ones 180.
  for (int i = 32; i < 48; i += 2) nv12[i] = 90, nv12[i + 1] = 180;
  D3D11_TEXTURE2D_DESC in{8, 4, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER, 0, 0};
  // The row pitch of 8 serves both planes, with the chroma rows directly after the four luma rows.
  D3D11_SUBRESOURCE_DATA init{nv12.data(), 8, 0};
  ComPtr<ID3D11Texture2D> source, target;
  ASSERT_EQ(v.device->CreateTexture2D(&in, &init, &source), S_OK);
  D3D11_TEXTURE2D_DESC out{8, 8, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                           D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
  ASSERT_EQ(v.device->CreateTexture2D(&out, nullptr, &target), S_OK);
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC ivd{0, D3D11_VPIV_DIMENSION_TEXTURE2D, {{0, 0}}};
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC ovd{D3D11_VPOV_DIMENSION_TEXTURE2D, {{0}}};
  ComPtr<ID3D11VideoProcessorInputView> inView;
  ComPtr<ID3D11VideoProcessorOutputView> outView;
  ASSERT_EQ(v.videoDevice->CreateVideoProcessorInputView(source.Get(), v.enumerator.Get(), &ivd, &inView), S_OK);
  ASSERT_EQ(v.videoDevice->CreateVideoProcessorOutputView(target.Get(), v.enumerator.Get(), &ovd, &outView), S_OK);
  EXPECT_EQ(v.videoDevice->CreateVideoProcessorInputView(target.Get(), v.enumerator.Get(), &ivd, &inView),
            E_INVALIDARG);  // BGRA is no processor input
  // Taking the address of a ComPtr releases what it holds, so the refused call above also dropped
  // the first view. The blits need this new one.
  ASSERT_EQ(v.videoDevice->CreateVideoProcessorInputView(source.Get(), v.enumerator.Get(), &ivd, &inView), S_OK);

  // RECT's right and bottom edges are exclusive: `dst` covers rows 2 to 5, leaving two rows of
  // background above and two below.
  const RECT src{0, 0, 8, 4}, dst{0, 2, 8, 6}, whole{0, 0, 8, 8};
  v.videoContext->VideoProcessorSetStreamSourceRect(v.processor.Get(), 0, TRUE, &src);
  v.videoContext->VideoProcessorSetStreamDestRect(v.processor.Get(), 0, TRUE, &dst);
  v.videoContext->VideoProcessorSetOutputTargetRect(v.processor.Get(), TRUE, &whole);
  D3D11_VIDEO_COLOR background{};
  background.RGBA = {0.0f, 0.0f, 1.0f, 1.0f};
  // FALSE says the colour is given as RGBA rather than YCbCr, so the third component, 1.0, is
  // blue.
  v.videoContext->VideoProcessorSetOutputBackgroundColor(v.processor.Get(), FALSE, &background);

  struct Case {
    const char* name;
    bool version1;
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE legacy;
    DXGI_COLOR_SPACE_TYPE space;
    double kr, kb;
    bool full;
  } cases[] = {
      {"legacy BT.709 studio", false, {0, 0, 1, 0, 1, 0}, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, 0.2126, 0.0722, false},
      {"legacy BT.601 full", false, {0, 0, 0, 0, 2, 0}, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, 0.299, 0.114, true},
      {"version-1 BT.2020 studio", true, {}, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020, 0.2627, 0.0593, false},
  };
  ComPtr<ID3D11VideoContext1> context1;
  ASSERT_EQ(Query(v.videoContext.Get(), context1), S_OK);
  // All cases share one processor, so each sets both stream and output colour space before its
  // blit. The version-1 case runs last and has to override what the legacy calls left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.version1) {
      context1->VideoProcessorSetStreamColorSpace1(v.processor.Get(), 0, c.space);
      context1->VideoProcessorSetOutputColorSpace1(v.processor.Get(), DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    } else {
      v.videoContext->VideoProcessorSetStreamColorSpace(v.processor.Get(), 0, &c.legacy);
      D3D11_VIDEO_PROCESSOR_COLOR_SPACE zero{};
      v.videoContext->VideoProcessorSetOutputColorSpace(v.processor.Get(), &zero);
    }
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = inView.Get();
    ASSERT_EQ(v.videoContext->VideoProcessorBlt(v.processor.Get(), outView.Get(), 0, 1, &stream), S_OK);
    std::vector<uint8_t> bytes;
    UINT pitch = 0;
    ASSERT_TRUE(wincompat::testing::ReadTexture(target.Get(), 0, &bytes, &pitch, nullptr));
    double rgb[3];
    ExpectedRgb(c.kr, c.kb, c.full, 150, 90, 180, rgb);
    for (int y = 0; y < 8; ++y) {
      // Rows are stepped by the returned pitch, which may exceed the 32 bytes of pixels. Column 3
      // starts at byte 12 of its row.
      const uint8_t* px = &bytes[y * pitch + 3 * 4];
      if (y < 2 || y >= 6) {  // background: blue
        EXPECT_EQ(px[0], 255) << y;
        EXPECT_EQ(px[2], 0) << y;
      } else {
        // The target stores blue, green, red, alpha, so red is byte 2 and is compared with rgb[0].
        // A tolerance of one step allows for rounding.
        EXPECT_NEAR(px[2], rgb[0], 1.0) << y;
        EXPECT_NEAR(px[1], rgb[1], 1.0) << y;
        EXPECT_NEAR(px[0], rgb[2], 1.0) << y;
      }
      EXPECT_EQ(px[3], 255);
    }
  }
}

TEST(D3D11Video, VersionOneInterfacesCanGoAndTheCheckCanSayNo) {
  {
    auto v = MakeVideo(16, 16, 16, 16);
    ComPtr<ID3D11VideoProcessorEnumerator1> e1;
    ASSERT_EQ(Query(v.enumerator.Get(), e1), S_OK);
    BOOL ok = FALSE;
    ASSERT_EQ(e1->CheckVideoProcessorFormatConversion(DXGI_FORMAT_P010, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020,
                                                      DXGI_FORMAT_B8G8R8A8_UNORM,
                                                      DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, &ok),
              S_OK);
    EXPECT_TRUE(ok);
    // A refused conversion is still a successful call: the HRESULT stays S_OK and the answer is in
    // `ok`. The check before left it TRUE, so the FALSE below must have been written by this call.
    wincompat::testing::RefuseVideoConversions(true);
    ASSERT_EQ(e1->CheckVideoProcessorFormatConversion(DXGI_FORMAT_NV12, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709,
                                                      DXGI_FORMAT_B8G8R8A8_UNORM,
                                                      DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, &ok),
              S_OK);
    EXPECT_FALSE(ok);
  }
  wincompat::testing::SetVideoVersion1(false);
  // A new chain is built after the switch; the base video interfaces must still work, because
  // MakeVideo checks each of its steps.
  auto v = MakeVideo(16, 16, 16, 16);
  ComPtr<ID3D11VideoProcessorEnumerator1> e1;
  ComPtr<ID3D11VideoContext1> c1;
  EXPECT_EQ(Query(v.enumerator.Get(), e1), E_NOINTERFACE);
  EXPECT_EQ(Query(v.videoContext.Get(), c1), E_NOINTERFACE);
  // Comes last because the E_NOINTERFACE checks above depend on the switch still being off.
  wincompat::testing::ResetD3D11();
}

}  // namespace
