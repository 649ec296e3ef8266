// The simulated display adapter and the private-data store shared by DXGI and Direct3D objects.
// Leaves out: outputs (the adapter drives no display), the factory that enumerates adapters, and
// interface-support queries, which report DXGI_ERROR_UNSUPPORTED.
#include "objects.h"

#include "wincompat/d3d11_testing.h"
#include "wincompat/layer.h"

namespace wincompat::d3d11 {

// The size protocol has three outcomes for a stored item of 16 bytes: a null pData writes 16 and
// succeeds, a *pDataSize of 8 writes 16 and gives DXGI_ERROR_MORE_DATA with nothing copied, and 16
// or more copies the bytes and writes 16. An unknown guid writes 0.
HRESULT PrivateData::Get(REFGUID guid, UINT* pDataSize, void* pData) {
  if (!pDataSize) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(lock_);
  for (auto& item : items_) {
    if (item.first != guid) continue;
    UINT size = (UINT)item.second.size();
    if (!pData) {
      *pDataSize = size;
      return S_OK;
    }
    if (*pDataSize < size) {
      *pDataSize = size;
      return DXGI_ERROR_MORE_DATA;
    }
    memcpy(pData, item.second.data(), size);
    *pDataSize = size;
    return S_OK;
  }
  *pDataSize = 0;
  return DXGI_ERROR_NOT_FOUND;
}

// The old item goes before the new one is appended, so a guid has at most one entry and the first
// match in Get is the current one. Removing a guid that was never set also succeeds.
HRESULT PrivateData::Set(REFGUID guid, UINT DataSize, const void* pData) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first != guid) continue;
    items_.erase(it);
    // The erased iterator is no longer valid, so the loop must stop here.
    break;
  }
  if (!pData || DataSize == 0) return S_OK;  // setting no data removes the item
  const auto* p = static_cast<const unsigned char*>(pData);
  items_.emplace_back(guid, std::vector<unsigned char>(p, p + DataSize));
  return S_OK;
}

Adapter::Adapter(const char16_t* description, LUID luid) {
  size_t i = 0;
  // The test on i + 1 keeps the last element free: of the 128 in Description at most 127 are
  // copied, and a longer text is cut.
  for (; description[i] && i + 1 < ARRAYSIZE(desc_.Description); ++i) desc_.Description[i] = description[i];
  desc_.Description[i] = 0;
  desc_.VendorId = 0x1414;  // the vendor id of software adapters
  desc_.DeviceId = 0x008C;
  desc_.DedicatedVideoMemory = 256u << 20;
  desc_.SharedSystemMemory = 1024u << 20;
  desc_.AdapterLuid = luid;
}

HRESULT Adapter::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIAdapter)) {
    *ppv = static_cast<IDXGIAdapter*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG Adapter::AddRef() { return ++refs_; }
ULONG Adapter::Release() { return --refs_; }  // never freed: the process holds the first reference

HRESULT Adapter::SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) {
  return data_.Set(Name, DataSize, pData);
}
HRESULT Adapter::SetPrivateDataInterface(REFGUID, const IUnknown*) { return E_NOTIMPL; }
HRESULT Adapter::GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) {
  return data_.Get(Name, pDataSize, pData);
}
HRESULT Adapter::GetParent(REFIID, void** ppParent) {
  if (ppParent) *ppParent = nullptr;
  return E_NOTIMPL;
}
HRESULT Adapter::EnumOutputs(UINT, IDXGIOutput** ppOutput) {
  if (ppOutput) *ppOutput = nullptr;
  // This answer at index 0 ends a caller's enumeration loop at once.
  return DXGI_ERROR_NOT_FOUND;
}
HRESULT Adapter::GetDesc(DXGI_ADAPTER_DESC* pDesc) {
  WINC_FAULT_HR("IDXGIAdapter::GetDesc");
  if (!pDesc) return E_INVALIDARG;
  *pDesc = desc_;
  return S_OK;
}
HRESULT Adapter::CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) { return DXGI_ERROR_UNSUPPORTED; }

Adapter* DefaultAdapter() {
  // Made once on first use and never deleted, so a device may still release it late in the
  // process.
  static Adapter* adapter = new Adapter(u"Simulated Direct3D 11 Adapter", LUID{0x0000C0DE, 0});
  return adapter;
}

Adapter* AsAdapter(IDXGIAdapter* adapter) { return dynamic_cast<Adapter*>(adapter); }

}  // namespace wincompat::d3d11

namespace wincompat::testing {

// The pointer comes without an added reference. Its LUID differs from the default adapter's, and
// AsAdapter accepts it because the class is the same.
IDXGIAdapter* OtherAdapter() {
  static auto* adapter = new wincompat::d3d11::Adapter(u"Simulated Direct3D 11 Adapter 2", LUID{0x0000C0DF, 0});
  return adapter;
}

}  // namespace wincompat::testing
