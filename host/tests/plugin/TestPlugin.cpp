// A minimal engine plug-in, written as the product's plug-ins are, for the player stand-in's tests.
#include "TestPlugin.h"

#include "IOvrixInterfaces.h"
#include "windows.h"

namespace {
// Nothing here resets the record, so its counts run on across repeated loads for as long as the
// library stays mapped.
TestPluginRecord g_record;
OvrixGraphicsInterface* g_graphics = nullptr;

void OnDeviceEvent(OvrixGfxDeviceEventType type) {
  // Events past the eighth are dropped and the count stops at 8, while the thread id below still
  // follows the latest call.
  if (g_record.deviceEventCount < 8) g_record.deviceEvents[g_record.deviceEventCount++] = type;
  g_record.deviceEventThread = GetCurrentThreadId();
}

void OnRenderEvent(int eventId, void* data) {
  if (g_record.renderEventCount < 16) {
    // The data pointer goes into the slot of its event id, so it must be stored before the next
    // line advances the count.
    g_record.renderData[g_record.renderEventCount] = data;
    g_record.renderEvents[g_record.renderEventCount++] = eventId;
  }
  g_record.renderEventThread = GetCurrentThreadId();
}
}  // namespace

OVRIX_PLUGIN_EXPORT void OvrixPluginLoad(OvrixInterfaceRegistry* registry) {
  ++g_record.loads;
  g_record.loadThread = GetCurrentThreadId();
  g_graphics = static_cast<OvrixGraphicsInterface*>(registry->GetInterface(kOvrixGraphicsInterfaceGUID));
  auto* d3d11 = static_cast<OvrixD3D11Interface*>(registry->GetInterface(kOvrixD3D11InterfaceGUID));
  // Kept apart from the device because a missing interface and an interface with no device both
  // leave the device null.
  g_record.hadD3D11Interface = d3d11 != nullptr;
  if (d3d11) g_record.device = d3d11->GetDevice();
  if (g_graphics) {
    g_record.renderer = g_graphics->GetRenderer();
    g_graphics->RegisterDeviceEventCallback(&OnDeviceEvent);
  }
  // Plug-ins initialise at once: the device already exists when they are loaded.
  OnDeviceEvent(kOvrixGfxDeviceEventInitialize);
}

OVRIX_PLUGIN_EXPORT void OvrixPluginUnload() {
  ++g_record.unloads;
  // Unregistering passes the same function pointer that was registered at load.
  if (g_graphics) g_graphics->UnregisterDeviceEventCallback(&OnDeviceEvent);
}

OVRIX_PLUGIN_EXPORT OvrixRenderEventCallback GetRenderEventFunc() { return &OnRenderEvent; }

OVRIX_PLUGIN_EXPORT TestPluginRecord* TestPluginState() { return &g_record; }
