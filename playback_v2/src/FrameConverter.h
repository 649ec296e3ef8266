// Frame conversion on the decoder device: a decoded NV12/P010 frame becomes a BGRA texture of the
// video's size, SDR through the video processor and PQ/HLG through the HDR-to-SDR shader, each
// conversion fenced by an event query and queued as a GPU job (at most three).
#pragma once
#include <windows.h>
#include <d3d11_1.h>
#include <wrl/client.h>

#include <cstdint>
#include <deque>

#include "VideoDecoder.h"

// The HLSL text of the HDR-to-SDR pass (entries `vertex` and `pixel`).
extern const char HdrToSdrShader[];

struct GPUJob {
  DecodedFrame frame;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> bgraTexture;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessorInputView> processorInputView;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessorOutputView> processorOutputView;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> hdrSampleTexture;
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> lumaView;
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> chromaView;
  Microsoft::WRL::ComPtr<ID3D11RenderTargetView> renderTargetView;
  Microsoft::WRL::ComPtr<ID3D11Query> fence;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessor> processor;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  double requestedSeconds = 0;
  int64_t submitTimeNs = 0;  // steady clock
};

// Members are released in the reverse of this order: the queued jobs first, the device last.
struct FrameConverter {
  Microsoft::WRL::ComPtr<ID3D11Device> device;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
  Microsoft::WRL::ComPtr<ID3D11VideoDevice> videoDevice;
  Microsoft::WRL::ComPtr<ID3D11VideoContext> videoContext;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  Microsoft::WRL::ComPtr<ID3D11VideoProcessor> processor;
  uint32_t outputWidth = 0;
  uint32_t outputHeight = 0;
  uint32_t processorInputWidth = 0;
  uint32_t processorInputHeight = 0;
  Microsoft::WRL::ComPtr<ID3D11VertexShader> hdrVertexShader;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> hdrPixelShader;
  Microsoft::WRL::ComPtr<ID3D11Buffer> hdrConstants;
  Microsoft::WRL::ComPtr<ID3D11SamplerState> hdrSampler;
  std::deque<GPUJob> jobs;  // oldest first, never more than 3
};

// Fills the converter for the decoder device and the output size. Throws on failure.
void CreateVideoProcessingContext(FrameConverter& converter, ID3D11Device* device, uint32_t outputWidth,
                                  uint32_t outputHeight);
// Builds one job for the frame and queues it. Throws "GPU queue exceeded bound" with 3 queued.
void ConvertDecodedFrame(FrameConverter& converter, const DecodedFrame& frame, double requestedSeconds);
// Makes sure a processor exists for the frame's display size and sets its colour spaces.
void CreateVideoProcessor(FrameConverter& converter, const DecodedFrame& frame);
// The shader path: the source subresource tone-mapped into the job's BGRA texture.
void ConvertHdrFrame(FrameConverter& converter, GPUJob& job, ID3D11Texture2D* source, UINT subresource);
// Waits for every queued fence and removes the jobs; failures are written to standard error.
void RetireGpuJobs(FrameConverter& converter);
