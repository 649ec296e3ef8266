// Lazily created globals: an object made by its own init record at start (or earlier, on first
// use, by whichever thread asks first) and destroyed by that record at exit.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "Runtime/Allocator/MemoryLabel.h"
#include "Runtime/Misc/InitRecord.h"

// A global whose object is created by its own record at start (or earlier, on first use) and
// destroyed by that record at exit.
class LazySlot {
 public:
  typedef void* (*Constructor)(void* block, MemoryLabel label);
  typedef void (*Destructor)(void* object, MemoryLabel label);

  LazySlot(MemoryLabel label, size_t alignment, size_t objectSize, Constructor constructor, Destructor destructor);
  ~LazySlot();
  LazySlot(const LazySlot&) = delete;
  LazySlot& operator=(const LazySlot&) = delete;

  // Ensures the object exists (once, whichever thread asks first).
  void GetOrCreate(size_t objectSize, Constructor constructor);
  void* Get() {
    GetOrCreate(m_ObjectSize, m_Constructor);
    return m_Object;
  }
  void* Peek() const { return m_Object; }
  InitRecord& Record() { return m_Record; }

 private:
  static void Init(void* slot);
  static void Cleanup(void* slot);

  void* m_Object;
  MemoryLabel m_Label;
  uint64_t m_Alignment;
  InitRecord m_Record;
  std::atomic<uint64_t> m_Lock;
  size_t m_ObjectSize;
  Constructor m_Constructor;
  Destructor m_Destructor;
};

// Typed form: T is constructed with its label.
template <typename T>
class LazyGlobal {
 public:
  explicit LazyGlobal(MemoryLabel label) : m_Slot(label, alignof(T), sizeof(T), &Construct, &Destroy) {}
  T* Get() { return static_cast<T*>(m_Slot.Get()); }
  T* Peek() const { return static_cast<T*>(m_Slot.Peek()); }
  LazySlot& Slot() { return m_Slot; }

 private:
  static void* Construct(void* block, MemoryLabel label) { return new (block) T(label); }
  static void Destroy(void* object, MemoryLabel) { static_cast<T*>(object)->~T(); }
  LazySlot m_Slot;
};
