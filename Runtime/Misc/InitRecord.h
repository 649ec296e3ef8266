// Module init and cleanup records: work done once at start (ascending order) and undone at exit
// (reverse order). Static initialisers and constructors link their records into one process-wide
// list; the list never owns them.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "Runtime/Allocator/MemoryLabel.h"

struct InitRecord {
  typedef void (*Function)(void* userData);

  int32_t order;
  void* userData;
  Function init;
  Function cleanup;
  uint8_t done;
  InitRecord* next;
  InitRecord* previous;

  // Pushes the record on the front of the list.
  void Register();
  // Takes the record out of the list (a record not in the list is left alone).
  void Unlink();
};

// Head of the list; constant-initialised, so records of any unit's static initialisers may use it.
extern InitRecord* g_InitRecordHead;

// True when a runs before b: lower order first, then the lower address.
bool CompareInitRecords(const InitRecord* a, const InitRecord* b);
// Runs every listed record's init (unless done), then marks it done.
void RunInitRecords();
// Runs the cleanup of every done record in exactly the reverse order, then marks it not done.
void RunCleanupRecords() noexcept;

// A record in static storage that links itself at static initialisation and unlinks itself at
// static destruction.
class StaticInitRecord {
 public:
  StaticInitRecord(int32_t order, InitRecord::Function init, InitRecord::Function cleanup, void* userData = nullptr);
  ~StaticInitRecord();
  InitRecord& Record() { return m_Record; }

 private:
  InitRecord m_Record;
};

// The lazily created globals built on these records (LazySlot, LazyGlobal).
#include "Modules/NativeKernel/Include/NativeKernel/Utilities/Singleton.h"
