// The process-wide file system: handler lookup under a read-write lock and path resolution. This
// system registers no handler, so every path is served by the built-in Windows handler.
#pragma once
#include <atomic>
#include <cstdint>

#include "Runtime/Core/Containers/String.h"
#include "Runtime/Utilities/dynamic_array.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"

// Two counters on their own cache lines: tokens (negative while threads wait) and wake tokens.
class Semaphore {
 public:
  void Acquire();
  void Release();
  int32_t GetCount() const { return m_Count.load(); }
  int32_t GetWakeups() const { return m_Wakeups.load(); }

 private:
  alignas(64) std::atomic<int32_t> m_Count{0};
  alignas(64) std::atomic<int32_t> m_Wakeups{0};
};

// State word: bits 0-20 active readers, 21-41 waiting readers, 42-63 writers.
class ReadWriteLock {
 public:
  void ReadLock();
  void ReadUnlock();
  uint64_t GetState() const { return m_State.load(); }

  static const uint64_t kReaderMask = (1ull << 21) - 1;
  static const int kWaitingShift = 21;
  static const int kWriterShift = 42;

 private:
  alignas(64) std::atomic<uint64_t> m_State{0};
  Semaphore m_Readers;
  Semaphore m_Writers;
};

class VirtualFileSystem {
 public:
  explicit VirtualFileSystem(MemoryLabel label);
  ~VirtualFileSystem();

  LocalFileHandler* FindHandler(core::string_span path);
  core::string ResolvePath(core::string_span path);

  LocalFileHandler* GetLocalHandler() const { return m_LocalHandler; }
  const char* GetCurrentDirectory() const { return m_CurrentDirectory; }

 private:
  LocalFileHandler* m_DefaultHandler;
  LocalFileHandler* m_LocalHandler;
  dynamic_array<LocalFileHandler*> m_Handlers;
  ReadWriteLock* m_Lock;
  char m_CurrentDirectory[kFileEntryPathSize];
};

// The singleton, constructed on first use and never destroyed.
VirtualFileSystem& GetVirtualFileSystem();
