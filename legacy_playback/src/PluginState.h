// Process-wide state of the legacy playback plug-in: the engine's interfaces and its Direct3D 11
// device, replaced by device events while the script and render threads read it.
#pragma once
#include <d3d11.h>

#include "IOvrixInterfaces.h"
#include "wrl/client.h"

namespace legacy {

using Microsoft::WRL::ComPtr;

void LoadPlugin(OvrixInterfaceRegistry* registry);
void UnloadPlugin();
void DeviceEvent(OvrixGfxDeviceEventType event);

// The engine device with one added reference for the caller, or null. Taken under the device lock,
// so a device event that swaps it cannot release it under the reader.
ComPtr<ID3D11Device> AcquireDevice();

// The process's single Media Foundation start-up (its result is not examined; never shut down).
void StartMediaFoundation();

}  // namespace legacy
