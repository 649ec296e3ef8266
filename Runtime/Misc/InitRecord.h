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
