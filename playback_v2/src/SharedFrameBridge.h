// The shared-frame bridge: three BGRA textures made on the decoder device (the producer), shared by
// NT handle with the engine device (the consumer), each guarded by a keyed mutex. The producer
// draws converted frames into free slots upside down and publishes them once the draw completed;
// the render thread copies published slots into the engine texture.
#pragma once
#include <windows.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <atomic>
#include <cmath>
#include <cstdint>

struct GPUJob;

// The HLSL text of the orientation pass (entries `vertex` and `pixel`).
extern const char OrientationPass[];

enum SharedSlotState : int32_t {
  kSlotFree = 0,
  kSlotProducerCopy = 1,
  kSlotPublished = 2,
  kSlotConsumerCopy = 3,
};

struct SharedFrameSlot {
  std::atomic<int32_t> state{kSlotFree};
  Microsoft::WRL::ComPtr<ID3D11Texture2D> producerTexture;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> consumerTexture;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> sourceTexture;  // the job's texture, until publication
  Microsoft::WRL::ComPtr<ID3D11Texture2D> consumerTarget;  // the engine texture, until the copy completes
  Microsoft::WRL::ComPtr<ID3D11RenderTargetView> renderTargetView;
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> sourceView;
  Microsoft::WRL::ComPtr<IDXGIKeyedMutex> producerMutex;
  Microsoft::WRL::ComPtr<IDXGIKeyedMutex> consumerMutex;
  Microsoft::WRL::ComPtr<ID3D11Query> producerCopyQuery;
  Microsoft::WRL::ComPtr<ID3D11Query> consumerCopyQuery;
  uint64_t token = 0;
  double start = NAN;
  double end = NAN;
  uint64_t serial = 0;
};

class SharedFrameBridge {
 public:
  SharedFrameBridge() = default;
  ~SharedFrameBridge();
  SharedFrameBridge(const SharedFrameBridge&) = delete;
  SharedFrameBridge& operator=(const SharedFrameBridge&) = delete;

  SharedFrameSlot slots[3];
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> producerContext;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> consumerContext;
  Microsoft::WRL::ComPtr<ID3D11Device> producerDevice;
  Microsoft::WRL::ComPtr<ID3D11Device> consumerDevice;
  Microsoft::WRL::ComPtr<ID3D11VertexShader> orientationVertexShader;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> orientationPixelShader;
  Microsoft::WRL::ComPtr<ID3D11SamplerState> orientationSampler;
  Microsoft::WRL::ComPtr<ID3D11RasterizerState> orientationRasterizer;
  uint64_t nextSerial = 1;
  uint64_t lastConsumedSerial = 0;
  struct IssuedCopy {
    uint64_t token = 0;
    double start = NAN;
    double end = NAN;
    uint64_t serial = 0;
  } lastIssuedCopy;
  uint32_t width = 0;
  uint32_t height = 0;
  std::atomic<uint8_t> closed{0};
};

// Builds the bridge for frames of width x height, or throws (a partly built bridge is destroyed).
SharedFrameBridge* CreateSharedFrameBridge(ID3D11Device* producer, ID3D11Device* consumer, uint32_t width,
                                           uint32_t height);
// The producer copy: false when the bridge is closed or no free slot could be taken.
bool CopyToSharedFrame(SharedFrameBridge& bridge, const GPUJob& job, uint64_t token);
// Publishes every slot whose producer copy has completed.
void PublishSharedFrames(SharedFrameBridge& bridge);
void DestroySharedFrameBridge(SharedFrameBridge* bridge);
// AcquireSync with a 0 ms wait: true when taken, false on WAIT_TIMEOUT, throws on anything else.
bool AcquireSharedKey(IDXGIKeyedMutex* mutex, UINT64 key);
