/*
 * Keeps a linked list of start and exit work and runs it in sorted order. StaticInitRecord links
 * records in at construction; the two passes sort a snapshot of the list, and the done flag tells
 * the cleanup pass what the init pass has handled.
 */
#include "Runtime/Misc/InitRecord.h"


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
  // No previous and not the head means the record is not linked.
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
  // The address settles equal orders, so both passes sort alike.
  return a < b;
}

namespace {
void SnapshotSorted(dynamic_array<InitRecord*>& records) {
  // A pass works from this copy, so a record registered by a callback waits for the next pass.
  for (InitRecord* r = g_InitRecordHead; r; r = r->next) records.push_back(r);
  std::sort(records.begin(), records.end(), CompareInitRecords);
}
}  // namespace

void RunInitRecords() {
  dynamic_array<InitRecord*> records(kMemTempAlloc);
  SnapshotSorted(records);
  for (InitRecord* r : records) {
    if (r->init && !r->done) r->init(r->userData);
    // Set even without an init function, so such a record still gets its cleanup.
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

