// Direct3D 11.1 pieces: the version-1 device and immediate context, context state objects and the
// version-1 video interfaces.
#pragma once
#include "dxgi1_2.h"
#include "d3d11.h"

// Declares the abstract COM interfaces that extend the Direct3D 11 device, immediate context and
// video interfaces, with no code behind them here. Each derived interface appends pure virtual
// methods to its base, so declaration order fixes the vtable slots and must not change. A
// version-1 device makes contexts and context state objects; a version-1 context then swaps those
// states and binds ranges of constant buffers. An ID follows each interface so that it can be
// asked for by number. The four types declared first are used only through pointers, so they can
// stay incomplete.
struct D3D11_BLEND_DESC1;
struct D3D11_RASTERIZER_DESC1;
struct ID3D11BlendState1;
struct ID3D11RasterizerState1;

// Adds no methods: callers treat it as an opaque token, made by CreateDeviceContextState and
// handed to SwapDeviceContextState.
struct ID3DDeviceContextState : public ID3D11DeviceChild {};
// The values are the interface ID in GUID layout: one 32-bit field, two 16-bit fields and eight
// bytes. Both sides of an interface query must use the same number, so one changed digit makes the
// query fail.
WINC_UUID_DECL(ID3DDeviceContextState, 0x5c1e0d8a, 0x7c23, 0x48f9, 0x8c, 0x59, 0xa9, 0x29, 0x58, 0xce, 0xff, 0x11)

struct ID3D11VideoContext1 : public ID3D11VideoContext {
  // Takes one DXGI enum value for the whole colour description. It returns void, so a caller
  // learns nothing here about an unsupported choice; CheckVideoProcessorFormatConversion is the
  // way to ask beforehand.
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* pVideoProcessor,
                                                                    DXGI_COLOR_SPACE_TYPE ColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace1(ID3D11VideoProcessor* pVideoProcessor,
                                                                    DXGI_COLOR_SPACE_TYPE* pColorSpace) = 0;
  // Colour space is kept for each input stream, counted from zero, because streams blended in one
  // pass may come from different sources.
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* pVideoProcessor,
                                                                    UINT StreamIndex,
                                                                    DXGI_COLOR_SPACE_TYPE ColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorGetStreamColorSpace1(ID3D11VideoProcessor* pVideoProcessor,
                                                                    UINT StreamIndex,
                                                                    DXGI_COLOR_SPACE_TYPE* pColorSpace) = 0;
};
WINC_UUID_DECL(ID3D11VideoContext1, 0xa7f026da, 0xa5f8, 0x4487, 0xa5, 0x64, 0x15, 0xe3, 0x43, 0x57, 0x65, 0x1e)

struct ID3D11VideoProcessorEnumerator1 : public ID3D11VideoProcessorEnumerator {
  // Reports in two parts: the HRESULT says whether the question could be answered, and pSupported
  // holds the answer. A caller must test both, since a successful call can still store FALSE.
  virtual HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormatConversion(DXGI_FORMAT InputFormat,
                                                                        DXGI_COLOR_SPACE_TYPE InputColorSpace,
                                                                        DXGI_FORMAT OutputFormat,
                                                                        DXGI_COLOR_SPACE_TYPE OutputColorSpace,
                                                                        BOOL* pSupported) = 0;
};
WINC_UUID_DECL(ID3D11VideoProcessorEnumerator1, 0x465217f2, 0x5568, 0x43cf, 0xb5, 0xb9, 0xf6, 0x1d, 0x54, 0x53, 0x1c, 0xa1)

struct ID3D11DeviceContext1 : public ID3D11DeviceContext {
  // DstX, DstY and DstZ place the corner of the copied box. The right, bottom and back edges of a
  // D3D11_BOX are exclusive, so left 16 and right 80 copy 64 columns. A null pSrcBox copies the
  // whole source subresource.
  virtual void STDMETHODCALLTYPE CopySubresourceRegion1(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX,
                                                        UINT DstY, UINT DstZ, ID3D11Resource* pSrcResource,
                                                        UINT SrcSubresource, const D3D11_BOX* pSrcBox,
                                                        UINT CopyFlags) = 0;
  // SrcRowPitch is the distance in bytes between row starts in pSrcData, padding included: tightly
  // packed rows of 100 four-byte pixels need 400. SrcDepthPitch is the same distance between depth
  // slices.
  virtual void STDMETHODCALLTYPE UpdateSubresource1(ID3D11Resource* pDstResource, UINT DstSubresource,
                                                    const D3D11_BOX* pDstBox, const void* pSrcData, UINT SrcRowPitch,
                                                    UINT SrcDepthPitch, UINT CopyFlags) = 0;
  // After this call the contents are undefined, which spares the driver from preserving them. Use
  // it only when everything that will be read later is written again first.
  virtual void STDMETHODCALLTYPE DiscardResource(ID3D11Resource* pResource) = 0;
  virtual void STDMETHODCALLTYPE DiscardView(ID3D11View* pResourceView) = 0;
  // The three arrays run in parallel, one entry per slot from StartSlot. Offsets and lengths count
  // 16-byte shader constants and must be multiples of 16, so a first constant of 16 with 32
  // constants binds bytes 256 to 767 of the buffer.
  virtual void STDMETHODCALLTYPE VSSetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer* const* ppConstantBuffers,
                                                       const UINT* pFirstConstant, const UINT* pNumConstants) = 0;
  // Each shader stage has its own constant buffer slots, so a range bound for one stage is not
  // seen by another and must be bound again there.
  virtual void STDMETHODCALLTYPE HSSetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer* const* ppConstantBuffers,
                                                       const UINT* pFirstConstant, const UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE DSSetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer* const* ppConstantBuffers,
                                                       const UINT* pFirstConstant, const UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE GSSetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer* const* ppConstantBuffers,
                                                       const UINT* pFirstConstant, const UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE PSSetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer* const* ppConstantBuffers,
                                                       const UINT* pFirstConstant, const UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE CSSetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer* const* ppConstantBuffers,
                                                       const UINT* pFirstConstant, const UINT* pNumConstants) = 0;
  // Returns the ranges in 16-byte constants, as the setters take them. Each buffer returned
  // carries a reference that the caller must release.
  virtual void STDMETHODCALLTYPE VSGetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer** ppConstantBuffers, UINT* pFirstConstant,
                                                       UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE HSGetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer** ppConstantBuffers, UINT* pFirstConstant,
                                                       UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE DSGetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer** ppConstantBuffers, UINT* pFirstConstant,
                                                       UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE GSGetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer** ppConstantBuffers, UINT* pFirstConstant,
                                                       UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE PSGetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer** ppConstantBuffers, UINT* pFirstConstant,
                                                       UINT* pNumConstants) = 0;
  virtual void STDMETHODCALLTYPE CSGetConstantBuffers1(UINT StartSlot, UINT NumBuffers,
                                                       ID3D11Buffer** ppConstantBuffers, UINT* pFirstConstant,
                                                       UINT* pNumConstants) = 0;
  // Installs pState and hands back the state that was active. To borrow the context, keep the
  // previous state, do the work, then swap it back in and release the references received.
  virtual void STDMETHODCALLTYPE SwapDeviceContextState(ID3DDeviceContextState* pState,
                                                        ID3DDeviceContextState** ppPreviousState) = 0;
  // pRect points to an array of NumRects rectangles, despite its singular name. Color decays to a
  // pointer, so the compiler does not check that four floats are passed.
  virtual void STDMETHODCALLTYPE ClearView(ID3D11View* pView, const FLOAT Color[4], const D3D11_RECT* pRect,
                                           UINT NumRects) = 0;
  virtual void STDMETHODCALLTYPE DiscardView1(ID3D11View* pResourceView, const D3D11_RECT* pRects,
                                              UINT NumRects) = 0;
};
WINC_UUID_DECL(ID3D11DeviceContext1, 0xbb2c6faa, 0xb5fb, 0x4082, 0x8e, 0x6b, 0x38, 0x8b, 0x8c, 0xfa, 0x90, 0xe1)

struct ID3D11Device1 : public ID3D11Device {
  // Returns void, so the result comes only through the pointer, with a reference that the caller
  // must release.
  virtual void STDMETHODCALLTYPE GetImmediateContext1(ID3D11DeviceContext1** ppImmediateContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDeferredContext1(UINT ContextFlags,
                                                           ID3D11DeviceContext1** ppDeferredContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBlendState1(const D3D11_BLEND_DESC1* pBlendStateDesc,
                                                      ID3D11BlendState1** ppBlendState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateRasterizerState1(const D3D11_RASTERIZER_DESC1* pRasterizerDesc,
                                                           ID3D11RasterizerState1** ppRasterizerState) = 0;
  // FeatureLevels is the number of entries in pFeatureLevels, not a level. The array is tried in
  // order, so the preferred level goes first, and pChosenFeatureLevel reports which one was taken.
  virtual HRESULT STDMETHODCALLTYPE CreateDeviceContextState(UINT Flags, const D3D_FEATURE_LEVEL* pFeatureLevels,
                                                             UINT FeatureLevels, UINT SDKVersion,
                                                             REFIID EmulatedInterface,
                                                             D3D_FEATURE_LEVEL* pChosenFeatureLevel,
                                                             ID3DDeviceContextState** ppContextState) = 0;
  // Expects an NT handle such as IDXGIResource1::CreateSharedHandle gives, not the older kind from
  // IDXGIResource::GetSharedHandle. The caller still owns the handle afterwards and must close it.
  virtual HRESULT STDMETHODCALLTYPE OpenSharedResource1(HANDLE hResource, REFIID returnedInterface,
                                                        void** ppResource) = 0;
  // Finds the resource by the lpName given to CreateSharedHandle, so no handle has to be passed
  // between processes.
  virtual HRESULT STDMETHODCALLTYPE OpenSharedResourceByName(LPCWSTR lpName, DWORD dwDesiredAccess,
                                                             REFIID returnedInterface, void** ppResource) = 0;
};
WINC_UUID_DECL(ID3D11Device1, 0xa04bfb29, 0x08ef, 0x43d6, 0xa4, 0x9c, 0xa9, 0xbd, 0xbd, 0xcb, 0xe6, 0x86)
