// The video device and video context of the simulated device (internal to the layer): processor
// enumerators, processors and their views, and the NV12/P010 to BGRA processor blit in C++.
#pragma once
#include "resources.h"

namespace wincompat::d3d11 {

// Whether video contexts and enumerators made now answer the version-1 interfaces (tests turn
// this off).
bool VideoVersion1Available();

// ID3D11VideoDevice of a device: a face of the device sharing its reference count.
class VideoDevice final : public ID3D11VideoDevice {
 public:
  // Stores the pointer without taking a reference, so this object does not keep the device alive
  // by itself.
  explicit VideoDevice(Device* outer) : outer_(outer) {}
  // COM identity applies across faces: asking for IUnknown here and on the device must give the
  // same pointer if the two are to count as one object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // pEnum comes from CreateVideoProcessorEnumerator, so the enumerator has to be made before any
  // processor.
  HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator* pEnum, UINT RateConversionIndex,
                                                 ID3D11VideoProcessor** ppVideoProcessor) override;
  // The view ties one resource to an enumerator. The blit later receives it inside a
  // D3D11_VIDEO_PROCESSOR_STREAM, not as a bound slot.
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(ID3D11Resource* pResource,
                                                          ID3D11VideoProcessorEnumerator* pEnum,
                                                          const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* pDesc,
                                                          ID3D11VideoProcessorInputView** ppVPIView) override;
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(ID3D11Resource* pResource,
                                                           ID3D11VideoProcessorEnumerator* pEnum,
                                                           const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* pDesc,
                                                           ID3D11VideoProcessorOutputView** ppVPOView) override;
  // First step of the setup order: the processor call and both view calls above take the
  // enumerator made here.
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* pDesc,
                                                           ID3D11VideoProcessorEnumerator** ppEnum) override;

 private:
  // Raw and non-owning. With a shared reference count, a counted pointer here would be the object
  // holding itself, and the count could never fall to zero.
  Device* outer_;
};

// ID3D11VideoContext(1) of the immediate context: a face of the context.
class VideoContext final : public ID3D11VideoContext1 {
 public:
  explicit VideoContext(Context* outer) : outer_(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // By COM convention the returned device carries a reference that the caller must release.
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) override;
  // pDataSize works both ways: the buffer's size going in, the data's size coming out.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) override;
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* pData) override;

  // The state belongs to the processor p, not to the context, so each setter names the processor
  // it changes. With Enable FALSE the rectangle does not apply.
  void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* p, BOOL Enable, const RECT* pRect) override;
  // YCbCr selects which member of the D3D11_VIDEO_COLOR union is meant; reading the other one
  // would take luma and chroma for RGB or the reverse.
  void STDMETHODCALLTYPE VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* p, BOOL YCbCr, const D3D11_VIDEO_COLOR* pColor) override;
  void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* p, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* p, UINT StreamIndex, D3D11_VIDEO_FRAME_FORMAT FrameFormat) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* p, UINT StreamIndex, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* pColorSpace) override;
  // Source rectangles are in pixels of the input surface, while the destination rectangles of the
  // next call are in pixels of the output target; scaling follows from the difference in size.
  void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable, const RECT* pRect) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable, const RECT* pRect) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable, FLOAT Alpha) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* p, UINT StreamIndex, BOOL Enable) override;
  // The processor setters return void, so in a sequence of set calls and a blit this is the call
  // that can report failure. pStreams must hold StreamCount entries.
  HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor* p, ID3D11VideoProcessorOutputView* pView, UINT OutputFrame, UINT StreamCount, const D3D11_VIDEO_PROCESSOR_STREAM* pStreams) override;
  // The version-1 calls describe a colour space by one DXGI enum value, where the older calls take
  // a structure of bit fields.
  void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* p, DXGI_COLOR_SPACE_TYPE ColorSpace) override;
  void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace1(ID3D11VideoProcessor* p, DXGI_COLOR_SPACE_TYPE* pColorSpace) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* p, UINT StreamIndex, DXGI_COLOR_SPACE_TYPE ColorSpace) override;
  void STDMETHODCALLTYPE VideoProcessorGetStreamColorSpace1(ID3D11VideoProcessor* p, UINT StreamIndex, DXGI_COLOR_SPACE_TYPE* pColorSpace) override;

 private:
  // Non-owning for the same reason as the pointer in VideoDevice.
  Context* outer_;
};

}  // namespace wincompat::d3d11
