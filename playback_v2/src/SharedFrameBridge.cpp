/*
 * Moves converted BGRA frames from the producer device to the consumer device through three
 * textures that both devices have open. CreateSharedFrameBridge checks that the devices share an
 * adapter and builds the textures, mutexes and queries. CopyToSharedFrame draws a frame into a
 * free slot while holding key 0, and PublishSharedFrames, called later, polls the slot's query and
 * hands the texture over under key 1. The slot's state records how far it has come, so a slot is
 * marked published only after the GPU has finished drawing it.
 */
#include "SharedFrameBridge.h"

#include <d3dcompiler.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "FrameConverter.h"
#include "SessionStatus.h"

using Microsoft::WRL::ComPtr;

namespace {

const char kDifferentAdapters[] = "shared frame devices must use the same adapter";
const char kMissingInput[] = "missing shared frame input";
const char kIncompatibleInput[] = "incompatible shared frame input";

// The interface ID follows from the type of the target pointer, and ReleaseAndGetAddressOf drops
// whatever that pointer held before.
template <typename Q, typename T>
HRESULT QueryTo(T* from, ComPtr<Q>& to) {
  return from->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(to.ReleaseAndGetAddressOf()));
}

// Goes from the device through its DXGI device to the adapter, whose LUID identifies it on the
// running system. The caller passes the step texts so that an error tells which of the two devices
// failed.
LUID AdapterLuid(ID3D11Device* device, const char* dxgiStep, const char* adapterStep, const char* descriptionStep) {
  ComPtr<IDXGIDevice> dxgi;
  CheckHresult(QueryTo(device, dxgi), dxgiStep);
  ComPtr<IDXGIAdapter> adapter;
  CheckHresult(dxgi->GetAdapter(&adapter), adapterStep);
  DXGI_ADAPTER_DESC desc{};
  CheckHresult(adapter->GetDesc(&desc), descriptionStep);
  return desc.AdapterLuid;
}

// Compiles at run time, so a mistake in the HLSL text shows up as an exception from
// CreateSharedFrameBridge and not in the build. The entry must be a function name in
// OrientationPass.
ComPtr<ID3DBlob> CompileOrientation(const char* entry, const char* target, const char* step) {
  ComPtr<ID3DBlob> code;
  CheckHresult(D3DCompile(OrientationPass, strlen(OrientationPass), nullptr, nullptr, nullptr, entry, target,
                          D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, nullptr),
               step);
  return code;
}

}  // namespace

// Draws the source upside down: the top row of the slot shows the bottom row of the frame.
const char OrientationPass[] = R"(
Texture2D image : register(t0);
SamplerState sampleImage : register(s0);
struct Interpolants {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};
Interpolants vertex(uint i : SV_VertexID) {
  Interpolants o;
  float2 p = float2((i << 1) & 2, i & 2);
  o.position = float4(p.x * 2.0 - 1.0, 1.0 - p.y * 2.0, 0.0, 1.0);
  o.uv = float2(p.x, 1.0 - p.y);
  return o;
}
float4 pixel(Interpolants input) : SV_Target {
  return image.Sample(sampleImage, input.uv);
}
)";

// The result is compared with S_OK and not tested for failure, because WAIT_TIMEOUT and
// WAIT_ABANDONED are positive values that a sign test would take for success.
bool AcquireSharedKey(IDXGIKeyedMutex* mutex, UINT64 key) {
  const HRESULT hr = mutex->AcquireSync(key, 0);
  if (hr == S_OK) return true;
  if (hr == (HRESULT)WAIT_TIMEOUT) return false;
  char text[100];
  snprintf(text, sizeof text, "shared key acquire result=0x%08lX", (unsigned long)(uint32_t)hr);
  throw std::runtime_error(text);
}

SharedFrameBridge* CreateSharedFrameBridge(ID3D11Device* producer, ID3D11Device* consumer, uint32_t width,
                                           uint32_t height) {
  // Owns the bridge until the release at the end, so a throw from any step below destroys what has
  // been built so far.
  std::unique_ptr<SharedFrameBridge, void (*)(SharedFrameBridge*)> bridge(new SharedFrameBridge(),
                                                                          DestroySharedFrameBridge);
  SharedFrameBridge& b = *bridge;
  producer->GetImmediateContext(&b.producerContext);
  consumer->GetImmediateContext(&b.consumerContext);
  b.producerDevice = producer;
  b.consumerDevice = consumer;
  b.width = width;
  b.height = height;

  const LUID producerLuid = AdapterLuid(producer, "producer DXGI", "producer adapter", "producer description");
  const LUID consumerLuid = AdapterLuid(consumer, "consumer DXGI", "consumer adapter", "consumer description");
  // A shared texture can only be opened on the adapter that made it, so a mismatch is reported
  // here before any texture exists. Both halves of the LUID must agree.
  if (producerLuid.LowPart != consumerLuid.LowPart || producerLuid.HighPart != consumerLuid.HighPart) {
    throw std::runtime_error(kDifferentAdapters);
  }
  // OpenSharedResource1, which opens NT handles, belongs to the ID3D11Device1 interface.
  ComPtr<ID3D11Device1> consumer1;
  CheckHresult(QueryTo(consumer, consumer1), "consumer D3D11.1");

  ComPtr<ID3DBlob> vertexCode = CompileOrientation("vertex", "vs_4_0", "orientation vertex compile");
  CheckHresult(producer->CreateVertexShader(vertexCode->GetBufferPointer(), vertexCode->GetBufferSize(), nullptr,
                                            &b.orientationVertexShader),
               "orientation vertex shader");
  ComPtr<ID3DBlob> pixelCode = CompileOrientation("pixel", "ps_4_0", "orientation pixel compile");
  CheckHresult(producer->CreatePixelShader(pixelCode->GetBufferPointer(), pixelCode->GetBufferSize(), nullptr,
                                           &b.orientationPixelShader),
               "orientation pixel shader");
  D3D11_SAMPLER_DESC sampler{};
  // Point sampling is enough because CopyToSharedFrame accepts only sources of the slot's size, so
  // each pixel reads exactly one texel.
  sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.MaxLOD = FLT_MAX;
  CheckHresult(producer->CreateSamplerState(&sampler, &b.orientationSampler), "orientation sampler");
  D3D11_RASTERIZER_DESC rasterizer{};
  rasterizer.FillMode = D3D11_FILL_SOLID;
  rasterizer.CullMode = D3D11_CULL_NONE;
  rasterizer.DepthClipEnable = TRUE;
  CheckHresult(producer->CreateRasterizerState(&rasterizer, &b.orientationRasterizer), "orientation rasterizer");

  for (SharedFrameSlot& slot : b.slots) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    // The NT handle flag is what CreateSharedHandle needs, and the keyed mutex flag lets both
    // textures answer for IDXGIKeyedMutex below.
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    CheckHresult(producer->CreateTexture2D(&desc, nullptr, &slot.producerTexture), "shared frame texture");
    CheckHresult(producer->CreateRenderTargetView(slot.producerTexture.Get(), nullptr, &slot.renderTargetView),
                 "orientation render target");
    ComPtr<IDXGIResource1> resource;
    CheckHresult(QueryTo(slot.producerTexture.Get(), resource), "shared frame resource");
    HANDLE handle = nullptr;
    CheckHresult(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
                                              &handle),
                 "shared frame handle");
    const HRESULT opened = consumer1->OpenSharedResource1(handle, __uuidof(ID3D11Texture2D),
                                                          reinterpret_cast<void**>(slot.consumerTexture.GetAddressOf()));
    // Closed before the result is checked, so a failed open does not leak the handle. An opened
    // texture holds its own reference and no longer needs it.
    CloseHandle(handle);
    CheckHresult(opened, "open shared frame");
    CheckHresult(QueryTo(slot.producerTexture.Get(), slot.producerMutex), "producer keyed mutex");
    CheckHresult(QueryTo(slot.consumerTexture.Get(), slot.consumerMutex), "consumer keyed mutex");
    D3D11_QUERY_DESC query{D3D11_QUERY_EVENT, 0};
    CheckHresult(producer->CreateQuery(&query, &slot.producerCopyQuery), "producer copy query");
    CheckHresult(consumer->CreateQuery(&query, &slot.consumerCopyQuery), "consumer copy query");
  }
  return bridge.release();
}

bool CopyToSharedFrame(SharedFrameBridge& b, const GPUJob& job, uint64_t token) {
  if (b.closed.load()) return false;
  if (!job.bgraTexture || token == 0) throw std::runtime_error(kMissingInput);
  D3D11_TEXTURE2D_DESC desc{};
  job.bgraTexture->GetDesc(&desc);
  ComPtr<ID3D11Device> owner;
  job.bgraTexture->GetDevice(&owner);
  // The source view is created on the producer device, so the texture must belong to it. The size
  // must match because the pass does not scale.
  if (owner.Get() != b.producerDevice.Get() || desc.Width != b.width || desc.Height != b.height ||
      desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM || desc.MipLevels != 1 || desc.ArraySize != 1 ||
      desc.SampleDesc.Count != 1) {
    throw std::runtime_error(kIncompatibleInput);
  }
  for (SharedFrameSlot& slot : b.slots) {
    if (slot.state.load() != kSlotFree) continue;
    // Created before the key is taken, so a failure here throws while the mutex is still free.
    ComPtr<ID3D11ShaderResourceView> view;
    CheckHresult(b.producerDevice->CreateShaderResourceView(job.bgraTexture.Get(), nullptr, &view),
                 "orientation source view");
    // A new keyed mutex starts out released at key 0, which is the key for drawing. A slot whose
    // key is not free at once is passed over for the next one.
    if (!AcquireSharedKey(slot.producerMutex.Get(), 0)) continue;
    // These references keep the source alive while the GPU may still read it; PublishSharedFrames
    // drops them once the query has signalled.
    slot.sourceTexture = job.bgraTexture;
    slot.sourceView = view;
    slot.serial = b.nextSerial++;
    slot.token = token;
    // Frame times count 100 ns units, so 15000000 becomes 1.5 seconds.
    slot.start = job.frame.start / 1e7;
    slot.end = job.frame.end / 1e7;

    ID3D11DeviceContext* ctx = b.producerContext.Get();
    ctx->OMSetRenderTargets(1, slot.renderTargetView.GetAddressOf(), nullptr);
    // The immediate context keeps the state of whatever was drawn before, so blending, depth and
    // the unused shader stages are reset explicitly.
    ctx->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    ctx->OMSetDepthStencilState(nullptr, 0);
    ctx->RSSetState(b.orientationRasterizer.Get());
    D3D11_VIEWPORT viewport{0.0f, 0.0f, (float)b.width, (float)b.height, 0.0f, 1.0f};
    ctx->RSSetViewports(1, &viewport);
    ctx->IASetInputLayout(nullptr);
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ctx->VSSetShader(b.orientationVertexShader.Get(), nullptr, 0);
    ctx->GSSetShader(nullptr, nullptr, 0);
    ctx->HSSetShader(nullptr, nullptr, 0);
    ctx->DSSetShader(nullptr, nullptr, 0);
    ctx->PSSetShader(b.orientationPixelShader.Get(), nullptr, 0);
    ctx->PSSetShaderResources(0, 1, slot.sourceView.GetAddressOf());
    ctx->PSSetSamplers(0, 1, b.orientationSampler.GetAddressOf());
    // No vertex buffer is bound: vertex ids 0, 1 and 2 give the corners (-1,1), (3,1) and (-1,-3),
    // one triangle that covers the whole viewport.
    ctx->Draw(3, 0);
    ID3D11ShaderResourceView* noView = nullptr;
    ctx->PSSetShaderResources(0, 1, &noView);
    ctx->OMSetRenderTargets(0, nullptr, nullptr);

    // The event query signals once the draw before it has completed. The flush sends both to the
    // GPU, which matters because PublishSharedFrames polls without flushing.
    ctx->End(slot.producerCopyQuery.Get());
    ctx->Flush();
    // Stored last, since PublishSharedFrames polls the query of any slot in this state and the
    // query must have been issued by then.
    slot.state.store(kSlotProducerCopy);
    return true;
  }
  return false;
}

void PublishSharedFrames(SharedFrameBridge& b) {
  for (SharedFrameSlot& slot : b.slots) {
    if (slot.state.load() != kSlotProducerCopy) continue;
    BOOL done = FALSE;
    const HRESULT hr =
        b.producerContext->GetData(slot.producerCopyQuery.Get(), &done, sizeof done, D3D11_ASYNC_GETDATA_DONOTFLUSH);
    CheckHresult(hr, "shared copy completion");
    // S_FALSE means the GPU is still busy; the slot keeps its state and is polled again on the
    // next call.
    if (hr != S_OK) continue;
    slot.sourceTexture.Reset();
    slot.sourceView.Reset();
    // The key is released before the state changes, so whoever sees the slot as published finds
    // key 1 already on offer.
    CheckHresult(slot.producerMutex->ReleaseSync(1), "publish shared frame key");
    slot.state.store(kSlotPublished);
  }
}

// The explicit resets fix the order of release: within a slot, the queries, mutexes and views go
// before the shared textures they work on.
SharedFrameBridge::~SharedFrameBridge() {
  orientationRasterizer.Reset();
  orientationSampler.Reset();
  orientationPixelShader.Reset();
  orientationVertexShader.Reset();
  consumerDevice.Reset();
  producerDevice.Reset();
  consumerContext.Reset();
  producerContext.Reset();
  for (SharedFrameSlot& slot : slots) {
    slot.consumerCopyQuery.Reset();
    slot.producerCopyQuery.Reset();
    slot.consumerMutex.Reset();
    slot.producerMutex.Reset();
    slot.sourceView.Reset();
    slot.renderTargetView.Reset();
    slot.consumerTarget.Reset();
    slot.sourceTexture.Reset();
    slot.consumerTexture.Reset();
    slot.producerTexture.Reset();
  }
}

void DestroySharedFrameBridge(SharedFrameBridge* bridge) { delete bridge; }
