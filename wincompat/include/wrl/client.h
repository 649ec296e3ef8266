// Microsoft::WRL::ComPtr for the Linux build: a smart pointer holding one COM reference.
#pragma once
#include "winc/com.h"

namespace Microsoft {
namespace WRL {

template <typename T>
class ComPtr {
 public:
  using InterfaceType = T;
  ComPtr() noexcept = default;
  ComPtr(decltype(nullptr)) noexcept {}
  template <typename U>
  ComPtr(U* p) noexcept : ptr_(p) {
    InternalAddRef();
  }
  ComPtr(const ComPtr& o) noexcept : ptr_(o.ptr_) { InternalAddRef(); }
  template <typename U>
  ComPtr(const ComPtr<U>& o) noexcept : ptr_(o.Get()) {
    InternalAddRef();
  }
  ComPtr(ComPtr&& o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
  template <typename U>
  ComPtr(ComPtr<U>&& o) noexcept : ptr_(o.Detach()) {}
  ~ComPtr() { InternalRelease(); }

  ComPtr& operator=(decltype(nullptr)) noexcept {
    InternalRelease();
    return *this;
  }
  ComPtr& operator=(T* p) noexcept {
    if (ptr_ != p) ComPtr(p).Swap(*this);
    return *this;
  }
  ComPtr& operator=(const ComPtr& o) noexcept {
    if (ptr_ != o.ptr_) ComPtr(o).Swap(*this);
    return *this;
  }
  template <typename U>
  ComPtr& operator=(const ComPtr<U>& o) noexcept {
    ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(static_cast<ComPtr&&>(o)).Swap(*this);
    return *this;
  }

  void Swap(ComPtr& o) noexcept {
    T* t = ptr_;
    ptr_ = o.ptr_;
    o.ptr_ = t;
  }
  T* Get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  T* const* GetAddressOf() const noexcept { return &ptr_; }
  T** GetAddressOf() noexcept { return &ptr_; }
  T** ReleaseAndGetAddressOf() noexcept {
    InternalRelease();
    return &ptr_;
  }
  // operator& releases what is held, as WRL's does, so it can be passed as an out parameter.
  T** operator&() noexcept { return ReleaseAndGetAddressOf(); }
  T* Detach() noexcept {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  void Attach(T* p) noexcept {
    InternalRelease();
    ptr_ = p;
  }
  unsigned long Reset() noexcept { return InternalRelease(); }
  HRESULT CopyTo(T** pp) const noexcept {
    InternalAddRef();
    *pp = ptr_;
    return S_OK;
  }
  template <typename U>
  HRESULT As(ComPtr<U>* p) const noexcept {
    return ptr_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(p->ReleaseAndGetAddressOf()));
  }
  HRESULT As(REFIID riid, void** pp) const noexcept { return ptr_->QueryInterface(riid, pp); }

 private:
  void InternalAddRef() const noexcept {
    if (ptr_) ptr_->AddRef();
  }
  unsigned long InternalRelease() noexcept {
    unsigned long r = 0;
    T* t = ptr_;
    if (t) {
      ptr_ = nullptr;
      r = t->Release();
    }
    return r;
  }
  T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
  return static_cast<IUnknown*>(a.Get()) == static_cast<IUnknown*>(b.Get());
}
template <typename T>
bool operator==(const ComPtr<T>& a, decltype(nullptr)) noexcept {
  return a.Get() == nullptr;
}
template <typename T>
bool operator!=(const ComPtr<T>& a, decltype(nullptr)) noexcept {
  return a.Get() != nullptr;
}

}  // namespace WRL
}  // namespace Microsoft
