// The video processor of the simulated device: NV12 and P010 input views, BGRA output views, and a
// blit that scales the source rectangle into the destination rectangle (nearest texel), fills the
// rest of the target rectangle with the background colour and converts BT.601, BT.709 or BT.2020
// YCbCr of studio or full range to RGB, through the older colour-space calls or the version-1 ones.
// Leaves out: interlaced input, frame-rate conversion, filters, rotation, alpha blending of streams
// (stream alpha is written as the output alpha), more than one stream, gamut and transfer
// conversion between colour spaces (only the YCbCr matrix and ranges are applied), and video
// decoders.
#include "video.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "wincompat/d3d11_testing.h"

namespace wincompat::d3d11 {

namespace {

// Process-wide test switches, set through the wincompat::testing functions at the end of the file.
// This one is sampled once by each Enumerator when it is built, so flipping it later does not
// change enumerators that already exist.
std::atomic<bool> g_version1{true};
// Read on each CheckVideoProcessorFormatConversion call, so a change takes effect at once, on
// existing enumerators too. It alters only that answer: VideoProcessorBlt does not look at it and
// still converts.
std::atomic<bool> g_refuseConversions{false};

// Everything the VideoProcessorSet* calls store for one processor and VideoProcessorBlt reads
// back. Both sides hold the context's call lock while they touch it, so a blit sees no half-made
// change.
struct ProcessorState {
  bool targetOn = false;
  RECT target{};
  bool backgroundYCbCr = false;
  D3D11_VIDEO_COLOR background{};
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE outputSpace{};
  // Says which colour-space setter ran last: false selects outputSpace, true selects
  // outputSpaceType. Each setter writes its own value and flips this flag, so the later call wins.
  bool outputSpace1 = false;
  DXGI_COLOR_SPACE_TYPE outputSpaceType = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
  D3D11_VIDEO_FRAME_FORMAT frameFormat = D3D11_VIDEO_FRAME_FORMAT_INTERLACED_TOP_FIELD_FIRST;
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE streamSpace{};
  // Same rule as outputSpace1. Until a setter runs it is false, so a fresh processor converts by
  // the zeroed streamSpace, which ConversionOf reads as BT.601 studio range, and not by the BT.709
  // value in streamSpaceType.
  bool streamSpace1 = false;
  DXGI_COLOR_SPACE_TYPE streamSpaceType = DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
  // A rectangle counts only while its flag is on. Otherwise the blit takes the whole source
  // texture or the whole output texture.
  bool sourceOn = false, destOn = false;
  RECT source{}, dest{};
  bool alphaOn = false;
  float alpha = 1.0f;
  bool autoProcessing = true;
};

class Enumerator final
    : public Child<ID3D11VideoProcessorEnumerator1, ID3D11DeviceChild, ID3D11VideoProcessorEnumerator> {
 public:
  Enumerator(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc)
      : Child(device, "d3d11.video"), desc_(desc), version1_(g_version1.load()) {}
  // Hides the version-1 interface when the switch was off at construction, so callers can be
  // driven down their fallback path. Other interface ids go to the base, which would otherwise
  // answer for this one as well.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == __uuidof(ID3D11VideoProcessorEnumerator1) && !version1_) {
      if (ppv) *ppv = nullptr;
      return ppv ? E_NOINTERFACE : E_POINTER;
    }
    return Child::QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc) override {
    if (!pDesc) return E_INVALIDARG;
    *pDesc = desc_;
    return S_OK;
  }
  // An unknown format is not an error: the call returns S_OK with flags 0, and the caller has to
  // test the flags.
  HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormat(DXGI_FORMAT Format, UINT* pFlags) override {
    if (!pFlags) return E_INVALIDARG;
    *pFlags = (Format == DXGI_FORMAT_NV12 || Format == DXGI_FORMAT_P010) ? 0x1 /* input */
              : Format == DXGI_FORMAT_B8G8R8A8_UNORM                     ? 0x2 /* output */
                                                                         : 0;
    return S_OK;
  }
  // Leaves out: HDR and studio RGB outputs (only full-range G2.2 BT.709 RGB is offered).
  HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormatConversion(DXGI_FORMAT InputFormat,
                                                                DXGI_COLOR_SPACE_TYPE InputColorSpace,
                                                                DXGI_FORMAT OutputFormat,
                                                                DXGI_COLOR_SPACE_TYPE OutputColorSpace,
                                                                BOOL* pSupported) override {
    WINC_FAULT_HR("ID3D11VideoProcessorEnumerator1::CheckVideoProcessorFormatConversion");
    if (!pSupported) return E_INVALIDARG;
    // The range test relies on the DXGI enumerators from STUDIO_G22_LEFT_P601 to
    // FULL_G22_LEFT_P2020 being consecutive: studio and full for each of 601, 709 and 2020.
    // ConversionOf also understands a few types outside this range, which are reported here as
    // unsupported.
    const bool input = (InputFormat == DXGI_FORMAT_NV12 || InputFormat == DXGI_FORMAT_P010) &&
                       InputColorSpace >= DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601 &&
                       InputColorSpace <= DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020;
    const bool output = OutputFormat == DXGI_FORMAT_B8G8R8A8_UNORM &&
                        OutputColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
    *pSupported = (input && output && !g_refuseConversions.load()) ? TRUE : FALSE;
    return S_OK;
  }
  // Public because CreateVideoProcessor copies it into the new Processor.
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;

 private:
  const bool version1_;
};

class Processor final : public Child<ID3D11VideoProcessor, ID3D11DeviceChild> {
 public:
  Processor(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc) : Child(device, "d3d11.video"), desc_(desc) {}
  void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc) override {
    if (pDesc) *pDesc = desc_;
  }
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
  // Guarded by the context's call lock and not by a lock of its own; take that lock before reading
  // or writing it.
  ProcessorState state;
};

// Ties a texture to a view description that CreateVideoProcessorInputView has already checked. The
// blit relies on those checks and tests neither the format nor the slice again, so build one only
// through that call.
class InputView final : public Child<ID3D11VideoProcessorInputView, ID3D11DeviceChild, ID3D11View> {
 public:
  InputView(Device* device, Texture* texture, const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC& desc)
      : Child(device, "d3d11.view"), texture(texture), desc_(desc) {}
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** ppResource) override {
    if (!ppResource) return;
    // COM rule: the caller receives its own reference and must release it.
    texture->AddRef();
    *ppResource = texture.Get();
  }
  void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }
  // An owning reference, so the pixels outlive the application's last release of the texture while
  // the view exists.
  ComPtr<Texture> texture;
  const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC desc_;
};

class OutputView final : public Child<ID3D11VideoProcessorOutputView, ID3D11DeviceChild, ID3D11View> {
 public:
  OutputView(Device* device, Texture* texture, const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC& desc, UINT slice)
      : Child(device, "d3d11.view"), texture(texture), desc_(desc), slice(slice) {}
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** ppResource) override {
    if (!ppResource) return;
    texture->AddRef();
    *ppResource = texture.Get();
  }
  void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* pDesc) override { if (pDesc) *pDesc = desc_; }
  ComPtr<Texture> texture;
  const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC desc_;
  // The array slice worked out from whichever view dimension the description used, 0 for a plain
  // 2D view, so the blit need not look at the dimension again.
  UINT slice;
};

// Gives null for a null pointer and also for a processor object of some other class; callers treat
// both as an invalid argument.
Processor* AsProcessor(ID3D11VideoProcessor* p) { return p ? dynamic_cast<Processor*>(p) : nullptr; }

// --- the conversion

struct Conversion {
  // Luma weights of red and blue, BT.709 by default. Green's weight is not stored, since the three
  // sum to 1: here 1 - 0.2126 - 0.0722 = 0.7152.
  double kr = 0.2126, kb = 0.0722;
  // Full range uses all codes; studio range puts 8-bit luma at 16..235 and chroma at 16..240.
  bool fullIn = false, fullOut = true;
};

// Reduces the two generations of colour-space state to one matrix and two range flags, so
// MakeTables and the background code need not know which API the application used.
Conversion ConversionOf(const ProcessorState& s) {
  Conversion c;
  int matrix = 709;
  if (s.streamSpace1) {
    switch (s.streamSpaceType) {
      case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601: matrix = 601; break;
      case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601: matrix = 601, c.fullIn = true; break;
      case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709: c.fullIn = true; break;
      case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020: case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_TOPLEFT_P2020:
        matrix = 2020;
        break;
      case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020: matrix = 2020, c.fullIn = true; break;
      case DXGI_COLOR_SPACE_YCBCR_FULL_G22_NONE_P709_X601: matrix = 601, c.fullIn = true; break;
      // Types not listed, STUDIO_G22_LEFT_P709 among them, keep the starting values: the BT.709
      // matrix and studio input.
      default: break;
    }
  } else {
    // In the older structure a zero matrix bit means BT.601, and any nominal range other than 2,
    // including the undefined 0, is taken as studio.
    matrix = s.streamSpace.YCbCr_Matrix ? 709 : 601;
    c.fullIn = s.streamSpace.Nominal_Range == 2;  // D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255
  }
  // BT.709 needs no line here because its weights are the defaults of Conversion.
  if (matrix == 601) c.kr = 0.299, c.kb = 0.114;
  if (matrix == 2020) c.kr = 0.2627, c.kb = 0.0593;
  // The older RGB_Range field is inverted relative to the flag: 0 means full range, 1 means
  // studio. With the version-1 call, any type but RGB_STUDIO_G22_NONE_P709 gives full-range
  // output.
  c.fullOut = s.outputSpace1 ? s.outputSpaceType != DXGI_COLOR_SPACE_RGB_STUDIO_G22_NONE_P709
                             : s.outputSpace.RGB_Range == 0;
  return c;
}

// Lookup tables from codes to 16.16 fixed-point output levels (0..255), one entry per code.
struct Tables {
  // Luma feeds all three channels through y. Red adds crR, blue adds cbB, and green adds both cbG
  // and crG, so a pixel costs lookups and additions with no multiplication.
  std::vector<int32_t> y, crR, cbG, crG, cbB;
};

// Evaluates the YCbCr equations once per code rather than once per pixel. Each table has 256 or
// 1024 entries, so any 8-bit or 10-bit sample is a valid index.
Tables MakeTables(const Conversion& c, bool tenBit) {
  const int codes = tenBit ? 1024 : 256;
  const double max = tenBit ? 1023.0 : 255.0;
  // Studio levels for 10 bits are the 8-bit ones times 4: 16 becomes 64, 219 becomes 876, 128
  // becomes 512 and 224 becomes 896.
  const double yLow = tenBit ? 64 : 16, yRange = tenBit ? 876 : 219, cMid = tenBit ? 512 : 128,
               cRange = tenBit ? 896 : 224;
  const double kg = 1.0 - c.kr - c.kb;
  const double outScale = c.fullOut ? 255.0 : 219.0, outOffset = c.fullOut ? 0.0 : 16.0;
  Tables t;
  t.y.resize(codes), t.crR.resize(codes), t.cbG.resize(codes), t.crG.resize(codes), t.cbB.resize(codes);
  for (int code = 0; code < codes; ++code) {
    // Luma becomes 0..1 and chroma about -0.5..0.5. In 8-bit studio range, code 235 gives (235 -
    // 16) / 219 = 1 and chroma code 240 gives (240 - 128) / 224 = 0.5. Codes outside the studio
    // levels run past those limits and are left for Clamp255 to cut.
    const double y = c.fullIn ? code / max : (code - yLow) / yRange;
    const double ch = c.fullIn ? (code - cMid) / max : (code - cMid) / cRange;
    auto fx = [](double v) { return (int32_t)std::lround(v * 65536.0); };
    // The offset and the rounding half go into this table alone, because each channel adds exactly
    // one y entry; putting them in a chroma table too would count them twice. White at full output
    // is 255.5 in fixed point, which the shift turns into 255.
    t.y[code] = fx(y * outScale + outOffset + 0.5);  // + 0.5: rounding on the final shift
    t.crR[code] = fx(2 * (1 - c.kr) * ch * outScale);
    t.cbB[code] = fx(2 * (1 - c.kb) * ch * outScale);
    // Green comes from solving Y = kr*R + kg*G + kb*B for G, with R and B replaced by their own
    // formulas; hence the division by kg and the negative sign.
    t.cbG[code] = fx(-2 * c.kb * (1 - c.kb) / kg * ch * outScale);
    t.crG[code] = fx(-2 * c.kr * (1 - c.kr) / kg * ch * outScale);
  }
  return t;
}

// Drops the 16 fraction bits, then clamps, since legal codes can still lie outside RGB. With
// BT.601 studio input and full output, Y 126 with Cr 240 gives red 128.58 + 178.76, about 307,
// stored as 255; Cr 16 gives about -50, stored as 0.
inline BYTE Clamp255(int32_t fixed) {
  const int32_t v = fixed >> 16;
  return (BYTE)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Rectangles that do not overlap, or that are inverted, give an empty result and never a negative
// width or height, so loops over the result simply do not run.
RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

}  // namespace

// Reads the live switch, unlike an Enumerator, which keeps the value from its construction.
bool VideoVersion1Available() { return g_version1.load(); }

// --- VideoDevice
HRESULT VideoDevice::QueryInterface(REFIID riid, void** ppv) { return outer_->QueryInterface(riid, ppv); }
// No count of its own: references taken through this interface keep outer_ alive, and
// QueryInterface answers from the same object, as COM identity requires.
ULONG VideoDevice::AddRef() { return outer_->AddRef(); }
ULONG VideoDevice::Release() { return outer_->Release(); }

HRESULT VideoDevice::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc,
                                                    ID3D11VideoProcessorEnumerator** ppEnum) {
  // Cleared before any check, so a failing return leaves the caller with null and not a stale
  // pointer.
  if (ppEnum) *ppEnum = nullptr;
  WINC_FAULT_HR("ID3D11VideoDevice::CreateVideoProcessorEnumerator");
  // Both sizes must lie in 1..16384, limits included.
  if (!pDesc || !ppEnum || pDesc->InputWidth == 0 || pDesc->InputHeight == 0 || pDesc->OutputWidth == 0 ||
      pDesc->OutputHeight == 0 || pDesc->InputWidth > 16384 || pDesc->InputHeight > 16384 ||
      pDesc->OutputWidth > 16384 || pDesc->OutputHeight > 16384) {
    return E_INVALIDARG;
  }
  *ppEnum = new Enumerator(outer_, *pDesc);
  return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessor(ID3D11VideoProcessorEnumerator* pEnum, UINT RateConversionIndex,
                                          ID3D11VideoProcessor** ppVideoProcessor) {
  if (ppVideoProcessor) *ppVideoProcessor = nullptr;
  WINC_FAULT_HR("ID3D11VideoDevice::CreateVideoProcessor");
  // The cast also turns away enumerator objects that this file did not make, whose desc_ could not
  // be read.
  auto* e = pEnum ? dynamic_cast<Enumerator*>(pEnum) : nullptr;
  // Index 0 is the only rate conversion accepted.
  if (!e || !ppVideoProcessor || RateConversionIndex != 0) return E_INVALIDARG;
  *ppVideoProcessor = new Processor(outer_, e->desc_);
  return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessorInputView(ID3D11Resource* pResource, ID3D11VideoProcessorEnumerator* pEnum,
                                                   const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* pDesc,
                                                   ID3D11VideoProcessorInputView** ppVPIView) {
  if (ppVPIView) *ppVPIView = nullptr;
  WINC_FAULT_HR("ID3D11VideoDevice::CreateVideoProcessorInputView");
  Texture* t = AsTexture(pResource);
  // The owner test comes last because it dereferences t. A texture of another device is refused.
  if (!t || !pEnum || !pDesc || !ppVPIView || t->Owner() != outer_) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& d = t->Memory().desc;
  // The blit picks its 8-bit or 10-bit path from the format and uses ArraySlice unchecked, so both
  // must be settled here.
  if ((d.Format != DXGI_FORMAT_NV12 && d.Format != DXGI_FORMAT_P010) || pDesc->FourCC != 0 ||
      pDesc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D || pDesc->Texture2D.MipSlice != 0 ||
      pDesc->Texture2D.ArraySlice >= d.ArraySize) {
    return E_INVALIDARG;
  }
  *ppVPIView = new InputView(outer_, t, *pDesc);
  return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessorOutputView(ID3D11Resource* pResource, ID3D11VideoProcessorEnumerator* pEnum,
                                                    const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* pDesc,
                                                    ID3D11VideoProcessorOutputView** ppVPOView) {
  if (ppVPOView) *ppVPOView = nullptr;
  WINC_FAULT_HR("ID3D11VideoDevice::CreateVideoProcessorOutputView");
  Texture* t = AsTexture(pResource);
  if (!t || !pEnum || !pDesc || !ppVPOView || t->Owner() != outer_) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& d = t->Memory().desc;
  // The blit writes four bytes per pixel in B, G, R, A order, which is why no other format passes.
  if (d.Format != DXGI_FORMAT_B8G8R8A8_UNORM || !(d.BindFlags & D3D11_BIND_RENDER_TARGET)) return E_INVALIDARG;
  UINT slice = 0;
  if (pDesc->ViewDimension == D3D11_VPOV_DIMENSION_TEXTURE2D) {
    if (pDesc->Texture2D.MipSlice != 0) return E_INVALIDARG;
  } else if (pDesc->ViewDimension == D3D11_VPOV_DIMENSION_TEXTURE2DARRAY) {
    // Exactly one slice may be viewed, and it must exist in the texture; the blit writes to a
    // single slice.
    if (pDesc->Texture2DArray.MipSlice != 0 || pDesc->Texture2DArray.ArraySize != 1 ||
        pDesc->Texture2DArray.FirstArraySlice >= d.ArraySize)
      return E_INVALIDARG;
    slice = pDesc->Texture2DArray.FirstArraySlice;
  } else {
    return E_INVALIDARG;
  }
  *ppVPOView = new OutputView(outer_, t, *pDesc, slice);
  return S_OK;
}

// --- VideoContext
HRESULT VideoContext::QueryInterface(REFIID riid, void** ppv) { return outer_->QueryInterface(riid, ppv); }
// As for VideoDevice, lifetime, identity and private data belong to outer_.
ULONG VideoContext::AddRef() { return outer_->AddRef(); }
ULONG VideoContext::Release() { return outer_->Release(); }
void VideoContext::GetDevice(ID3D11Device** ppDevice) { outer_->GetDevice(ppDevice); }
HRESULT VideoContext::GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) {
  return outer_->GetPrivateData(guid, pDataSize, pData);
}
HRESULT VideoContext::SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) {
  return outer_->SetPrivateData(guid, DataSize, pData);
}
HRESULT VideoContext::SetPrivateDataInterface(REFGUID, const IUnknown*) { return E_NOTIMPL; }

// Runs body with s bound to the processor's state under the call lock. A return inside body, or a
// processor that AsProcessor rejects, leaves the whole setter silently, as these methods return
// void. The body is a single macro argument, so a comma outside parentheses, as in "int a, b;",
// would split it and fail to compile.
#define WITH_PROCESSOR(p, body)                                 \
  do {                                                          \
    std::lock_guard<std::recursive_mutex> g(outer_->CallLock()); \
    Processor* proc = AsProcessor(p);                           \
    if (!proc) return;                                          \
    ProcessorState& s = proc->state;                            \
    body;                                                       \
  } while (0)

// Enabling with a null rectangle turns the setting off. The rectangle is stored as given and
// clipped to the output texture at blit time, because the processor may be used with outputs of
// different sizes.
void VideoContext::VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* p, BOOL Enable, const RECT* pRect) {
  WITH_PROCESSOR(p, {
    s.targetOn = Enable && pRect;
    if (pRect) s.target = *pRect;
  });
}
void VideoContext::VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* p, BOOL YCbCr,
                                                         const D3D11_VIDEO_COLOR* pColor) {
  WITH_PROCESSOR(p, {
    if (!pColor) return;
    s.backgroundYCbCr = YCbCr != FALSE;
    s.background = *pColor;
  });
}
// Makes the older description current again, even after a version-1 call.
void VideoContext::VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* p,
                                                    const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) {
  WITH_PROCESSOR(p, {
    if (!pColorSpace) return;
    s.outputSpace = *pColorSpace;
    s.outputSpace1 = false;
  });
}
void VideoContext::VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* p, UINT StreamIndex,
                                                     D3D11_VIDEO_FRAME_FORMAT FrameFormat) {
  WITH_PROCESSOR(p, {
    if (StreamIndex == 0) s.frameFormat = FrameFormat;
  });
}
void VideoContext::VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* p, UINT StreamIndex,
                                                    const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) {
  WITH_PROCESSOR(p, {
    if (StreamIndex != 0 || !pColorSpace) return;
    s.streamSpace = *pColorSpace;
    s.streamSpace1 = false;
  });
}
// Calls for any stream but 0 are ignored here and in the other stream setters, since the blit
// takes just one stream.
void VideoContext::VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable,
                                                    const RECT* pRect) {
  WITH_PROCESSOR(p, {
    if (StreamIndex != 0) return;
    s.sourceOn = Enable && pRect;
    if (pRect) s.source = *pRect;
  });
}
// Stored unclipped on purpose: the blit needs the full destination size to keep the scale right
// when part of it falls outside the target.
void VideoContext::VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable,
                                                  const RECT* pRect) {
  WITH_PROCESSOR(p, {
    if (StreamIndex != 0) return;
    s.destOn = Enable && pRect;
    if (pRect) s.dest = *pRect;
  });
}
// The clamp keeps the later conversion to a byte in range. A NaN ends up as 0, because fmax
// returns its other argument.
void VideoContext::VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable, FLOAT Alpha) {
  WITH_PROCESSOR(p, {
    if (StreamIndex != 0) return;
    s.alphaOn = Enable != FALSE;
    s.alpha = std::fmin(std::fmax(Alpha, 0.0f), 1.0f);
  });
}
void VideoContext::VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable) {
  WITH_PROCESSOR(p, {
    if (StreamIndex == 0) s.autoProcessing = Enable != FALSE;
  });
}
// Takes over from the older call until VideoProcessorSetOutputColorSpace runs again.
void VideoContext::VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* p, DXGI_COLOR_SPACE_TYPE ColorSpace) {
  WITH_PROCESSOR(p, {
    s.outputSpaceType = ColorSpace;
    s.outputSpace1 = true;
  });
}
void VideoContext::VideoProcessorGetOutputColorSpace1(ID3D11VideoProcessor* p, DXGI_COLOR_SPACE_TYPE* pColorSpace) {
  WITH_PROCESSOR(p, {
    if (pColorSpace) *pColorSpace = s.outputSpaceType;
  });
}
void VideoContext::VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* p, UINT StreamIndex,
                                                     DXGI_COLOR_SPACE_TYPE ColorSpace) {
  WITH_PROCESSOR(p, {
    if (StreamIndex != 0) return;
    s.streamSpaceType = ColorSpace;
    s.streamSpace1 = true;
  });
}
void VideoContext::VideoProcessorGetStreamColorSpace1(ID3D11VideoProcessor* p, UINT StreamIndex,
                                                     DXGI_COLOR_SPACE_TYPE* pColorSpace) {
  WITH_PROCESSOR(p, {
    if (StreamIndex == 0 && pColorSpace) *pColorSpace = s.streamSpaceType;
  });
}
#undef WITH_PROCESSOR

// Checks the arguments, snapshots the settings into rectangles, tables and background bytes, then
// fills the target row by row, on several threads when it is large. Pixels outside the target
// rectangle are left as they were.
HRESULT VideoContext::VideoProcessorBlt(ID3D11VideoProcessor* p, ID3D11VideoProcessorOutputView* pView,
                                        UINT OutputFrame, UINT StreamCount,
                                        const D3D11_VIDEO_PROCESSOR_STREAM* pStreams) {
  WINC_FAULT_HR("ID3D11VideoContext::VideoProcessorBlt");
  // Taken before the storage locks below and held to the end, so s can be a reference and not a
  // copy.
  std::lock_guard<std::recursive_mutex> g(outer_->CallLock());
  (void)OutputFrame;
  Processor* proc = AsProcessor(p);
  auto* out = pView ? dynamic_cast<OutputView*>(pView) : nullptr;
  if (!proc || !out || StreamCount != 1 || !pStreams) return E_INVALIDARG;
  const D3D11_VIDEO_PROCESSOR_STREAM& st = pStreams[0];
  auto* in = st.pInputSurface ? dynamic_cast<InputView*>(st.pInputSurface) : nullptr;
  // A disabled stream is an error here, not a request for background only. Reference frames and a
  // right-eye surface are refused as well.
  if (!st.Enable || !in || st.PastFrames || st.FutureFrames || st.pInputSurfaceRight) return E_INVALIDARG;
  const ProcessorState& s = proc->state;

  Storage& src = in->texture->Memory();
  Storage& dst = out->texture->Memory();
  const bool tenBit = src.desc.Format == DXGI_FORMAT_P010;
  const LONG srcW = (LONG)src.desc.Width, srcH = (LONG)src.desc.Height;
  const LONG outW = (LONG)dst.desc.Width, outH = (LONG)dst.desc.Height;
  const RECT whole{0, 0, outW, outH};
  const RECT target = s.targetOn ? Intersect(s.target, whole) : whole;
  RECT source = s.sourceOn ? Intersect(s.source, RECT{0, 0, srcW, srcH}) : RECT{0, 0, srcW, srcH};
  const RECT dest = s.destOn ? s.dest : whole;
  // The part of the destination that is really painted. Positions are still measured from dest:
  // with a 1920-wide source and dest from -960 to 960, output column 0 starts at source column 960
  // instead of squeezing the whole picture into the visible half.
  const RECT drawn = Intersect(dest, target);
  const Conversion conv = ConversionOf(s);
  const Tables t = MakeTables(conv, tenBit);
  // Opaque unless stream alpha is on; 0.5 gives 127.5, which lround takes to 128.
  const BYTE alpha = (BYTE)std::lround((s.alphaOn ? s.alpha : 1.0f) * 255.0f);

  // The background in output bytes (B, G, R, A).
  BYTE bg[4];
  {
    float r, gg, b;
    if (s.backgroundYCbCr) {
      // A YCbCr background is given as floats with chroma centred on 0.5, so no studio scaling is
      // undone. It uses the matrix chosen for the stream.
      const double y = s.background.YCbCr.Y, cb = s.background.YCbCr.Cb - 0.5, cr = s.background.YCbCr.Cr - 0.5;
      const double kg = 1 - conv.kr - conv.kb;
      r = (float)(y + 2 * (1 - conv.kr) * cr);
      b = (float)(y + 2 * (1 - conv.kb) * cb);
      // Uses r and b before they are clamped; clamping happens in level, since cutting them
      // earlier would shift green.
      gg = (float)((y - conv.kr * r - conv.kb * b) / kg);
    } else {
      r = s.background.RGBA.R, gg = s.background.RGBA.G, b = s.background.RGBA.B;
    }
    auto level = [&](float v) {
      v = std::fmin(std::fmax(v, 0.0f), 1.0f);
      // Follows the same output range as the picture: 0.5 becomes 128 in full range and 126 in
      // studio range.
      return (BYTE)std::lround(conv.fullOut ? v * 255.0f : 16.0f + v * 219.0f);
    };
    bg[0] = level(b), bg[1] = level(gg), bg[2] = level(r);
    // Alpha is the fourth float in both members of the colour union, so this read also serves a
    // YCbCr background. It is not scaled to studio range.
    bg[3] = (BYTE)std::lround(std::fmin(std::fmax(s.background.RGBA.A, 0.0f), 1.0f) * 255.0f);
  }

  // std::lock takes both mutexes without deadlock, whatever order another thread uses. A
  // std::mutex must not be locked twice by one thread, so a shared storage is locked once and
  // lockB stays unowned.
  std::unique_lock<std::mutex> lockA(src.lock, std::defer_lock), lockB(dst.lock, std::defer_lock);
  if (&src == &dst) lockA.lock();
  else std::lock(lockA, lockB);

  const BYTE* luma = src.Subresource(in->desc_.Texture2D.ArraySlice);
  // The interleaved chroma plane follows the full-height luma plane directly and has the same row
  // pitch in bytes.
  const BYTE* chroma = luma + (size_t)src.rowPitch * src.desc.Height;
  BYTE* outBase = dst.Subresource(out->slice);
  const LONG sw = source.right - source.left, sh = source.bottom - source.top;
  const LONG dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  // Source column for each painted output column, worked out once because it is the same in every
  // row.
  std::vector<int32_t> columns(std::max<LONG>(drawn.right - drawn.left, 0));
  for (LONG x = drawn.left; x < drawn.right; ++x) {
    // Samples at the pixel centre: shrinking 1920 columns to 640 takes column 1 for x = 0 (0.5 * 3
    // = 1.5) and column 4 for x = 1. A zero dw cannot reach the division, as drawn is then empty
    // and the loop does not run.
    LONG sx = source.left + (LONG)(((x - dest.left) + 0.5) * sw / dw);
    columns[x - drawn.left] = (int32_t)std::min(std::max(sx, source.left), source.right - 1);
  }

  // Paints output rows y0 up to but not including y1. It only reads shared data and writes its own
  // rows, so several threads can run it on separate ranges without further locking.
  auto rows = [&](LONG y0, LONG y1) {
    for (LONG y = y0; y < y1; ++y) {
      BYTE* o = outBase + (size_t)y * dst.rowPitch;
      // An empty source or destination makes this false for the whole blit, so the target becomes
      // plain background and the divisions and clamps below never see a zero size.
      const bool inDest = y >= drawn.top && y < drawn.bottom && sw > 0 && sh > 0 && dw > 0 && dh > 0;
      for (LONG x = target.left; x < target.right; ++x) {
        // Skips pixels the picture will cover, so each target pixel is written once.
        if (inDest && x >= drawn.left && x < drawn.right) continue;
        memcpy(o + 4 * x, bg, 4);
      }
      if (!inDest) continue;
      LONG sy = source.top + (LONG)(((y - dest.top) + 0.5) * sh / dh);
      sy = std::min(std::max(sy, source.top), source.bottom - 1);
      BYTE* px = o + 4 * drawn.left;
      if (tenBit) {
        const uint16_t* ly = reinterpret_cast<const uint16_t*>(luma + (size_t)sy * src.rowPitch);
        // Chroma has half the rows of luma, so source rows 6 and 7 both use chroma row 3.
        const uint16_t* cy = reinterpret_cast<const uint16_t*>(chroma + (size_t)(sy / 2) * src.rowPitch);
        for (size_t i = 0; i < columns.size(); ++i, px += 4) {
          const int32_t sx = columns[i];
          // P010 keeps its 10 bits at the top of each 16-bit word; the shift gives at most 65535
          // >> 6 = 1023, the last table entry. Clearing the low bit of sx finds the Cb of the pair
          // that two columns share, with Cr right after it: columns 4 and 5 both read entries 4
          // and 5.
          const int yv = ly[sx] >> 6, cb = cy[(sx & ~1)] >> 6, cr = cy[(sx & ~1) + 1] >> 6;
          const int32_t base = t.y[yv];
          px[0] = Clamp255(base + t.cbB[cb]);
          px[1] = Clamp255(base + t.cbG[cb] + t.crG[cr]);
          px[2] = Clamp255(base + t.crR[cr]);
          px[3] = alpha;
        }
      } else {
        const BYTE* ly = luma + (size_t)sy * src.rowPitch;
        const BYTE* cy = chroma + (size_t)(sy / 2) * src.rowPitch;
        for (size_t i = 0; i < columns.size(); ++i, px += 4) {
          const int32_t sx = columns[i];
          // The same pairing as in the 10-bit path, with bytes in place of 16-bit words.
          const int yv = ly[sx], cb = cy[sx & ~1], cr = cy[(sx & ~1) + 1];
          const int32_t base = t.y[yv];
          px[0] = Clamp255(base + t.cbB[cb]);
          px[1] = Clamp255(base + t.cbG[cb] + t.crG[cr]);
          px[2] = Clamp255(base + t.crR[cr]);
          px[3] = alpha;
        }
      }
    }
  };
  const LONG height = target.bottom - target.top;
  // Targets under 65536 pixels, such as 255 by 256, stay on the calling thread. Larger ones use at
  // most 4 threads; hardware_concurrency may return 0 when unknown, hence the floor of 1.
  const int threads = (long long)height * (target.right - target.left) < 65536
                          ? 1
                          : (int)std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency()));
  if (threads == 1) {
    rows(target.top, target.bottom);
  } else {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      // Consecutive ranges share their boundary, so no row is missed or done twice: 5 rows on 4
      // threads split as 1, 1, 1 and 2.
      pool.emplace_back(rows, target.top + height * i / threads, target.top + height * (i + 1) / threads);
    }
    // The workers hold references to locals of this call and depend on the locks it owns, so they
    // must all finish before it returns.
    for (auto& th : pool) th.join();
  }
  return S_OK;
}

}  // namespace wincompat::d3d11

namespace wincompat::testing {

// Call it before the code under test creates its enumerator, as existing ones keep their answer.
void SetVideoVersion1(bool available) { d3d11::g_version1 = available; }
void RefuseVideoConversions(bool refuse) { d3d11::g_refuseConversions = refuse; }
// Puts both switches back to their initial values, so that one test's settings do not leak into
// the next.
void ResetD3D11() {
  d3d11::g_version1 = true;
  d3d11::g_refuseConversions = false;
}

}  // namespace wincompat::testing
