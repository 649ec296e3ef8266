// DXGI objects, adapters and devices as the Linux platform layer simulates them.
#pragma once
#include "unknwn.h"
#include "dxgitype.h"

#ifndef DXGI_ERROR_INVALID_CALL
// Declares the DXGI error codes, the adapter description and the COM interfaces for adapters,
// devices and shareable resources. The interfaces build on one base that stores private data and
// finds the parent object. A device leads to its adapter, which describes itself and lists its
// outputs; a resource leads back to its device and can give a shared handle. A keyed mutex orders
// access to a shared resource. The error codes are skipped as a group if the first is already
// defined.
#define DXGI_ERROR_INVALID_CALL _HRESULT_TYPEDEF_(0x887A0001)
#define DXGI_ERROR_NOT_FOUND _HRESULT_TYPEDEF_(0x887A0002)
#define DXGI_ERROR_MORE_DATA _HRESULT_TYPEDEF_(0x887A0003)
#define DXGI_ERROR_UNSUPPORTED _HRESULT_TYPEDEF_(0x887A0004)
// After this error the device is unusable: it and the resources made from it must be created
// again.
#define DXGI_ERROR_DEVICE_REMOVED _HRESULT_TYPEDEF_(0x887A0005)
#define DXGI_ERROR_DEVICE_HUNG _HRESULT_TYPEDEF_(0x887A0006)
#define DXGI_ERROR_DEVICE_RESET _HRESULT_TYPEDEF_(0x887A0007)
// A failure code, so FAILED is true for it, yet it only means the GPU is still busy and the call
// can be tried again.
#define DXGI_ERROR_WAS_STILL_DRAWING _HRESULT_TYPEDEF_(0x887A000A)
#define DXGI_ERROR_DRIVER_INTERNAL_ERROR _HRESULT_TYPEDEF_(0x887A0020)
#endif

typedef UINT DXGI_USAGE;

typedef enum DXGI_RESIDENCY {
  DXGI_RESIDENCY_FULLY_RESIDENT = 1,
  DXGI_RESIDENCY_RESIDENT_IN_SHARED_MEMORY = 2,
  DXGI_RESIDENCY_EVICTED_TO_DISK = 3,
} DXGI_RESIDENCY;

typedef struct DXGI_ADAPTER_DESC {
  // The 128 characters include the terminating null.
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  // Identifies the adapter on this machine until restart, so it can match one adapter across APIs
  // but should not be saved.
  LUID AdapterLuid;
} DXGI_ADAPTER_DESC;

struct DXGI_SURFACE_DESC;
struct DXGI_SHARED_RESOURCE;
struct IDXGIOutput;
struct IDXGISurface;

struct IDXGIObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID Name, const IUnknown* pUnknown) = 0;
  // pDataSize is both input and output: the buffer's capacity in bytes on entry, the data's size
  // on return.
  virtual HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** ppParent) = 0;
};
WINC_UUID_DECL(IDXGIObject, 0xaec22fb8, 0x76f3, 0x4639, 0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a, 0x2e)

struct IDXGIDeviceSubObject : public IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** ppDevice) = 0;
};
WINC_UUID_DECL(IDXGIDeviceSubObject, 0x3d3e0379, 0xf9de, 0x4d58, 0xbb, 0x6c, 0x18, 0xd6, 0x29, 0x92, 0xf1, 0xa6)

struct IDXGIAdapter : public IDXGIObject {
  // Outputs count from zero. Callers raise the index until DXGI_ERROR_NOT_FOUND, which marks the
  // end of the list and not a fault.
  virtual HRESULT STDMETHODCALLTYPE EnumOutputs(UINT Output, IDXGIOutput** ppOutput) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* pDesc) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID InterfaceName, LARGE_INTEGER* pUMDVersion) = 0;
};
WINC_UUID_DECL(IDXGIAdapter, 0x2411e7e1, 0x12ac, 0x4ccf, 0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d, 0xc0)

struct IDXGIDevice : public IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** pAdapter) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSurface(const DXGI_SURFACE_DESC* pDesc, UINT NumSurfaces, DXGI_USAGE Usage,
                                                  const DXGI_SHARED_RESOURCE* pSharedResource,
                                                  IDXGISurface** ppSurface) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryResourceResidency(IUnknown* const* ppResources,
                                                           DXGI_RESIDENCY* pResidencyStatus, UINT NumResources) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetGPUThreadPriority(INT Priority) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGPUThreadPriority(INT* pPriority) = 0;
};
WINC_UUID_DECL(IDXGIDevice, 0x54ec77fa, 0x1377, 0x44e6, 0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c)

struct IDXGIResource : public IDXGIDeviceSubObject {
  // Gives the older kind of shared handle, which is not an NT handle and must not be passed to
  // CloseHandle.
  virtual HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE* pSharedHandle) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUsage(DXGI_USAGE* pUsage) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEvictionPriority(UINT EvictionPriority) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEvictionPriority(UINT* pEvictionPriority) = 0;
};
WINC_UUID_DECL(IDXGIResource, 0x035f3ab4, 0x482e, 0x4e50, 0xb4, 0x1f, 0x8a, 0x7f, 0x8b, 0xd8, 0x96, 0x0b)

struct IDXGIKeyedMutex : public IDXGIDeviceSubObject {
  // Waits until the mutex has been released with the same key. A timeout returns WAIT_TIMEOUT,
  // which is positive and so passes SUCCEEDED; compare with S_OK before touching the resource.
  virtual HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 Key, DWORD dwMilliseconds) = 0;
  // Key names who may go next: if one side releases with 1, the other acquires with 1 and releases
  // with 0 to hand it back.
  virtual HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 Key) = 0;
};
WINC_UUID_DECL(IDXGIKeyedMutex, 0x9d8e1289, 0xd7b3, 0x465f, 0x81, 0x26, 0x25, 0x0e, 0x34, 0x9a, 0xf8, 0x5d)
