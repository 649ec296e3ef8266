// DXGI 1.2 pieces: resources that hand out NT shared handles.
#pragma once
#include "dxgi.h"

// Lets a DXGI resource be shared through NT handles; the two access bits combine to 0x80000001 for
// reading and writing.
#define DXGI_SHARED_RESOURCE_READ 0x80000000
#define DXGI_SHARED_RESOURCE_WRITE 1

struct IDXGISurface2;

struct IDXGIResource1 : public IDXGIResource {
  virtual HRESULT STDMETHODCALLTYPE CreateSubresourceSurface(UINT index, IDXGISurface2** ppSurface) = 0;
  // The caller owns the returned handle and must close it with CloseHandle.
  virtual HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES* pAttributes, DWORD dwAccess,
                                                       LPCWSTR lpName, HANDLE* pHandle) = 0;
};
WINC_UUID_DECL(IDXGIResource1, 0x30961379, 0x4609, 0x4a41, 0x99, 0x8e, 0x54, 0xfe, 0x56, 0x7e, 0xe0, 0xc1)
