// The multimedia device API for the Linux build: the device enumerator and its devices.
#pragma once
#include "windows.h"
#include "winc/com.h"

// Declares the route from the system to an audio endpoint. The enumerator hands out a device by
// default role, by id string or through a collection, and the device's Activate then yields the
// interface that does the audio work. The data-flow value here picks playback or capture, and a
// state mask filters the collection. References obtained on the way are released by the caller.
typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0001 {
  eRender = 0,
  eCapture = 1,
  eAll = 2,
  EDataFlow_enum_count = 3,
} EDataFlow;

typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0002 {
  eConsole = 0,
  eMultimedia = 1,
  eCommunications = 2,
  // The number of roles, usable as an array size but not as a role.
  ERole_enum_count = 3,
} ERole;

#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
// The four state bits together: 1 | 2 | 4 | 8 = 0xf.
#define DEVICE_STATEMASK_ALL 0x0000000f

struct IPropertyStore;
struct IMMNotificationClient;

struct IMMDevice : public IUnknown {
  // iid decides what ppInterface points to, so the two must match; __uuidof on the target type
  // keeps them in step.
  STDMETHOD(Activate)(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) PURE;
  STDMETHOD(OpenPropertyStore)(DWORD stgmAccess, IPropertyStore** ppProperties) PURE;
  // The string is allocated for the caller, who frees it with CoTaskMemFree. It can be stored and
  // passed to GetDevice later.
  STDMETHOD(GetId)(LPWSTR* ppstrId) PURE;
  STDMETHOD(GetState)(DWORD* pdwState) PURE;
};
WINC_UUID_DECL(IMMDevice, 0xd666063f, 0x1587, 0x4e43, 0x81, 0xf1, 0xb9, 0x48, 0xe8, 0x07, 0x36, 0x3f)

struct IMMDeviceCollection : public IUnknown {
  STDMETHOD(GetCount)(UINT* pcDevices) PURE;
  STDMETHOD(Item)(UINT nDevice, IMMDevice** ppDevice) PURE;
};
WINC_UUID_DECL(IMMDeviceCollection, 0x0bd7a1be, 0x7a1a, 0x44db, 0x83, 0x97, 0xcc, 0x53, 0x92, 0x38, 0x7b, 0x5e)

struct IMMDeviceEnumerator : public IUnknown {
  STDMETHOD(EnumAudioEndpoints)(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) PURE;
  // Fails when no endpoint fits, so a machine without audio hardware takes the error path. eAll is
  // not accepted here.
  STDMETHOD(GetDefaultAudioEndpoint)(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) PURE;
  STDMETHOD(GetDevice)(LPCWSTR pwstrId, IMMDevice** ppDevice) PURE;
  // The client must stay alive until it is unregistered with the same pointer.
  STDMETHOD(RegisterEndpointNotificationCallback)(IMMNotificationClient* pClient) PURE;
  STDMETHOD(UnregisterEndpointNotificationCallback)(IMMNotificationClient* pClient) PURE;
};
WINC_UUID_DECL(IMMDeviceEnumerator, 0xa95664d2, 0x9614, 0x4f35, 0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6)

class MMDeviceEnumerator;
// The class stays incomplete; it serves as a name for __uuidof. The CLSID constant below repeats
// the same bytes, so change both together.
WINC_UUID_DECL(MMDeviceEnumerator, 0xbcde0395, 0xe52f, 0x467c, 0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e)
DEFINE_GUID(CLSID_MMDeviceEnumerator, 0xbcde0395, 0xe52f, 0x467c, 0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e);
