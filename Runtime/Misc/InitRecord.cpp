#include "Runtime/Misc/InitRecord.h"

#include <windows.h>
#include <intrin.h>

#include <algorithm>

#include "Runtime/Allocator/MemoryManager.h"
#include "Runtime/Utilities/dynamic_array.h"

InitRecord* g_InitRecordHead = nullptr;

void InitRecord::Register() {
  next = g_InitRecordHead;
  if (g_InitRecordHead) g_InitRecordHead->previous = this;
  previous = nullptr;
  g_InitRecordHead = this;
}

void InitRecord::Unlink() {
  if (previous) {
    previous->next = next;
  } else if (g_InitRecordHead == this) {
    g_InitRecordHead = next;
  } else {
    return;
  }
  if (next) next->previous = previous;
  next = previous = nullptr;
}

bool CompareInitRecords(const InitRecord* a, const InitRecord* b) {
  if (a->order != b->order) return a->order < b->order;
  return a < b;
}

namespace {
void SnapshotSorted(dynamic_array<InitRecord*>& records) {
  for (InitRecord* r = g_InitRecordHead; r; r = r->next) records.push_back(r);
  std::sort(records.begin(), records.end(), CompareInitRecords);
}
}  // namespace

void RunInitRecords() {
  dynamic_array<InitRecord*> records(kMemTempAlloc);
  SnapshotSorted(records);
  for (InitRecord* r : records) {
    if (r->init && !r->done) r->init(r->userData);
    r->done = 1;
  }
}

void RunCleanupRecords() noexcept {
  dynamic_array<InitRecord*> records(kMemTempCleanup);
  SnapshotSorted(records);
  for (size_t i = records.size(); i-- > 0;) {
    InitRecord* r = records[i];
    if (r->cleanup && r->done) r->cleanup(r->userData);
    r->done = 0;
  }
}

StaticInitRecord::StaticInitRecord(int32_t order, InitRecord::Function init, InitRecord::Function cleanup,
                                   void* userData)
    : m_Record{order, userData, init, cleanup, 0, nullptr, nullptr} {
  m_Record.Register();
}

StaticInitRecord::~StaticInitRecord() { m_Record.Unlink(); }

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
    uint64_t expected = 0;
    if (m_Lock.compare_exchange_strong(expected, 1)) break;
    _mm_pause();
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
    FreeMemory(self->m_Object, self->m_Label);
    self->m_Object = nullptr;
  }
}
