// D3D11CreateDevice and the device's own methods (identity, flags, feature level, DXGI side).
// Leaves out: the debug layer, software rasterizer modules, device removal (the simulated device is
// never removed) and feature levels above 11_1.
#include <atomic>

#include "objects.h"
#include "resources.h"
#include "video.h"
#include "wincompat/layer.h"

namespace wincompat::d3d11 {

// The reference taken on the adapter and the two object counts are given back in the destructor.
Device::Device(Adapter* adapter, UINT flags, D3D_FEATURE_LEVEL level)
    : adapter_(adapter), flags_(flags), level_(level) {
  adapter_->AddRef();
  detail::CountObject("com", 1);
  detail::CountObject("d3d11.device", 1);
}

Device::~Device() {
  video_.reset();
  adapter_->Release();
  detail::CountObject("com", -1);
  detail::CountObject("d3d11.device", -1);
}

HRESULT Device::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11Device) || riid == __uuidof(ID3D11Device1)) {
    *ppv = static_cast<ID3D11Device1*>(this);
  } else if (riid == __uuidof(ID3D11VideoDevice)) {
    // Made on the first request and then kept, so later requests get the same object. The device
    // owns it, and the reference added below is the device's own.
    if (!video_) video_ = std::make_unique<VideoDevice>(this);
    *ppv = static_cast<ID3D11VideoDevice*>(video_.get());
  } else if (riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIDevice)) {
    *ppv = static_cast<IDXGIDevice*>(this);
  } else if (riid == __uuidof(ID3D10Multithread)) {
    // The device and its immediate context share one multithread protection.
    return context_.QueryInterface(riid, ppv);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The multithread branch has already returned: the context's QueryInterface adds its own
  // reference, and a second one here would never be released.
  AddRef();
  return S_OK;
}

ULONG Device::AddRef() { return ++refs_; }

// Two counts decide the lifetime: refs_ for public references and internal_ for what must outlast
// them. The extra internal_ taken here stops the device from being deleted while its bindings are
// dropped. With one bound child counted, internal_ goes from 1 to 2, back to 1 when the child
// goes, and to 0 in DropInternal, which deletes the device. A child still held elsewhere keeps it
// alive.
ULONG Device::Release() {
  ULONG r = --refs_;
  if (r == 0) {
    // The last public reference: let go of what the context binds (which may hold the last
    // references of child objects), then go once no child object is left.
    ++internal_;
    context_.DropBindings();
    {
      // The inner scope gives the lock back before DropInternal, so the device is not deleted
      // while it is held.
      std::lock_guard<std::mutex> g(gpuLock);
      gpuPending.clear();
    }
    DropInternal();
  }
  // The device may be gone by now, so the result comes from the local copy and no member is read.
  return r;
}

void Device::DropInternal() {
  // Both counts must be zero: a child that goes while the caller still holds the device must not
  // delete it.
  if (--internal_ == 0 && refs_ == 0) delete this;
}

HRESULT Device::GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) {
  return data_.Get(guid, pDataSize, pData);
}
HRESULT Device::SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) {
  return data_.Set(guid, DataSize, pData);
}
HRESULT Device::SetPrivateDataInterface(REFGUID, const IUnknown*) { return E_NOTIMPL; }

D3D_FEATURE_LEVEL Device::GetFeatureLevel() { return level_; }
UINT Device::GetCreationFlags() { return flags_; }
HRESULT Device::GetDeviceRemovedReason() { return S_OK; }

// The context is part of the device, not a separate allocation. Its first reference takes one on
// the device, so a caller holding just the context keeps both alive.
void Device::GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) {
  if (!ppImmediateContext) return;
  context_.AddRef();
  *ppImmediateContext = &context_;
}

void Device::GetImmediateContext1(ID3D11DeviceContext1** ppImmediateContext) {
  if (!ppImmediateContext) return;
  context_.AddRef();
  *ppImmediateContext = &context_;
}

// Leaves out: the emulated interface's effect (every state behaves as Direct3D 11's) and the
// single-threaded flag.
HRESULT Device::CreateDeviceContextState(UINT, const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels,
                                         UINT SDKVersion, REFIID EmulatedInterface,
                                         D3D_FEATURE_LEVEL* pChosenFeatureLevel,
                                         ID3DDeviceContextState** ppContextState) {
  if (ppContextState) *ppContextState = nullptr;
  WINC_FAULT_HR("ID3D11Device1::CreateDeviceContextState");
  if (SDKVersion != D3D11_SDK_VERSION || !pFeatureLevels || FeatureLevels == 0) return E_INVALIDARG;
  if (EmulatedInterface != __uuidof(ID3D11Device) && EmulatedInterface != __uuidof(ID3D11Device1)) {
    return E_INVALIDARG;
  }
  bool found = false;
  for (UINT i = 0; i < FeatureLevels && !found; ++i) {
    // The caller's order decides, not the highest level: on an 11_0 device the list 11_1, 10_1,
    // 11_0 gives 10_1. When no entry fits, pChosenFeatureLevel is left unwritten.
    if (pFeatureLevels[i] <= level_) {
      found = true;
      if (pChosenFeatureLevel) *pChosenFeatureLevel = pFeatureLevels[i];
    }
  }
  if (!found) return E_INVALIDARG;
  // The chosen level has been reported by now, so a caller can ask for it without making a state.
  if (!ppContextState) return S_FALSE;
  *ppContextState = new ContextState(this);
  return S_OK;
}

HRESULT Device::GetParent(REFIID riid, void** ppParent) {
  if (!ppParent) return E_POINTER;
  // The parent is the adapter, so the interfaces on offer are those its QueryInterface knows; for
  // others it clears ppParent.
  return adapter_->QueryInterface(riid, ppParent);
}

HRESULT Device::GetAdapter(IDXGIAdapter** pAdapter) {
  WINC_FAULT_HR("IDXGIDevice::GetAdapter");
  if (!pAdapter) return E_POINTER;
  adapter_->AddRef();
  *pAdapter = adapter_;
  return S_OK;
}

HRESULT Device::CreateSurface(const DXGI_SURFACE_DESC*, UINT, DXGI_USAGE, const DXGI_SHARED_RESOURCE*,
                              IDXGISurface** ppSurface) {
  if (ppSurface) *ppSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT Device::QueryResourceResidency(IUnknown* const* ppResources, DXGI_RESIDENCY* pResidencyStatus,
                                       UINT NumResources) {
  if (!ppResources || !pResidencyStatus) return E_INVALIDARG;
  // The entries of ppResources are not looked at; each of the NumResources statuses gets the same
  // answer.
  for (UINT i = 0; i < NumResources; ++i) pResidencyStatus[i] = DXGI_RESIDENCY_FULLY_RESIDENT;
  return S_OK;
}

HRESULT Device::SetGPUThreadPriority(INT Priority) {
  // Both ends are allowed, and a refused value leaves the earlier priority in place.
  if (Priority < -7 || Priority > 7) return E_INVALIDARG;
  gpuThreadPriority_ = Priority;
  return S_OK;
}

HRESULT Device::GetGPUThreadPriority(INT* pPriority) {
  if (!pPriority) return E_POINTER;
  *pPriority = gpuThreadPriority_;
  return S_OK;
}

namespace {

bool KnownLevel(D3D_FEATURE_LEVEL level) {
  switch (level) {
    case D3D_FEATURE_LEVEL_9_1:
    case D3D_FEATURE_LEVEL_9_2:
    case D3D_FEATURE_LEVEL_9_3:
    case D3D_FEATURE_LEVEL_10_0:
    case D3D_FEATURE_LEVEL_10_1:
    case D3D_FEATURE_LEVEL_11_0:
    case D3D_FEATURE_LEVEL_11_1:
      return true;
    default:
      return false;
  }
}

}  // namespace

}  // namespace wincompat::d3d11

using namespace wincompat::d3d11;

extern "C" HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software,
                                            UINT Flags, const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels,
                                            UINT SDKVersion, ID3D11Device** ppDevice,
                                            D3D_FEATURE_LEVEL* pFeatureLevel,
                                            ID3D11DeviceContext** ppImmediateContext) {
  // Both pointers are cleared before the first check, so a failed call leaves them null. The
  // feature level is written only after all checks have passed.
  if (ppDevice) *ppDevice = nullptr;
  if (ppImmediateContext) *ppImmediateContext = nullptr;
  WINC_FAULT_HR("D3D11CreateDevice");
  if (SDKVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  // An explicit adapter needs D3D_DRIVER_TYPE_UNKNOWN, and UNKNOWN needs an adapter.
  if ((pAdapter != nullptr) != (DriverType == D3D_DRIVER_TYPE_UNKNOWN)) return E_INVALIDARG;
  if (DriverType == D3D_DRIVER_TYPE_SOFTWARE && !Software) return E_INVALIDARG;
  if (DriverType != D3D_DRIVER_TYPE_SOFTWARE && Software) return E_INVALIDARG;
  // AsAdapter gives null for an adapter of another class, which the next line turns into
  // E_INVALIDARG.
  Adapter* adapter = pAdapter ? AsAdapter(pAdapter) : DefaultAdapter();
  if (!adapter) return E_INVALIDARG;

  // With no list the device is 11_0; a caller who wants 11_1 must name it.
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;  // the first of the default list
  if (pFeatureLevels) {
    if (FeatureLevels == 0) return E_INVALIDARG;
    bool found = false;
    for (UINT i = 0; i < FeatureLevels && !found; ++i) {
      // Unknown levels are skipped, not refused: the list 12_0, 11_1, 11_0 gives 11_1. The call
      // fails only when no entry is known.
      if (KnownLevel(pFeatureLevels[i])) {
        level = pFeatureLevels[i];
        found = true;
      }
    }
    if (!found) return E_INVALIDARG;
  }
  if (pFeatureLevel) *pFeatureLevel = level;
  if (!ppDevice && !ppImmediateContext) return S_FALSE;  // parameters checked, nothing made

  auto* device = new Device(adapter, Flags, level);
  // This must come before the Release below. The context's first reference raises the device's
  // count from 1 to 2, and Release brings it back to 1; the other way round the count would reach
  // 0 and the device would be deleted before its context is handed out.
  if (ppImmediateContext) device->GetImmediateContext(ppImmediateContext);
  if (ppDevice) *ppDevice = device;
  else device->Release();  // the context's reference keeps the device
  return S_OK;
}
