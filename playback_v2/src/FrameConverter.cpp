/*
 * Turns decoded NV12 or P010 frames into BGRA textures of a fixed output size on the GPU, without
 * waiting for the result. ConvertDecodedFrame prepares the video processor, finds or uploads the
 * source texture, then sends PQ and HLG frames through a shader and the rest through the video
 * processor. A fence ends the work, and the job joins a queue that the caller polls from the
 * front. CreateVideoProcessingContext must come first, and RetireGpuJobs drains the queue before
 * the converter is destroyed. The code does no locking of its own around the converter's state.
 */
#include "FrameConverter.h"

#include <d3dcompiler.h>
#include <mfobjects.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "SessionStatus.h"

using Microsoft::WRL::ComPtr;

namespace {

const char kQueueBound[] = "GPU queue exceeded bound";
const char kBadStorage[] = "invalid decoded NV12 storage dimensions";
const char kUnknownStride[] = "unknown software NV12 stride";
const char kBadAllocation[] = "unexpected NV12 planar allocation";
const char kOddAllocation[] = "odd NV12 allocation height";
const char kNoHdrToSdr[] = "Native HDR-to-SDR conversion is unavailable on this graphics device";

// Media Foundation's enumeration values, in the form DecodedFrame carries them.
constexpr uint32_t kMatrixBt601 = 2, kMatrixBt2020 = 4, kMatrixBt2020Constant = 5;
constexpr uint32_t kRangeFull = 1;
constexpr uint32_t kTransferPq = 15, kTransferHlg = 16;
constexpr uint32_t kPrimariesBt2020 = 9;

// The transfer function alone chooses the path: these frames go to the shader, while BT.2020 video
// with an ordinary transfer stays with the video processor.
bool IsHdr(const DecodedFrame& frame) {
  return frame.transferFunction == kTransferPq || frame.transferFunction == kTransferHlg;
}

bool IsBt2020(const DecodedFrame& frame) {
  return frame.matrix == kMatrixBt2020 || frame.matrix == kMatrixBt2020Constant;
}

// The display size the processor takes: a zero dimension stands for the output's.
void InputSize(const FrameConverter& c, const DecodedFrame& frame, uint32_t* w, uint32_t* h) {
  *w = frame.displayWidth ? frame.displayWidth : c.outputWidth;
  *h = frame.displayHeight ? frame.displayHeight : c.outputHeight;
}

// Must match the shader's cbuffer field by field: three float4 registers of 16 bytes make the 48
// checked below. A change to one side needs the same change on the other.
struct Options {
  float sourceScale[4];
  float destination[4];
  float format[4];
};
static_assert(sizeof(Options) == 48);

}  // namespace

// Tone-maps PQ or HLG video (BT.2020 or BT.709 primaries, limited or full range, 8 or 10 bits) to
// sRGB BT.709, fitted into the output and centred on black.
const char HdrToSdrShader[] = R"(
Texture2D<float> luma : register(t0);
Texture2D<float2> chroma : register(t1);
SamplerState samplerState : register(s0);
cbuffer Options : register(b0) {
  float4 sourceScale;  // visible part of the texture (xy), BT.2020 primaries (z)
  float4 destination;  // picture offset (xy) and size (zw) in the output, 0..1
  float4 format;       // full range (x), HLG (y), matrix 0 709 / 1 601 / 2 2020 (z), ten-bit (w)
};
struct Interpolants {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};
Interpolants vertex(uint id : SV_VertexID) {
  Interpolants o;
  o.uv = float2((id << 1) & 2, id & 2);
  o.position = float4(o.uv.x * 2.0 - 1.0, 1.0 - o.uv.y * 2.0, 0.0, 1.0);
  return o;
}
float4 pixel(Interpolants input) : SV_Target {
  float2 p = (input.uv - destination.xy) / destination.zw;
  if (any(p < 0.0) || any(p > 1.0)) return float4(0.0, 0.0, 0.0, 1.0);
  float y = luma.Sample(samplerState, p * sourceScale.xy);
  float2 c = chroma.Sample(samplerState, p * sourceScale.xy);
  bool tenBit = format.w > 0.5;
  float maxCode = tenBit ? 1023.0 : 255.0;
  if (tenBit) {
    y *= 65535.0 / (64.0 * 1023.0);
    c *= 65535.0 / (64.0 * 1023.0);
  }
  if (format.x > 0.5) {
    c -= 0.5;
  } else {
    float4 r = tenBit ? float4(64.0, 876.0, 512.0, 896.0) : float4(16.0, 219.0, 128.0, 224.0);
    y = (y * maxCode - r.x) / r.y;
    c = (c * maxCode - r.z) / r.w;
  }
  float2 k = format.z > 1.5 ? float2(0.2627, 0.0593) : (format.z > 0.5 ? float2(0.299, 0.114) : float2(0.2126, 0.0722));
  float3 rgb;
  rgb.r = y + 2.0 * (1.0 - k.x) * c.y;
  rgb.b = y + 2.0 * (1.0 - k.y) * c.x;
  rgb.g = (y - k.x * rgb.r - k.y * rgb.b) / (1.0 - k.x - k.y);
  rgb = saturate(rgb);
  bool wide = sourceScale.z > 0.5;
  float3 light;
  if (format.y < 0.5) {
    float3 e = pow(rgb, 1.0 / 78.84375);
    light = pow(max(e - 0.8359375, 0.0) / max(18.8515625 - 18.6875 * e, 0.000001), 1.0 / 0.1593017578125) *
            (10000.0 / 203.0);
  } else {
    float3 s = rgb <= 0.5 ? rgb * rgb / 3.0 : (exp((rgb - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
    float3 w = wide ? float3(0.2627, 0.6780, 0.0593) : float3(0.2126, 0.7152, 0.0722);
    light = s * pow(max(dot(s, w), 1e-8), 0.2) * (1000.0 / 203.0);
  }
  if (wide) {
    float3x3 toBt709 = float3x3(1.660491, -0.587641, -0.072850,
                                -0.124550, 1.132900, -0.008349,
                                -0.018151, -0.100579, 1.118730);
    light = mul(toBt709, light);
  }
  light = max(light, 0.0);
  float lum = dot(light, float3(0.2126, 0.7152, 0.0722));
  float mapped = lum <= 0.75 ? lum : 0.75 + 0.25 * (lum - 0.75) / (lum - 0.75 + 1.0);
  light *= mapped / max(lum, 1e-8);
  light /= max(1.0, max(light.r, max(light.g, light.b)));
  float3 encoded = light <= 0.0031308 ? 12.92 * light : 1.055 * pow(light, 1.0 / 2.4) - 0.055;
  return float4(encoded, 1.0);
}
)";

// The processor itself is not made here, since its input size is known only from a frame. The
// output size set here applies to the frames that follow.
void CreateVideoProcessingContext(FrameConverter& c, ID3D11Device* device, uint32_t outputWidth,
                                  uint32_t outputHeight) {
  c.device = device;
  device->GetImmediateContext(c.context.ReleaseAndGetAddressOf());
  CheckHresult(device->QueryInterface(__uuidof(ID3D11VideoDevice), reinterpret_cast<void**>(c.videoDevice.ReleaseAndGetAddressOf())),
               "video device");
  CheckHresult(c.context->QueryInterface(__uuidof(ID3D11VideoContext),
                                         reinterpret_cast<void**>(c.videoContext.ReleaseAndGetAddressOf())),
               "video context");
  c.outputWidth = outputWidth;
  c.outputHeight = outputHeight;
}

// Rebuilds the processor when the input size changes and sets the colour conversion for each
// non-HDR frame, because the colour description can change while the size stays the same. Queued
// jobs hold their own references to the old processor, so replacing it does not pull it from under
// them.
void CreateVideoProcessor(FrameConverter& c, const DecodedFrame& frame) {
  uint32_t inputWidth, inputHeight;
  InputSize(c, frame, &inputWidth, &inputHeight);
  // HDR frames pass through here as well: ConvertHdrFrame and UploadSoftwareFrame read the input
  // size stored below.
  if (!c.processor || inputWidth != c.processorInputWidth || inputHeight != c.processorInputHeight) {
    c.processorInputWidth = inputWidth;
    c.processorInputHeight = inputHeight;
    c.processor.Reset();
    c.enumerator.Reset();
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    // Equal input and output rates ask for no frame rate conversion; the value does not have to
    // match the video's.
    content.InputFrameRate = {30, 1};
    content.InputWidth = inputWidth;
    content.InputHeight = inputHeight;
    content.OutputFrameRate = {30, 1};
    content.OutputWidth = c.outputWidth;
    content.OutputHeight = c.outputHeight;
    content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
    CheckHresult(c.videoDevice->CreateVideoProcessorEnumerator(&content, &c.enumerator), "video processor enumerator");
    CheckHresult(c.videoDevice->CreateVideoProcessor(c.enumerator.Get(), 0, &c.processor), "video processor");

    ID3D11VideoContext* vc = c.videoContext.Get();
    ID3D11VideoProcessor* vp = c.processor.Get();
    // Automatic processing would let the driver apply its own picture enhancements.
    vc->VideoProcessorSetStreamAutoProcessingMode(vp, 0, FALSE);
    vc->VideoProcessorSetStreamFrameFormat(vp, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // The smaller ratio fits the whole picture. For 1440x1080 in 1920x1080 it is min(1.333, 1) =
    // 1, so the picture keeps its size and lies between x = 240 and x = 1680, with bars at both
    // sides.
    const double s = std::min((double)c.outputWidth / inputWidth, (double)c.outputHeight / inputHeight);
    const LONG fittedWidth = (LONG)std::lround(s * inputWidth), fittedHeight = (LONG)std::lround(s * inputHeight);
    const LONG ow = (LONG)c.outputWidth, oh = (LONG)c.outputHeight;
    const RECT source{0, 0, (LONG)inputWidth, (LONG)inputHeight};
    // Difference and sum have the same parity, so both edges round alike and the rectangle keeps
    // exactly the fitted size.
    const RECT dest{(ow - fittedWidth) / 2, (oh - fittedHeight) / 2, (ow + fittedWidth) / 2, (oh + fittedHeight) / 2};
    const RECT target{0, 0, ow, oh};
    vc->VideoProcessorSetStreamSourceRect(vp, 0, TRUE, &source);
    vc->VideoProcessorSetStreamDestRect(vp, 0, TRUE, &dest);
    vc->VideoProcessorSetOutputTargetRect(vp, TRUE, &target);
    // Fills the bars around the fitted picture. FALSE in the call says that the colour is given as
    // RGB, not YCbCr.
    D3D11_VIDEO_COLOR black{};
    black.RGBA.A = 1.0f;
    vc->VideoProcessorSetOutputBackgroundColor(vp, FALSE, &black);
    vc->VideoProcessorSetStreamAlpha(vp, 0, TRUE, 1.0f);
  }
  if (IsHdr(frame)) return;  // the shader handles its own colour

  const bool full = frame.nominalRange == kRangeFull;
  const bool bt2020 = IsBt2020(frame);
  // A matrix that is neither BT.2020 nor BT.601 is treated as BT.709, and a range other than full
  // as studio range.
  DXGI_COLOR_SPACE_TYPE input;
  if (bt2020) {
    input = full ? DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020 : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020;
  } else if (frame.matrix == kMatrixBt601) {
    input = full ? DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601 : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601;
  } else {
    input = full ? DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709 : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
  }
  // The results of these queries are not checked: without the newer interfaces the pointers stay
  // null, supported stays FALSE and the older colour space call is used.
  ComPtr<ID3D11VideoContext1> context1;
  ComPtr<ID3D11VideoProcessorEnumerator1> enumerator1;
  c.videoContext->QueryInterface(__uuidof(ID3D11VideoContext1), reinterpret_cast<void**>(context1.GetAddressOf()));
  c.enumerator->QueryInterface(__uuidof(ID3D11VideoProcessorEnumerator1),
                               reinterpret_cast<void**>(enumerator1.GetAddressOf()));
  BOOL supported = FALSE;
  if (context1 && enumerator1) {
    // The driver is asked about this exact pair of formats and colour spaces, because having the
    // interface does not mean that it can do the conversion.
    CheckHresult(enumerator1->CheckVideoProcessorFormatConversion(
                     frame.tenBit ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12, input, DXGI_FORMAT_B8G8R8A8_UNORM,
                     DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, &supported),
                 "video color conversion capability");
  }
  if (supported) {
    context1->VideoProcessorSetStreamColorSpace1(c.processor.Get(), 0, input);
    context1->VideoProcessorSetOutputColorSpace1(c.processor.Get(), DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    return;
  }
  // The older structure can name only the BT.601 and BT.709 matrices, so BT.2020 has no fallback
  // and wrong colours are refused with an error.
  if (bt2020) throw std::runtime_error(kNoHdrToSdr);
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE stream{};
  stream.Usage = 0;      // playback
  stream.RGB_Range = 0;  // full
  stream.YCbCr_Matrix = frame.matrix == kMatrixBt601 ? 0 : 1;
  stream.Nominal_Range = full ? 2 : 1;  // 0-255 or 16-235
  c.videoContext->VideoProcessorSetStreamColorSpace(c.processor.Get(), 0, &stream);
  // All zero means playback use and full-range RGB, the same range the newer path asks for.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE output{};
  c.videoContext->VideoProcessorSetOutputColorSpace(c.processor.Get(), &output);
}

namespace {

// A software frame uploaded into a texture of the decoder device (subresource 0).
ComPtr<ID3D11Texture2D> UploadSoftwareFrame(FrameConverter& c, const DecodedFrame& frame, IMFMediaBuffer* buffer) {
  // Relies on CreateVideoProcessor having stored this frame's input size. The storage must hold
  // the visible picture, and both sides must be even because a chroma sample covers two by two
  // pixels.
  if (frame.storageWidth < c.processorInputWidth || frame.storageHeight < c.processorInputHeight ||
      (frame.storageWidth & 1) || (frame.storageHeight & 1)) {
    throw std::runtime_error(kBadStorage);
  }
  // Ten-bit samples take two bytes. The chroma plane has half as many rows as the luma plane,
  // hence 3/2: 1920x1080 in NV12 needs 1920 * 1080 * 3 / 2 = 3110400 bytes. The arithmetic is
  // 64-bit so that large sizes do not wrap.
  const uint64_t row = (uint64_t)frame.storageWidth * (frame.tenBit ? 2 : 1);
  const uint64_t size = row * frame.storageHeight * 3 / 2;
  std::vector<BYTE> bytes;
  uint32_t rows = frame.storageHeight;
  ComPtr<IMF2DBuffer> buffer2d;
  // A plain buffer does not tell its stride, so it is accepted only when its length is exactly
  // that of tightly packed rows.
  if (FAILED(buffer->QueryInterface(__uuidof(IMF2DBuffer), reinterpret_cast<void**>(buffer2d.GetAddressOf())))) {
    DWORD length = 0;
    CheckHresult(buffer->GetCurrentLength(&length), "NV12 buffer length");
    if (length != size) throw std::runtime_error(kUnknownStride);
    BYTE* data = nullptr;
    CheckHresult(buffer->Lock(&data, nullptr, nullptr), "lock software NV12");
    bytes.assign(data, data + size);
    buffer->Unlock();
  } else {
    DWORD length = 0;
    CheckHresult(buffer2d->GetContiguousLength(&length), "NV12 contiguous length");
    // A 2D buffer may hold more rows than the storage height. Its length must still make whole
    // rows, which gives the real height: 3133440 bytes with 1920-byte rows are 2 * 3133440 / 5760
    // = 1088 rows.
    if (length < size || (2ull * length) % (3 * row) != 0) throw std::runtime_error(kBadAllocation);
    rows = (uint32_t)(2ull * length / (3 * row));
    // An odd luma height would leave half a chroma row.
    if (rows & 1) throw std::runtime_error(kOddAllocation);
    bytes.resize(length);
    // Copies without the padding between rows, so the pitch is the row size whatever the buffer's
    // own stride is.
    CheckHresult(buffer2d->ContiguousCopyTo(bytes.data(), length), "copy software NV12");
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = frame.storageWidth;
  // The allocated rows, not the storage height: the chroma plane starts right after them, and a
  // smaller height would read padding as chroma. The extra rows stay unseen because only the
  // visible size is used as the source.
  desc.Height = rows;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = frame.tenBit ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  // This binding lets the texture serve as video processor input like a decoder surface. It cannot
  // be sampled by a shader, which the HDR path solves with a copy.
  desc.BindFlags = D3D11_BIND_DECODER;
  D3D11_SUBRESOURCE_DATA init{bytes.data(), (UINT)row, 0};
  ComPtr<ID3D11Texture2D> texture;
  CheckHresult(c.device->CreateTexture2D(&desc, &init, &texture), "upload software NV12");
  return texture;
}

}  // namespace

// Submits one frame and returns before the GPU has finished; the result may be used once the job's
// fence has signalled. requestedSeconds is only stored, for the caller to match the result with
// its request.
void ConvertDecodedFrame(FrameConverter& c, const DecodedFrame& frame, double requestedSeconds) {
  // The caller has to remove finished jobs or hold back; each queued job keeps a full-size texture
  // and a decoded sample alive.
  if (c.jobs.size() >= 3) throw std::runtime_error(kQueueBound);
  CreateVideoProcessor(c, frame);
  GPUJob job;
  // Copying the frame adds a reference to its sample, so the decoded surface stays held while the
  // GPU reads it.
  job.frame = frame;
  job.processor = c.processor;
  job.enumerator = c.enumerator;
  job.requestedSeconds = requestedSeconds;
  job.submitTimeNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();

  ComPtr<IMFMediaBuffer> buffer;
  // A frame without a sample fails through the same check as a failed call.
  CheckHresult(frame.sample ? frame.sample->GetBufferByIndex(0, &buffer) : E_POINTER, "sample buffer");
  ComPtr<ID3D11Texture2D> source;
  UINT subresource = 0;
  ComPtr<IMFDXGIBuffer> dxgiBuffer;
  // A hardware-decoded frame is already a texture, often one slice of an array shared by many
  // frames, so the subresource index must travel with it. Other buffers are uploaded and use
  // subresource 0.
  if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMFDXGIBuffer), reinterpret_cast<void**>(dxgiBuffer.GetAddressOf())))) {
    CheckHresult(dxgiBuffer->GetResource(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(source.GetAddressOf())),
                 "sample texture");
    CheckHresult(dxgiBuffer->GetSubresourceIndex(&subresource), "sample subresource");
  } else {
    source = UploadSoftwareFrame(c, frame, buffer.Get());
  }

  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = c.outputWidth;
  desc.Height = c.outputHeight;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  // A new texture per job keeps a later conversion from drawing over a result that is still
  // waiting to be copied.
  CheckHresult(c.device->CreateTexture2D(&desc, nullptr, &job.bgraTexture), "BGRA output");

  if (IsHdr(frame)) {
    ConvertHdrFrame(c, job, source.Get(), subresource);
  } else {
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC inputDesc{};
    inputDesc.FourCC = 0;
    inputDesc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    inputDesc.Texture2D.MipSlice = 0;
    // With a single mip level, the subresource index is the same number as the array slice.
    inputDesc.Texture2D.ArraySlice = subresource;
    CheckHresult(c.videoDevice->CreateVideoProcessorInputView(source.Get(), c.enumerator.Get(), &inputDesc,
                                                              &job.processorInputView),
                 "NV12 view");
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC outputDesc{};
    outputDesc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    outputDesc.Texture2D.MipSlice = 0;
    CheckHresult(c.videoDevice->CreateVideoProcessorOutputView(job.bgraTexture.Get(), c.enumerator.Get(), &outputDesc,
                                                               &job.processorOutputView),
                 "BGRA view");
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = job.processorInputView.Get();
    CheckHresult(c.videoContext->VideoProcessorBlt(c.processor.Get(), job.processorOutputView.Get(), 0, 1, &stream),
                 "GPU NV12 to BGRA");
  }

  // An event query signals when the GPU has passed all commands issued before End, so it has to
  // follow the conversion. Flush sends the commands off now instead of leaving them in the
  // context's buffer.
  D3D11_QUERY_DESC fence{D3D11_QUERY_EVENT, 0};
  CheckHresult(c.device->CreateQuery(&fence, &job.fence), "GPU fence");
  c.context->End(job.fence.Get());
  c.context->Flush();
  // Queued as the last step: if something above throws, the job is released and the queue holds no
  // entry without a fence.
  c.jobs.push_back(std::move(job));
}

// Draws the frame with the tone-mapping shader instead of the video processor. It needs the input
// size stored by CreateVideoProcessor and a job whose frame and BGRA texture are set; the caller
// adds the fence.
void ConvertHdrFrame(FrameConverter& c, GPUJob& job, ID3D11Texture2D* source, UINT subresource) {
  // Built on the first HDR frame and kept, so other videos do not pay for compiling. The
  // converter's fields are set after everything has succeeded, so a failure halfway leaves this
  // test true and the next call starts over.
  if (!c.hdrVertexShader) {
    ComPtr<ID3DBlob> vertexCode, pixelCode, errors;
    // The size leaves out the string's closing zero byte.
    CheckHresult(D3DCompile(HdrToSdrShader, sizeof HdrToSdrShader - 1, nullptr, nullptr, nullptr, "vertex", "vs_5_0", 0, 0,
                            &vertexCode, nullptr),
                 "HDR vertex shader");
    const HRESULT hr = D3DCompile(HdrToSdrShader, sizeof HdrToSdrShader - 1, nullptr, nullptr, nullptr, "pixel",
                                  "ps_5_0", 0, 0, &pixelCode, &errors);
    if (FAILED(hr)) {
      // The compiler's own message is printed first, since the exception is given only the step's
      // name.
      if (errors) fprintf(stderr, "%s", static_cast<const char*>(errors->GetBufferPointer()));
      CheckHresult(hr, "HDR pixel shader");
    }
    ComPtr<ID3D11VertexShader> vertexShader;
    ComPtr<ID3D11PixelShader> pixelShader;
    CheckHresult(c.device->CreateVertexShader(vertexCode->GetBufferPointer(), vertexCode->GetBufferSize(), nullptr,
                                              &vertexShader),
                 "HDR vertex");
    CheckHresult(c.device->CreatePixelShader(pixelCode->GetBufferPointer(), pixelCode->GetBufferSize(), nullptr,
                                             &pixelShader),
                 "HDR pixel");
    D3D11_BUFFER_DESC constants{sizeof(Options), D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ComPtr<ID3D11Buffer> constantBuffer;
    CheckHresult(c.device->CreateBuffer(&constants, nullptr, &constantBuffer), "HDR constants");
    D3D11_SAMPLER_DESC sampler{};
    sampler.Filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
    // Clamping keeps linear filtering at the picture's edge from taking in texels from the
    // opposite side.
    sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler.MaxLOD = FLT_MAX;
    ComPtr<ID3D11SamplerState> samplerState;
    CheckHresult(c.device->CreateSamplerState(&sampler, &samplerState), "HDR sampler");
    c.hdrVertexShader = vertexShader;
    c.hdrPixelShader = pixelShader;
    c.hdrConstants = constantBuffer;
    c.hdrSampler = samplerState;
  }

  D3D11_TEXTURE2D_DESC sourceDesc{};
  source->GetDesc(&sourceDesc);
  D3D11_TEXTURE2D_DESC copyDesc{};
  // Decoder surfaces are not generally bindable as shader resources, so the one slice is copied
  // into a texture that is. Size and format must equal the source's because a whole subresource is
  // copied.
  copyDesc.Width = sourceDesc.Width;
  copyDesc.Height = sourceDesc.Height;
  copyDesc.MipLevels = 1;
  copyDesc.ArraySize = 1;
  copyDesc.Format = sourceDesc.Format;
  copyDesc.SampleDesc = sourceDesc.SampleDesc;
  copyDesc.Usage = D3D11_USAGE_DEFAULT;
  copyDesc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  CheckHresult(c.device->CreateTexture2D(&copyDesc, nullptr, &job.hdrSampleTexture), "HDR sample texture");
  c.context->CopySubresourceRegion(job.hdrSampleTexture.Get(), 0, 0, 0, 0, source, subresource, nullptr);

  const bool tenBit = job.frame.tenBit != 0;
  D3D11_SHADER_RESOURCE_VIEW_DESC plane{};
  plane.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  plane.Texture2D.MostDetailedMip = 0;
  plane.Texture2D.MipLevels = 1;
  // The view's format selects the plane: one channel reads luma, two channels read the half-size
  // chroma. P010 keeps its ten bits at the top of 16, so code 1023 is stored as 65472; the
  // shader's factor 65535 / (64 * 1023) brings that back to 1.
  plane.Format = tenBit ? DXGI_FORMAT_R16_UNORM : DXGI_FORMAT_R8_UNORM;
  CheckHresult(c.device->CreateShaderResourceView(job.hdrSampleTexture.Get(), &plane, &job.lumaView), "HDR luma plane");
  plane.Format = tenBit ? DXGI_FORMAT_R16G16_UNORM : DXGI_FORMAT_R8G8_UNORM;
  CheckHresult(c.device->CreateShaderResourceView(job.hdrSampleTexture.Get(), &plane, &job.chromaView),
               "HDR chroma plane");
  CheckHresult(c.device->CreateRenderTargetView(job.bgraTexture.Get(), nullptr, &job.renderTargetView),
               "HDR output view");

  // The same fit as the video processor's, but as fractions of the output: 1920x800 in 1920x1080
  // gives sizeY = 800 / 1080 = 0.741 and an offset of (1 - 0.741) / 2 = 0.130.
  const double inputWidth = c.processorInputWidth, inputHeight = c.processorInputHeight;
  const double s = std::min(c.outputWidth / inputWidth, c.outputHeight / inputHeight);
  const float sizeX = (float)(inputWidth * s / c.outputWidth), sizeY = (float)(inputHeight * s / c.outputHeight);
  const DecodedFrame& f = job.frame;
  // The shader tests these codes at 0.5 and 1.5, halfway between the values, so float rounding
  // cannot change the choice.
  const float matrixCode = f.matrix == kMatrixBt601 ? 1.0f : IsBt2020(f) ? 2.0f : 0.0f;
  // The first two values cut off the decoder's padding: 1080 visible rows in a 1088-row texture
  // give 0.993. Wide primaries are taken from the frame's primaries, separately from its matrix.
  Options options = {
      {(float)(inputWidth / sourceDesc.Width), (float)(inputHeight / sourceDesc.Height),
       f.primaries == kPrimariesBt2020 ? 1.0f : 0.0f, 0.0f},
      {(1.0f - sizeX) * 0.5f, (1.0f - sizeY) * 0.5f, sizeX, sizeY},
      {f.nominalRange == kRangeFull ? 1.0f : 0.0f, f.transferFunction == kTransferHlg ? 1.0f : 0.0f, matrixCode,
       tenBit ? 1.0f : 0.0f},
  };
  // The constant buffer is shared by all jobs; the context applies updates and draws in order, so
  // an earlier draw keeps its own values.
  c.context->UpdateSubresource(c.hdrConstants.Get(), 0, nullptr, &options, 0, 0);

  ID3D11DeviceContext* ctx = c.context.Get();
  ctx->OMSetRenderTargets(1, job.renderTargetView.GetAddressOf(), nullptr);
  D3D11_VIEWPORT viewport{0.0f, 0.0f, (float)c.outputWidth, (float)c.outputHeight, 0.0f, 1.0f};
  ctx->RSSetViewports(1, &viewport);
  // No vertex buffer or layout is needed: the vertex shader makes its corners from the vertex
  // number. The three points (-1, 1), (3, 1) and (-1, -3) form one triangle that covers the whole
  // output, and the pixel shader paints the bars black, so no clear is needed.
  ctx->IASetInputLayout(nullptr);
  ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  ctx->VSSetShader(c.hdrVertexShader.Get(), nullptr, 0);
  ctx->PSSetShader(c.hdrPixelShader.Get(), nullptr, 0);
  ctx->PSSetConstantBuffers(0, 1, c.hdrConstants.GetAddressOf());
  ctx->PSSetSamplers(0, 1, c.hdrSampler.GetAddressOf());
  ID3D11ShaderResourceView* planes[2] = {job.lumaView.Get(), job.chromaView.Get()};
  ctx->PSSetShaderResources(0, 2, planes);
  ctx->Draw(3, 0);
  // Unbinding drops the context's references to this job's views. It also frees the BGRA texture
  // to be read as a shader resource, which cannot happen while it is still bound as the render
  // target.
  ID3D11ShaderResourceView* none[2] = {nullptr, nullptr};
  ctx->PSSetShaderResources(0, 2, none);
  ctx->OMSetRenderTargets(0, nullptr, nullptr);
}

// Waits until the GPU has finished every queued job, with no time limit, so that textures are not
// released while in use. Errors are printed and not passed on because ~LoopResources calls this;
// an error ends the wait and leaves the remaining jobs in the queue.
void RetireGpuJobs(FrameConverter& c) {
  try {
    while (!c.jobs.empty()) {
      BOOL done = FALSE;
      const HRESULT hr = c.context->GetData(c.jobs.front().fence.Get(), &done, sizeof done, 0);
      CheckHresult(hr, "GPU completion");
      // S_FALSE is a success code meaning that the fence has not signalled yet, so it passes the
      // check above and leads to another try after a millisecond.
      if (hr == S_OK) {
        c.jobs.pop_front();
      } else {
        Sleep(1);
      }
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "[ControlledPlayback] GPU retirement error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "[ControlledPlayback] unknown GPU retirement error\n");
  }
}
