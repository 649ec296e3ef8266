// Plug-in entry state. `device` is guarded by a mutex: readers copy a reference under it, and a
// replaced device is released after the lock is dropped, so a release that runs device code never
// runs under the lock.
#include "PluginState.h"

#include <d3d10.h>
#include <mfapi.h>

#include <mutex>

namespace legacy {
namespace {

OvrixInterfaceRegistry* g_interfaces = nullptr;
OvrixGraphicsInterface* g_graphics = nullptr;
std::mutex g_deviceLock;
ID3D11Device* g_device = nullptr;  // one reference held

// Swaps in `next` (already holding its reference) and hands back the old device for release.
ID3D11Device* SwapDevice(ID3D11Device* next) {
  std::lock_guard<std::mutex> g(g_deviceLock);
  ID3D11Device* old = g_device;
  g_device = next;
  return old;
}

void ReleaseDevice() {
  if (ID3D11Device* old = SwapDevice(nullptr)) old->Release();
}

// The engine's current device with one added reference, or null when it offers none (no D3D11
// interface is the same as no device).
ID3D11Device* EngineDevice() {
  if (!g_interfaces || !g_interfaces->GetInterface) return nullptr;
  auto* d3d11 = static_cast<OvrixD3D11Interface*>(g_interfaces->GetInterface(kOvrixD3D11InterfaceGUID));
  if (!d3d11 || !d3d11->GetDevice) return nullptr;
  ID3D11Device* device = d3d11->GetDevice();
  if (device) device->AddRef();
  return device;
}

}  // namespace

void DeviceEvent(OvrixGfxDeviceEventType event) {
  if (event == kOvrixGfxDeviceEventShutdown) {
    ReleaseDevice();
    return;
  }
  if (event != kOvrixGfxDeviceEventInitialize) return;
  if (!g_graphics || !g_graphics->GetRenderer || g_graphics->GetRenderer() != kOvrixGfxRendererD3D11) return;
  ComPtr<ID3D11Device> fresh;
  fresh.Attach(EngineDevice());
  ComPtr<ID3D11Device> current = AcquireDevice();
  if (fresh.Get() != current.Get()) {
    if (ID3D11Device* old = SwapDevice(fresh.Get())) old->Release();
    fresh.Detach();  // its reference now belongs to the table
    current = AcquireDevice();
  }
  if (!current) return;
  ComPtr<ID3D11DeviceContext> context;
  current->GetImmediateContext(&context);
  ComPtr<ID3D10Multithread> multithread;
  if (context && SUCCEEDED(context.As(&multithread))) {
    multithread->SetMultithreadProtected(TRUE);
    return;
  }
  // A device whose context cannot be protected is not shared with the media engine's threads.
  std::unique_lock<std::mutex> g(g_deviceLock);
  if (g_device != current.Get()) return;
  ID3D11Device* old = g_device;
  g_device = nullptr;
  g.unlock();
  old->Release();
}

void LoadPlugin(OvrixInterfaceRegistry* registry) {
  g_interfaces = registry;
  g_graphics = nullptr;
  if (registry && registry->GetInterface) {
    g_graphics = static_cast<OvrixGraphicsInterface*>(registry->GetInterface(kOvrixGraphicsInterfaceGUID));
  }
  if (g_graphics && g_graphics->RegisterDeviceEventCallback) g_graphics->RegisterDeviceEventCallback(&DeviceEvent);
  DeviceEvent(kOvrixGfxDeviceEventInitialize);
}

void UnloadPlugin() {
  if (g_graphics && g_graphics->UnregisterDeviceEventCallback) g_graphics->UnregisterDeviceEventCallback(&DeviceEvent);
  ReleaseDevice();
}

ComPtr<ID3D11Device> AcquireDevice() {
  std::lock_guard<std::mutex> g(g_deviceLock);
  return ComPtr<ID3D11Device>(g_device);
}

void StartMediaFoundation() {
  static std::once_flag once;
  std::call_once(once, [] { MFStartup(0x20070, 0); });
}

}  // namespace legacy
