// IUnknown for the platform layer's own COM objects (internal to the layer): QueryInterface over the
// listed interfaces, an atomic reference count, and the "com" live-object counter.
#pragma once
#include <atomic>
#include <tuple>

#include "windows.h"
#include "winc/com.h"
#include "wincompat/layer.h"

namespace wincompat {

template <typename... I>
class ComObject : public I... {
 public:
  ComObject() { detail::CountObject("com", +1); }
  virtual ~ComObject() { detail::CountObject("com", -1); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) *ppv = static_cast<IUnknown*>(static_cast<std::tuple_element_t<0, std::tuple<I...>>*>(this));
    ((riid == __uuidof(I) ? (void)(*ppv = static_cast<I*>(this)) : (void)0), ...);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace wincompat
