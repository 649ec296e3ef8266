/*
 * Creates an object on first demand in labelled memory and destroys it at cleanup. GetOrCreate
 * does the work under a spin lock, whether called directly or through Init from the registered
 * record; Cleanup undoes it and clears the pointer, so a later GetOrCreate would build a new
 * object.
 */
#include "Modules/NativeKernel/Include/NativeKernel/Utilities/Singleton.h"

#include <windows.h>
#include <intrin.h>

#include "Runtime/Allocator/MemoryManager.h"

LazySlot::LazySlot(MemoryLabel label, size_t alignment, size_t objectSize, Constructor constructor,
                   Destructor destructor)
    : m_Object(nullptr),
      m_Label(label),
      m_Alignment(alignment),
      m_Record{0, this, &LazySlot::Init, &LazySlot::Cleanup, 0, nullptr, nullptr},
      m_Lock(0),
      m_ObjectSize(objectSize),
      m_Constructor(constructor),
      m_Destructor(destructor) {
  m_Record.Register();
}

LazySlot::~LazySlot() { m_Record.Unlink(); }

void LazySlot::GetOrCreate(size_t objectSize, Constructor constructor) {
  uint32_t failures = 0;
  for (;;) {
    // A failed exchange overwrites expected with the value it found, so it must be reset to 0 for
    // each attempt.
    uint64_t expected = 0;
    if (m_Lock.compare_exchange_strong(expected, 1)) break;
    _mm_pause();
    // After 100 failed attempts the thread offers its time slice to another one.
    if (++failures == 100) {
      SwitchToThread();
      failures = 0;
    }
  }
  if (!m_Object) {
    const size_t alignment = m_Alignment > kDefaultMemoryAlignment ? m_Alignment : kDefaultMemoryAlignment;
    void* block = AllocateMemory(objectSize, m_Label, alignment);
    m_Object = constructor(block, m_Label);
    m_Record.done = 1;
  }
  m_Lock.store(0);
}

void LazySlot::Init(void* slot) {
  LazySlot* self = static_cast<LazySlot*>(slot);
  self->GetOrCreate(self->m_ObjectSize, self->m_Constructor);
}

void LazySlot::Cleanup(void* slot) {
  LazySlot* self = static_cast<LazySlot*>(slot);
  if (self->m_Object) {
    self->m_Destructor(self->m_Object, self->m_Label);
    // The constructor must return the block's own address, since that pointer is freed here.
    FreeMemory(self->m_Object, self->m_Label);
    self->m_Object = nullptr;
  }
}
