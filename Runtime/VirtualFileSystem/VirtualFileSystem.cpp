/*
 * Picks file handlers for paths and binds file entries to them. SetPath stores a path with forward
 * slashes, gets a handler from FindHandler and lets it bind the entry; assignment and destruction
 * hand the entry back to that handler first. FindHandler and ResolvePath walk the handler list
 * from its end under the read lock, so a later handler wins over an earlier one, and fall back to
 * the built-in handler. The lock keeps its counts in one atomic word and parks threads on
 * semaphores.
 */
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <windows.h>

#include <cstring>

#include "PlatformDependent/Win/LocalFileSystemWindows.h"

// --- Semaphore and ReadWriteLock ------------------------------------------------------------------

void Semaphore::Acquire() {
  // A count above 0 means a token was there. From 0 the count drops to -1, which tells Release
  // that a thread waits.
  if (m_Count.fetch_sub(1) > 0) return;
  for (;;) {
    int32_t w = m_Wakeups.load();
    if (w > 0) {
      if (m_Wakeups.compare_exchange_strong(w, w - 1)) return;
      continue;
    }
    int32_t zero = 0;
    // Sleeps only while m_Wakeups is still 0, so a Release just before this call is not missed.
    // The wait can also end without a token, hence the loop.
    WaitOnAddress(&m_Wakeups, &zero, sizeof zero, 0xFFFFFFFE);
  }
}

void Semaphore::Release() {
  const int32_t old = m_Count.fetch_add(1);
  if (old < 0) {
    m_Wakeups.fetch_add(1);
    WakeByAddressSingle(&m_Wakeups);
  }
  // Keep the token count well inside its range when nobody takes them.
  if (old > 131070) {
    // With old = 131071 the count is now 131072 and goes back to 65535. A failed exchange reloads
    // now, and the loop ends once other threads have brought the count down to 131070.
    int32_t now = m_Count.load();
    while (now > 131070 && !m_Count.compare_exchange_weak(now, 65535)) {
    }
  }
}

// Counts the caller as active when the writer field is 0, otherwise as waiting, in one atomic
// exchange. A reader that comes after a writer therefore queues and blocks on m_Readers.
void ReadWriteLock::ReadLock() {
  uint64_t s = m_State.load();
  uint64_t next;
  bool waits;
  do {
    waits = (s >> kWriterShift) != 0;
    if (!waits) {
      // The mask keeps a full reader field from carrying into the waiting field above it.
      next = (s & ~kReaderMask) | (((s & kReaderMask) + 1) & kReaderMask);
    } else {
      const uint64_t waiting = (s >> kWaitingShift) & kReaderMask;
      next = (s & ~(kReaderMask << kWaitingShift)) | (((waiting + 1) & kReaderMask) << kWaitingShift);
    }
  } while (!m_State.compare_exchange_weak(s, next));
  if (waits) m_Readers.Acquire();
}

void ReadWriteLock::ReadUnlock() {
  uint64_t s = m_State.load();
  uint64_t next;
  do {
    next = (s & ~kReaderMask) | (((s & kReaderMask) - 1) & kReaderMask);
  } while (!m_State.compare_exchange_weak(s, next));
  // s is the state before the decrement, so 1 means the last active reader has left; only then is
  // a writer let in.
  if ((s & kReaderMask) == 1 && (s >> kWriterShift) != 0) m_Writers.Release();
}

// --- VirtualFileSystem ----------------------------------------------------------------------------

VirtualFileSystem::VirtualFileSystem(MemoryLabel label) : m_Handlers(label) {
  m_CurrentDirectory[0] = 0;
  m_Lock = NewObject<ReadWriteLock>(label);
  WindowsFileHandler* handler = NewObject<WindowsFileHandler>(label, label);
  m_DefaultHandler = handler;
  m_LocalHandler = handler;
}

VirtualFileSystem::~VirtualFileSystem() {}

LocalFileHandler* VirtualFileSystem::FindHandler(core::string_span path) {
  m_Lock->ReadLock();
  LocalFileHandler* found = nullptr;
  for (size_t i = m_Handlers.size(); i-- > 0;) {
    if (m_Handlers[i]->HandlesPath(path)) {
      found = m_Handlers[i];
      break;
    }
  }
  m_Lock->ReadUnlock();
  return found ? found : m_DefaultHandler;
}

core::string VirtualFileSystem::ResolvePath(core::string_span path) {
  m_Lock->ReadLock();
  for (size_t i = m_Handlers.size(); i-- > 0;) {
    LocalFileHandler* h = m_Handlers[i];
    if (h->IsAbsolute(path)) {
      // There is no scope guard, so each way out must unlock by itself.
      m_Lock->ReadUnlock();
      return core::string(path, kMemFileSystem);
    }
    if (h->ResolvesPath(path)) {
      core::string r = h->AbsolutePath(path);
      m_Lock->ReadUnlock();
      return r;
    }
  }
  m_Lock->ReadUnlock();
  return m_LocalHandler->AbsolutePath(path);
}

VirtualFileSystem& GetVirtualFileSystem() {
  static VirtualFileSystem* s = NewObject<VirtualFileSystem>(kMemFileSystem, kMemFileSystem);
  return *s;
}

// --- FileEntry ------------------------------------------------------------------------------------

FileEntry::FileEntry() { memset((void*)this, 0, sizeof *this); }

// The entry is zeroed first because the assignment reads handler and would otherwise release
// through a garbage pointer.
FileEntry::FileEntry(const FileEntry& other) : FileEntry() { *this = other; }

FileEntry::~FileEntry() {
  if (handler) handler->ReleaseEntry(*this);
}

FileEntry& FileEntry::operator=(const FileEntry& other) {
  // Going on with the same object would release the entry and drop its open handle.
  if (this == &other) return *this;
  if (handler) handler->ReleaseEntry(*this);
  memcpy(path, other.path, sizeof path);
  handler = other.handler;
  createFlags = other.createFlags;
  pathTooLong = other.pathTooLong;
  osHandle = nullptr;  // the open handle stays with the other entry
  errorCode = 0;
  if (handler) handler->BindEntry(*this);
  return *this;
}

bool FileEntry::IsOpen() const { return osHandle != nullptr && osHandle != INVALID_HANDLE_VALUE; }

void FileEntry::SetPath(core::string_span p) {
  // Assigning an empty entry releases the old binding and clears the old path, flags and error.
  const FileEntry fresh;
  *this = fresh;
  if (p.length > kFileEntryPathSize - 1) {
    // Cutting the path would make every operation act on another path.
    pathTooLong = true;
  } else {
    memcpy(path, p.data, p.length);
    path[p.length] = 0;
    size_t from = 0;
    const size_t n = p.length;
    // The server name keeps its backslashes: \\srv\share\dir becomes \\srv\share/dir. With no
    // backslash after the name, as in \\srv, nothing is changed.
    if (n >= 2 && path[0] == '\\' && path[1] == '\\') {
      const char* next = (const char*)memchr(path + 2, '\\', n - 2);
      from = next ? (size_t)(next - path) + 1 : n;
    }
    for (size_t i = from; i < n; ++i)
      if (path[i] == '\\') path[i] = '/';
  }
  // Binding happens for a path that is too long as well, so the entry has a handler that can
  // report the failure.
  GetVirtualFileSystem().FindHandler(p)->BindEntry(*this);
}
