// Microsoft::WRL::Callback for both builds (mingw-w64 ships no wrl/event.h): wraps a callable into a
// COM object that implements one handler interface with a single Invoke method. Only the form the
// product uses, Callback<Interface>(callable), is given; its layout is unverified against Windows.
#pragma once
#include <wrl/client.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace Microsoft {
namespace WRL {
namespace Details {

template <typename I, typename F, typename Sig>
class CallbackObject;

template <typename I, typename F, typename... A>
class CallbackObject<I, F, HRESULT (STDMETHODCALLTYPE I::*)(A...)> final : public I {
 public:
  explicit CallbackObject(F f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(I)) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_(a...); }

 private:
  std::atomic<ULONG> refs_{1};
  F f_;
};

}  // namespace Details

template <typename I, typename F>
ComPtr<I> Callback(F&& f) {
  using Object = Details::CallbackObject<I, std::decay_t<F>, decltype(&I::Invoke)>;
  ComPtr<I> p;
  p.Attach(new Object(std::forward<F>(f)));
  return p;
}

}  // namespace WRL
}  // namespace Microsoft
