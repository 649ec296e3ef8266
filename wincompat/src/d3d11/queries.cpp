// Event queries. The simulated device finishes its work inside each call, so an event query is
// done when it is ended, unless a test holds the device's completion back (d3d11_testing.h).
// Leaves out: occlusion, timestamp, statistics and predicate queries (CreateQuery refuses them)
// and Begin (which event queries do not use).
#include "resources.h"
#include "wincompat/d3d11_testing.h"

using namespace wincompat::d3d11;

HRESULT Device::CreateQuery(const D3D11_QUERY_DESC* pQueryDesc, ID3D11Query** ppQuery) {
  if (ppQuery) *ppQuery = nullptr;
  WINC_FAULT_HR("ID3D11Device::CreateQuery");
  if (!pQueryDesc || pQueryDesc->Query != D3D11_QUERY_EVENT || pQueryDesc->MiscFlags != 0) return E_INVALIDARG;
  if (!ppQuery) return S_FALSE;
  *ppQuery = new Query(this, *pQueryDesc);
  return S_OK;
}

void Context::Begin(ID3D11Asynchronous*) {}

void Context::End(ID3D11Asynchronous* pAsync) {
  NoteCall("ID3D11DeviceContext::End");
  auto* query = dynamic_cast<Query*>(pAsync);
  if (!query || query->Owner() != Owner()) return;
  Device* device = Owner();
  std::lock_guard<std::mutex> g(device->gpuLock);
  if (device->gpuHeld) {
    if (query->state.exchange(1) != 1) device->gpuPending.emplace_back(query);
  } else {
    query->state = 2;
  }
}

// Leaves out: the flush that a call without DONOTFLUSH makes (there is nothing queued to flush).
HRESULT Context::GetData(ID3D11Asynchronous* pAsync, void* pData, UINT DataSize, UINT GetDataFlags) {
  WINC_FAULT_HR("ID3D11DeviceContext::GetData");
  auto* query = dynamic_cast<Query*>(pAsync);
  if (!query || (GetDataFlags & ~(UINT)D3D11_ASYNC_GETDATA_DONOTFLUSH)) return E_INVALIDARG;
  if (pData && DataSize != sizeof(BOOL)) return E_INVALIDARG;
  const int state = query->state.load();
  if (state == 0) return DXGI_ERROR_INVALID_CALL;  // never ended
  if (state == 1) return S_FALSE;
  if (pData) *static_cast<BOOL*>(pData) = TRUE;
  return S_OK;
}

namespace wincompat::testing {

void HoldGpuCompletion(ID3D11Device* device, bool hold) {
  auto* d = dynamic_cast<Device*>(device);
  if (!d) return;
  std::vector<ComPtr<ID3D11Query>> done;
  {
    std::lock_guard<std::mutex> g(d->gpuLock);
    d->gpuHeld = hold;
    if (!hold) done.swap(d->gpuPending);
  }
  for (auto& q : done) static_cast<Query*>(q.Get())->state = 2;
}

size_t PendingGpuQueries(ID3D11Device* device) {
  auto* d = dynamic_cast<Device*>(device);
  if (!d) return 0;
  std::lock_guard<std::mutex> g(d->gpuLock);
  return d->gpuPending.size();
}

uint64_t FlushCount(ID3D11Device* device) {
  auto* d = dynamic_cast<Device*>(device);
  return d ? d->flushes.load() : 0;
}

}  // namespace wincompat::testing
