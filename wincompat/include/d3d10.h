// The piece of Direct3D 10 that Direct3D 11 code uses: the multithread protection interface, which
// Direct3D 11 devices and immediate contexts answer.
#pragma once
#include "unknwn.h"
#include "d3dcommon.h"

struct ID3D10Multithread : public IUnknown {
  virtual void STDMETHODCALLTYPE Enter() = 0;
  virtual void STDMETHODCALLTYPE Leave() = 0;
  virtual BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) = 0;
  virtual BOOL STDMETHODCALLTYPE GetMultithreadProtected() = 0;
};
WINC_UUID_DECL(ID3D10Multithread, 0x9b7e4e00, 0x342c, 0x4106, 0xa1, 0x9f, 0x4f, 0x27, 0x04, 0xf6, 0x89, 0xf0)
