// The simulated Direct3D 11 device of the Linux platform layer (internal to the layer): the
// adapter, the device and its immediate context. Each concern (resources, views, pipeline and
// drawing, copies, queries, the video processor) defines its overrides in its own file.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d3d10.h"
#include "d3d11.h"
#include "d3d11_1.h"
#include "wrl/client.h"
#include "not_built.h"

namespace wincompat::d3d11 {

// Stores SetPrivateData blocks by GUID (shared by the device, its children and the adapter).
class PrivateData {
 public:
  HRESULT Get(REFGUID guid, UINT* pDataSize, void* pData);
  HRESULT Set(REFGUID guid, UINT DataSize, const void* pData);

 private:
  std::mutex lock_;
  std::vector<std::pair<GUID, std::vector<unsigned char>>> items_;
};

// A display adapter. Adapters live as long as the process, as the system's do; their reference
// count is kept only so that callers' AddRef/Release pair up.
class Adapter final : public IDXGIAdapter {
 public:
  Adapter(const char16_t* description, LUID luid);
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID Name, const IUnknown* pUnknown) override;
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) override;
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** ppParent) override;
  HRESULT STDMETHODCALLTYPE EnumOutputs(UINT Output, IDXGIOutput** ppOutput) override;
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* pDesc) override;
  HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID InterfaceName, LARGE_INTEGER* pUMDVersion) override;

  LUID Luid() const { return desc_.AdapterLuid; }

 private:
  std::atomic<ULONG> refs_{1};
  DXGI_ADAPTER_DESC desc_{};
  PrivateData data_;
};

// The adapter that hardware devices and devices without an adapter are created on.
Adapter* DefaultAdapter();
// The layer's Adapter behind an IDXGIAdapter pointer, or null when it is not one of ours.
Adapter* AsAdapter(IDXGIAdapter* adapter);

class Device;

// Everything a context binds; SwapDeviceContextState exchanges one whole set for another.
struct PipelineState {
  static constexpr UINT kViews = 16, kSamplers = 16, kBuffers = 14, kTargets = 8, kViewports = 16;
  Microsoft::WRL::ComPtr<ID3D11VertexShader> vs;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> ps;
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> vsViews[kViews], psViews[kViews];
  Microsoft::WRL::ComPtr<ID3D11SamplerState> vsSamplers[kSamplers], psSamplers[kSamplers];
  Microsoft::WRL::ComPtr<ID3D11Buffer> vsBuffers[kBuffers], psBuffers[kBuffers];
  Microsoft::WRL::ComPtr<ID3D11InputLayout> layout;
  D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
  Microsoft::WRL::ComPtr<ID3D11RenderTargetView> targets[kTargets];
  Microsoft::WRL::ComPtr<ID3D11RasterizerState> rasterizer;
  Microsoft::WRL::ComPtr<ID3D11BlendState> blend;
  FLOAT blendFactor[4] = {1, 1, 1, 1};
  UINT sampleMask = 0xFFFFFFFF;
  Microsoft::WRL::ComPtr<ID3D11DepthStencilState> depthStencil;
  UINT stencilRef = 0;
  D3D11_VIEWPORT viewports[kViewports] = {};
  UINT viewportCount = 0;
};

class VideoContext;

// The immediate context. Its reference count is its own, but while it has references it holds
// one on its device, so the device outlives every context reference.
class Context final : public ContextNotBuilt, public ID3D10Multithread {
 public:
  explicit Context(Device* device);
  ~Context();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // ID3D11DeviceChild
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) override;
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* pData) override;

  // ID3D11DeviceContext
  void STDMETHODCALLTYPE ClearState() override;
  void STDMETHODCALLTYPE Flush() override;
  D3D11_DEVICE_CONTEXT_TYPE STDMETHODCALLTYPE GetType() override;
  UINT STDMETHODCALLTYPE GetContextFlags() override;

  // Pipeline state (pipeline.cpp)
  void STDMETHODCALLTYPE VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer* const* ppConstantBuffers) override;
  void STDMETHODCALLTYPE PSSetShaderResources(UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView* const* ppShaderResourceViews) override;
  void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader* pPixelShader, ID3D11ClassInstance* const* ppClassInstances, UINT NumClassInstances) override;
  void STDMETHODCALLTYPE PSSetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState* const* ppSamplers) override;
  void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader* pVertexShader, ID3D11ClassInstance* const* ppClassInstances, UINT NumClassInstances) override;
  void STDMETHODCALLTYPE Draw(UINT VertexCount, UINT StartVertexLocation) override;
  void STDMETHODCALLTYPE PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer* const* ppConstantBuffers) override;
  void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout* pInputLayout) override;
  void STDMETHODCALLTYPE GSSetShader(ID3D11GeometryShader* pShader, ID3D11ClassInstance* const* ppClassInstances, UINT NumClassInstances) override;
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) override;
  void STDMETHODCALLTYPE VSSetShaderResources(UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView* const* ppShaderResourceViews) override;
  void STDMETHODCALLTYPE VSSetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState* const* ppSamplers) override;
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumViews, ID3D11RenderTargetView* const* ppRenderTargetViews, ID3D11DepthStencilView* pDepthStencilView) override;
  void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState* pBlendState, const FLOAT BlendFactor[4], UINT SampleMask) override;
  void STDMETHODCALLTYPE OMSetDepthStencilState(ID3D11DepthStencilState* pDepthStencilState, UINT StencilRef) override;
  void STDMETHODCALLTYPE RSSetState(ID3D11RasterizerState* pRasterizerState) override;
  void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT* pViewports) override;
  void STDMETHODCALLTYPE HSSetShader(ID3D11HullShader* pHullShader, ID3D11ClassInstance* const* ppClassInstances, UINT NumClassInstances) override;
  void STDMETHODCALLTYPE DSSetShader(ID3D11DomainShader* pDomainShader, ID3D11ClassInstance* const* ppClassInstances, UINT NumClassInstances) override;
  void STDMETHODCALLTYPE PSGetShaderResources(UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView** ppShaderResourceViews) override;
  void STDMETHODCALLTYPE OMGetRenderTargets(UINT NumViews, ID3D11RenderTargetView** ppRenderTargetViews, ID3D11DepthStencilView** ppDepthStencilView) override;
  void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView* pRenderTargetView, const FLOAT ColorRGBA[4]) override;
  void STDMETHODCALLTYPE SwapDeviceContextState(ID3DDeviceContextState* pState, ID3DDeviceContextState** ppPreviousState) override;

  // Copies and mapping (copies.cpp)
  HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags, D3D11_MAPPED_SUBRESOURCE* pMappedResource) override;
  void STDMETHODCALLTYPE Unmap(ID3D11Resource* pResource, UINT Subresource) override;
  void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX, UINT DstY, UINT DstZ, ID3D11Resource* pSrcResource, UINT SrcSubresource, const D3D11_BOX* pSrcBox) override;
  void STDMETHODCALLTYPE CopyResource(ID3D11Resource* pDstResource, ID3D11Resource* pSrcResource) override;
  void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* pDstResource, UINT DstSubresource, const D3D11_BOX* pDstBox, const void* pSrcData, UINT SrcRowPitch, UINT SrcDepthPitch) override;

  // Queries (queries.cpp)
  void STDMETHODCALLTYPE Begin(ID3D11Asynchronous* pAsync) override;
  void STDMETHODCALLTYPE End(ID3D11Asynchronous* pAsync) override;
  HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous* pAsync, void* pData, UINT DataSize, UINT GetDataFlags) override;

  // ID3D10Multithread
  void STDMETHODCALLTYPE Enter() override;
  void STDMETHODCALLTYPE Leave() override;
  BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) override;
  BOOL STDMETHODCALLTYPE GetMultithreadProtected() override;

  Device* Owner() const { return device_; }
  // The lock every drawing, copying and video call of the context runs under.
  std::recursive_mutex& CallLock() { return multithreadLock_; }
  PipelineState& State() { return state_; }
  // Lets go of every binding and of the state object swapped in last.
  void DropBindings();

 private:
  Device* device_;
  std::atomic<ULONG> refs_{0};
  PipelineState state_;
  Microsoft::WRL::ComPtr<ID3DDeviceContextState> current_;
  std::unique_ptr<VideoContext> video_;
  PrivateData data_;
  std::recursive_mutex multithreadLock_;
  std::atomic<BOOL> multithreadProtected_{FALSE};
};

class Device final : public DeviceNotBuilt, public IDXGIDevice {
 public:
  Device(Adapter* adapter, UINT flags, D3D_FEATURE_LEVEL level);
  ~Device();

  // IUnknown, shared by ID3D11Device and IDXGIDevice
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // ID3D11Device and IDXGIObject share these signatures; one store serves both.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* pData) override;

  // ID3D11Device
  D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override;
  UINT STDMETHODCALLTYPE GetCreationFlags() override;
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override;
  void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) override;

  // Resources, views and states (resources.cpp, views.cpp, pipeline.cpp, queries.cpp)
  HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData, ID3D11Buffer** ppBuffer) override;
  HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData, ID3D11Texture2D** ppTexture2D) override;
  HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource* pResource, const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc, ID3D11ShaderResourceView** ppSRView) override;
  HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource* pResource, const D3D11_RENDER_TARGET_VIEW_DESC* pDesc, ID3D11RenderTargetView** ppRTView) override;
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const void* pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage* pClassLinkage, ID3D11VertexShader** ppVertexShader) override;
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const void* pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage* pClassLinkage, ID3D11PixelShader** ppPixelShader) override;
  HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC* pRasterizerDesc, ID3D11RasterizerState** ppRasterizerState) override;
  HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC* pSamplerDesc, ID3D11SamplerState** ppSamplerState) override;
  HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC* pQueryDesc, ID3D11Query** ppQuery) override;
  HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE hResource, REFIID ReturnedInterface, void** ppResource) override;

  // ID3D11Device1
  void STDMETHODCALLTYPE GetImmediateContext1(ID3D11DeviceContext1** ppImmediateContext) override;
  HRESULT STDMETHODCALLTYPE CreateDeviceContextState(UINT Flags, const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion, REFIID EmulatedInterface, D3D_FEATURE_LEVEL* pChosenFeatureLevel, ID3DDeviceContextState** ppContextState) override;
  HRESULT STDMETHODCALLTYPE OpenSharedResource1(HANDLE hResource, REFIID returnedInterface, void** ppResource) override;

  // IDXGIObject and IDXGIDevice
  HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** ppParent) override;
  HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** pAdapter) override;
  HRESULT STDMETHODCALLTYPE CreateSurface(const DXGI_SURFACE_DESC* pDesc, UINT NumSurfaces, DXGI_USAGE Usage,
                                          const DXGI_SHARED_RESOURCE* pSharedResource,
                                          IDXGISurface** ppSurface) override;
  HRESULT STDMETHODCALLTYPE QueryResourceResidency(IUnknown* const* ppResources, DXGI_RESIDENCY* pResidencyStatus,
                                                   UINT NumResources) override;
  HRESULT STDMETHODCALLTYPE SetGPUThreadPriority(INT Priority) override;
  HRESULT STDMETHODCALLTYPE GetGPUThreadPriority(INT* pPriority) override;

  Adapter* DeviceAdapter() const { return adapter_; }
  Context& Immediate() { return context_; }
  // References that the device's own child objects hold: they keep the device's memory, not its
  // public life (the last public Release clears the context's bindings).
  void HoldInternal() { ++internal_; }
  void DropInternal();

  // Event queries ended while completion is held stay pending (tests control this).
  std::mutex gpuLock;
  bool gpuHeld = false;
  std::vector<Microsoft::WRL::ComPtr<ID3D11Query>> gpuPending;
  std::atomic<uint64_t> flushes{0};

 private:
  std::atomic<ULONG> refs_{1};
  std::atomic<ULONG> internal_{0};
  std::unique_ptr<class VideoDevice> video_;
  Adapter* adapter_;
  UINT flags_;
  D3D_FEATURE_LEVEL level_;
  std::atomic<INT> gpuThreadPriority_{0};
  PrivateData data_;
  Context context_{this};
};

}  // namespace wincompat::d3d11
