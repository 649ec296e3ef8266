// Microsoft::WRL::ComPtr for the Linux build: a smart pointer holding one COM reference.
#pragma once
#include "winc/com.h"

namespace Microsoft {
namespace WRL {

namespace Details {
// Produced by ComPtr's operator&, it stores the smart pointer's address and acts only when
// converted. Converting to T**, void** or ComPtr* empties the holder first, so an out parameter
// cannot overwrite a reference that is still owned.
template <typename ComPtrType>
class ComPtrRef {
 public:
  using InterfaceType = typename ComPtrType::InterfaceType;
  explicit ComPtrRef(ComPtrType* p) noexcept : p_(p) {}
  operator InterfaceType**() const noexcept { return p_->ReleaseAndGetAddressOf(); }
  operator void**() const noexcept { return reinterpret_cast<void**>(p_->ReleaseAndGetAddressOf()); }
  operator ComPtrType*() const noexcept {
    p_->Reset();
    return p_;
  }
  // Reads the held pointer without releasing it, unlike the conversions above.
  InterfaceType* operator*() const noexcept { return p_->Get(); }
  ComPtrType* Target() const noexcept { return p_; }

 private:
  ComPtrType* p_;
};
}  // namespace Details

template <typename T>
class ComPtr {
 public:
  using InterfaceType = T;
  ComPtr() noexcept = default;
  // A null literal cannot deduce U for the raw-pointer constructor, so it needs this overload.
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
  // Detach empties the source, so the reference changes owner with no AddRef or Release.
  template <typename U>
  ComPtr(ComPtr<U>&& o) noexcept : ptr_(o.Detach()) {}
  ~ComPtr() { InternalRelease(); }

  ComPtr& operator=(decltype(nullptr)) noexcept {
    InternalRelease();
    return *this;
  }
  ComPtr& operator=(T* p) noexcept {
    // The temporary takes a reference on p before the swap, and its destructor then releases the
    // old pointer. Assigning the pointer already held changes nothing.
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
    // Self-move keeps the pointer: the temporary empties the source, then the swap puts the
    // pointer back.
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
  // Releases nothing, so writing through this address suits an empty holder;
  // ReleaseAndGetAddressOf is the one for a holder in use.
  T** GetAddressOf() noexcept { return &ptr_; }
  T** ReleaseAndGetAddressOf() noexcept {
    InternalRelease();
    return &ptr_;
  }
  // operator& releases what is held and gives a reference that converts both to T** (an out
  // parameter) and to ComPtr* (for As), as WRL's does.
  Details::ComPtrRef<ComPtr> operator&() noexcept { return Details::ComPtrRef<ComPtr>(this); }
  T* Detach() noexcept {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  // Takes over a reference that the caller already owns, so there is no AddRef here.
  void Attach(T* p) noexcept {
    InternalRelease();
    ptr_ = p;
  }
  unsigned long Reset() noexcept { return InternalRelease(); }
  HRESULT CopyTo(T** pp) const noexcept {
    // The copy handed out carries its own reference, which the receiver must release.
    InternalAddRef();
    *pp = ptr_;
    return S_OK;
  }
  template <typename U>
  HRESULT As(ComPtr<U>* p) const noexcept {
    // This holder must not be empty. QueryInterface adds the reference that p then owns.
    return ptr_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(p->ReleaseAndGetAddressOf()));
  }
  template <typename U>
  HRESULT As(Details::ComPtrRef<ComPtr<U>> p) const noexcept {
    return As(p.Target());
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
      // Cleared before Release, so that a destructor run by that call finds this holder already
      // empty if it comes back here.
      ptr_ = nullptr;
      r = t->Release();
    }
    return r;
  }
  T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
  // Compares addresses after conversion to IUnknown*, without QueryInterface; two interfaces of
  // one object at different addresses compare unequal.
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

namespace wincompat {
// IID_PPV_ARGS(&comPtr), as with WRL.
template <typename T>
void** IID_PPV_ARGS_Helper(::Microsoft::WRL::Details::ComPtrRef<T> pp) {
  return static_cast<void**>(pp);
}
}  // namespace wincompat

