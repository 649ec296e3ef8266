// The immediate context's own methods: identity, device, flush and multithread protection.
// Leaves out: deferred contexts and command lists. Flush has nothing to submit, because the
// simulated device carries out each call when it is made.
#include "objects.h"
#include "resources.h"
#include "video.h"
#include "wincompat/layer.h"

namespace wincompat::d3d11 {

Context::Context(Device* device) : device_(device) {}
Context::~Context() = default;

HRESULT Context::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) ||
      riid == __uuidof(ID3D11DeviceContext) || riid == __uuidof(ID3D11DeviceContext1)) {
    *ppv = static_cast<ID3D11DeviceContext1*>(this);
  } else if (riid == __uuidof(ID3D11VideoContext) ||
             (riid == __uuidof(ID3D11VideoContext1) && VideoVersion1Available())) {
    if (!video_) video_ = std::make_unique<VideoContext>(this);
    *ppv = static_cast<ID3D11VideoContext1*>(video_.get());
  } else if (riid == __uuidof(ID3D10Multithread)) {
    *ppv = static_cast<ID3D10Multithread*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG Context::AddRef() {
  ULONG r = ++refs_;
  if (r == 1) device_->AddRef();
  return r;
}

ULONG Context::Release() {
  ULONG r = --refs_;
  if (r == 0) device_->Release();  // may destroy the device and this context with it
  return r;
}

void Context::GetDevice(ID3D11Device** ppDevice) {
  if (!ppDevice) return;
  device_->AddRef();
  *ppDevice = device_;
}

HRESULT Context::GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) {
  return data_.Get(guid, pDataSize, pData);
}
HRESULT Context::SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) {
  return data_.Set(guid, DataSize, pData);
}
HRESULT Context::SetPrivateDataInterface(REFGUID, const IUnknown*) { return E_NOTIMPL; }

void Context::ClearState() {
  std::lock_guard<std::recursive_mutex> g(multithreadLock_);
  PipelineState cleared;
  std::swap(cleared, state_);
}

void Context::Flush() {
  NoteCall("ID3D11DeviceContext::Flush");
  ++device_->flushes;
}
D3D11_DEVICE_CONTEXT_TYPE Context::GetType() { return D3D11_DEVICE_CONTEXT_IMMEDIATE; }
UINT Context::GetContextFlags() { return 0; }

void Context::Enter() { multithreadLock_.lock(); }
void Context::Leave() { multithreadLock_.unlock(); }

BOOL Context::SetMultithreadProtected(BOOL bMTProtect) {
  return multithreadProtected_.exchange(bMTProtect ? TRUE : FALSE);  // the previous setting
}

BOOL Context::GetMultithreadProtected() { return multithreadProtected_.load(); }

}  // namespace wincompat::d3d11
