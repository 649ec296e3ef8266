// The simulated Direct3D 11 device of the Linux platform layer (internal to the layer): the
// adapter, the device and its immediate context. Areas that build more of the device (textures,
// views, queries, keyed mutexes, the video processor) add their overrides to Device or Context here
// and define them in their own files.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d3d10.h"
#include "d3d11.h"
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

// The immediate context. Its reference count is its own, but while it has references it holds
// one on its device, so the device outlives every context reference.
class Context final : public ContextNotBuilt, public ID3D10Multithread {
 public:
  explicit Context(Device* device) : device_(device) {}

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

  // ID3D10Multithread
  void STDMETHODCALLTYPE Enter() override;
  void STDMETHODCALLTYPE Leave() override;
  BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) override;
  BOOL STDMETHODCALLTYPE GetMultithreadProtected() override;

  Device* Owner() const { return device_; }

 private:
  Device* device_;
  std::atomic<ULONG> refs_{0};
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

 private:
  std::atomic<ULONG> refs_{1};
  Adapter* adapter_;
  UINT flags_;
  D3D_FEATURE_LEVEL level_;
  std::atomic<INT> gpuThreadPriority_{0};
  PrivateData data_;
  Context context_{this};
};

}  // namespace wincompat::d3d11
