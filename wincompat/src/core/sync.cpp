// Events (unnamed in process memory, named ones in POSIX shared memory so that other processes open
// them), WaitOnAddress over futexes, and slim reader/writer locks.
// Leaves out: security attributes and access masks, the "Global\" and "Local\" namespaces (both
// name one namespace per user), PulseEvent, and SRW lock fairness (writers may wait behind a
// stream of readers). Named objects of other kinds share the event namespace only within a
// process.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "core_internal.h"
#include "wincompat/layer.h"
#include "wincompat/testing.h"

namespace wincompat {
namespace {

long Futex(void* word, int op, uint32_t value, const struct timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// --- events ---------------------------------------------------------------------------------------

class EventObject : public KernelObject {
 public:
  EventObject() : KernelObject("event") {}
  bool Waitable() const override { return true; }
  virtual void Set() = 0;
  virtual void Reset() = 0;
};

class LocalEvent : public EventObject {
 public:
  LocalEvent(bool manual, bool initial) : manual_(manual), signaled_(initial) {}
  bool IsSignaled() override { return signaled_; }
  void Acquire() override {
    if (!manual_) signaled_ = false;
  }
  void Set() override {
    {
      std::lock_guard<std::mutex> g(WaitLock());
      signaled_ = true;
    }
    NotifyWaiters();
  }
  void Reset() override {
    std::lock_guard<std::mutex> g(WaitLock());
    signaled_ = false;
  }

 private:
  bool manual_;
  bool signaled_;
};

// The state of a named event as every process that opened it sees it.
constexpr uint32_t kSharedMagic = 0x54425845;  // marks a fully initialised state
constexpr int kMaxHolders = 64;
struct SharedEventState {
  std::atomic<uint32_t> magic;  // written last by the creator
  pthread_mutex_t lock;         // robust and process-shared; guards the fields below
  uint32_t dead;                // unlinked by its last holder; openers start over
  uint32_t manualReset;
  int32_t holders[kMaxHolders];  // processes that have it open
  std::atomic<uint32_t> signaled;
};

void LockShared(SharedEventState* s) {
  if (pthread_mutex_lock(&s->lock) == EOWNERDEAD) pthread_mutex_consistent(&s->lock);
}

bool Alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Shared-memory object name for an event name: one namespace per user; characters outside a
// safe set are escaped, and very long names are hashed.
std::string SharedName(const std::u16string& name) {
  std::string utf8 = detail::Utf16ToUtf8(name.c_str(), name.size());
  std::string out = "/winc-" + std::to_string(getuid()) + "-";
  std::string body;
  for (unsigned char c : utf8) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      body += (char)c;
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      body += buf;
    }
  }
  if (body.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    char buf[32];
    snprintf(buf, sizeof buf, "#%016llx", (unsigned long long)h);
    body = body.substr(0, 150) + buf;
  }
  return out + body;
}

class SharedEvent : public EventObject {
 public:
  SharedEvent(std::string shmName, SharedEventState* state) : shmName_(std::move(shmName)), s_(state) {}
  ~SharedEvent() override {
    Release();
    munmap(s_, sizeof(SharedEventState));
  }
  // Gives up this process's hold on the name (once): the last holder removes it. The mapping
  // stays usable, so that threads still waiting at process exit are not pulled from under.
  void Release() {
    if (released_.exchange(true)) return;
    LockShared(s_);
    bool removed = false, others = false;
    for (auto& h : s_->holders) {
      if (!removed && h == pid_) {
        h = 0;
        removed = true;
      } else if (h && Alive(h)) {
        others = true;
      }
    }
    if (!others) {
      s_->dead = 1;
      shm_unlink(shmName_.c_str());
    }
    pthread_mutex_unlock(&s_->lock);
  }
  bool NeedsPolling() const override { return true; }
  bool IsSignaled() override { return s_->signaled.load() != 0; }
  void Acquire() override {
    if (!s_->manualReset) s_->signaled.store(0);
  }
  bool TryAcquire() override {
    if (s_->manualReset) return s_->signaled.load() != 0;
    uint32_t one = 1;
    return s_->signaled.compare_exchange_strong(one, 0);
  }
  void Set() override {
    {
      std::lock_guard<std::mutex> g(WaitLock());
      s_->signaled.store(1);
    }
    NotifyWaiters();
  }
  void Reset() override { s_->signaled.store(0); }

  // Opens (create = false) or opens-or-creates the named event. Returns null with the last
  // error set on failure; *created tells which happened.
  static std::shared_ptr<SharedEvent> Open(const std::string& shmName, bool create, bool manual, bool initial,
                                           bool* created);

 private:
  std::string shmName_;
  SharedEventState* s_;
  int32_t pid_ = (int32_t)getpid();
  std::atomic<bool> released_{false};
};

SharedEventState* MapState(int fd) {
  void* p = mmap(nullptr, sizeof(SharedEventState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedEventState*>(p);
}

void InitState(SharedEventState* s, bool manual, bool initial) {
  s->dead = 0;
  s->manualReset = manual ? 1 : 0;
  for (auto& h : s->holders) h = 0;
  s->holders[0] = (int32_t)getpid();
  s->signaled.store(initial ? 1 : 0);
}

std::shared_ptr<SharedEvent> SharedEvent::Open(const std::string& shmName, bool create, bool manual, bool initial,
                                               bool* created) {
  *created = false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (create) {
      int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        SharedEventState* s = nullptr;
        if (ftruncate(fd, sizeof(SharedEventState)) == 0) s = MapState(fd);
        close(fd);
        if (!s) {
          shm_unlink(shmName.c_str());
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return nullptr;
        }
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&s->lock, &a);
        pthread_mutexattr_destroy(&a);
        InitState(s, manual, initial);
        s->magic.store(kSharedMagic);
        *created = true;
        return std::make_shared<SharedEvent>(shmName, s);
      }
      if (errno != EEXIST) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME);
        return nullptr;
      }
    }
    int fd = shm_open(shmName.c_str(), O_RDWR, 0);
    if (fd < 0) {
      if (errno == ENOENT && create) continue;  // its last holder just removed it
      SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
      return nullptr;
    }
    struct stat st {};
    SharedEventState* s = nullptr;
    if (fstat(fd, &st) == 0 && (size_t)st.st_size >= sizeof(SharedEventState)) s = MapState(fd);
    close(fd);
    if (!s || s->magic.load() != kSharedMagic) {
      // Its creator is between creating and initialising it (or died there): retry, and after a
      // while take the name over.
      if (s) munmap(s, sizeof(SharedEventState));
      if (attempt > 200) shm_unlink(shmName.c_str());
      usleep(500);
      continue;
    }
    LockShared(s);
    if (s->dead) {
      pthread_mutex_unlock(&s->lock);
      munmap(s, sizeof(SharedEventState));
      if (!create) break;
      continue;
    }
    bool live = false;
    int freeSlot = -1;
    for (int i = 0; i < kMaxHolders; ++i) {
      if (s->holders[i] && !Alive(s->holders[i])) s->holders[i] = 0;
      if (s->holders[i]) live = true;
      else if (freeSlot < 0) freeSlot = i;
    }
    if (!live) {
      // Left behind by processes that ended without closing it: it no longer exists.
      if (!create) {
        s->dead = 1;
        shm_unlink(shmName.c_str());
        pthread_mutex_unlock(&s->lock);
        munmap(s, sizeof(SharedEventState));
        break;
      }
      InitState(s, manual, initial);
      *created = true;
    } else if (freeSlot < 0) {
      pthread_mutex_unlock(&s->lock);
      munmap(s, sizeof(SharedEventState));
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    } else {
      s->holders[freeSlot] = (int32_t)getpid();
    }
    pthread_mutex_unlock(&s->lock);
    return std::make_shared<SharedEvent>(shmName, s);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

// Removes the names that processes which ended without closing them left behind (a crashed
// process cannot clean up after itself). Runs once per process, before its first named object.
void SweepStaleNames() {
  std::string prefix = "winc-" + std::to_string(getuid()) + "-";
  DIR* dir = opendir("/dev/shm");
  if (!dir) return;
  while (struct dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string name = std::string("/") + e->d_name;
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) continue;
    struct stat st {};
    SharedEventState* s = nullptr;
    if (fstat(fd, &st) == 0 && (size_t)st.st_size >= sizeof(SharedEventState)) s = MapState(fd);
    close(fd);
    if (!s) continue;
    if (s->magic.load() == kSharedMagic) {
      LockShared(s);
      bool live = false;
      for (auto h : s->holders) live = live || Alive(h);
      if (!s->dead && !live) {
        s->dead = 1;
        shm_unlink(name.c_str());
      }
      pthread_mutex_unlock(&s->lock);
    }
    munmap(s, sizeof(SharedEventState));
  }
  closedir(dir);
}

// Named objects of this process, so that a second create or open yields the same object.
struct NameTable {
  std::mutex lock;
  std::map<std::u16string, std::weak_ptr<KernelObject>> objects;
  pid_t pid = getpid();  // entries of a parent process do not carry over a fork
};
std::atomic<NameTable*> g_names{nullptr};
NameTable& Names() {
  static NameTable* t = [] {
    SweepStaleNames();
    atexit([] { core::ReleaseSharedNames(); });
    auto* table = new NameTable;
    g_names = table;
    return table;
  }();
  return *t;
}

// Validates a name and strips its namespace prefix; false with the last error set when invalid.
bool NormaliseName(LPCWSTR in, std::u16string* out) {
  std::u16string n((const char16_t*)in);
  for (const char16_t* prefix : {u"Global\\", u"Local\\"}) {
    std::u16string p(prefix);
    if (n.compare(0, p.size(), p) == 0) {
      n = n.substr(p.size());
      break;
    }
  }
  if (n.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (n.find(u'\\') != std::u16string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  *out = n;
  return true;
}

HANDLE CreateOrOpenEvent(LPCWSTR lpName, bool create, bool manual, bool initial) {
  if (create && (!lpName || !*lpName)) {
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<LocalEvent>(manual, initial));
  }
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string name;
  if (!NormaliseName(lpName, &name)) return nullptr;
  NameTable& t = Names();
  std::lock_guard<std::mutex> g(t.lock);
  if (t.pid != getpid()) {
    t.objects.clear();
    t.pid = getpid();
  }
  if (auto existing = t.objects[name].lock()) {
    if (!std::dynamic_pointer_cast<EventObject>(existing)) {
      SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to an object of another kind
      return nullptr;
    }
    SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return InsertHandle(existing);
  }
  bool created = false;
  auto event = SharedEvent::Open(SharedName(name), create, manual, initial, &created);
  if (!event) {
    t.objects.erase(name);
    return nullptr;
  }
  t.objects[name] = event;
  SetLastError(create && !created ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return InsertHandle(event);
}

}  // namespace

// Windows closes a process's handles when it ends; here the handle table outlives exit, so the
// process's holds on shared names are given up explicitly (at exit and in ExitProcess).
void core::ReleaseSharedNames(bool mayWait) {
  NameTable* t = g_names.load();
  if (!t) return;
  std::unique_lock<std::mutex> g(t->lock, std::defer_lock);
  if (mayWait) g.lock();
  else if (!g.try_lock()) return;
  if (t->pid != getpid()) return;
  for (auto& entry : t->objects)
    if (auto shared = std::dynamic_pointer_cast<SharedEvent>(entry.second.lock())) shared->Release();
}

namespace {

// --- WaitOnAddress --------------------------------------------------------------------------------

struct AddressWaiter {
  const volatile void* address;
  uint32_t woken;  // futex word
};

struct AddressBucket {
  std::mutex lock;
  std::vector<AddressWaiter*> waiters;  // in arrival order
};

AddressBucket& BucketFor(const volatile void* address) {
  static AddressBucket* buckets = new AddressBucket[256];
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  return buckets[((a >> 3) ^ (a >> 11)) & 255];
}

bool SameValue(const volatile void* address, const void* compare, SIZE_T size) {
  void* a = const_cast<void*>(address);
  switch (size) {
    case 1: return __atomic_load_n((uint8_t*)a, __ATOMIC_SEQ_CST) == *(const uint8_t*)compare;
    case 2: return __atomic_load_n((uint16_t*)a, __ATOMIC_SEQ_CST) == *(const uint16_t*)compare;
    case 4: return __atomic_load_n((uint32_t*)a, __ATOMIC_SEQ_CST) == *(const uint32_t*)compare;
    default: return __atomic_load_n((uint64_t*)a, __ATOMIC_SEQ_CST) == *(const uint64_t*)compare;
  }
}

void WakeAddress(PVOID address, bool all) {
  AddressBucket& b = BucketFor(address);
  std::lock_guard<std::mutex> g(b.lock);
  for (auto it = b.waiters.begin(); it != b.waiters.end();) {
    if ((*it)->address != address) {
      ++it;
      continue;
    }
    AddressWaiter* w = *it;
    it = b.waiters.erase(it);
    __atomic_store_n(&w->woken, 1, __ATOMIC_SEQ_CST);
    Futex(&w->woken, FUTEX_WAKE_PRIVATE, 1, nullptr);
    if (!all) return;
  }
}

// --- slim reader/writer locks: one 32-bit futex word in the lock's pointer --------------------------

constexpr uint32_t kWriter = 1, kContended = 2, kReader = 4;

uint32_t* SrwWord(PSRWLOCK lock) { return reinterpret_cast<uint32_t*>(&lock->Ptr); }

// Marks the lock contended and sleeps until it changes.
void SrwPark(uint32_t* w, uint32_t seen) {
  if (!(seen & kContended) &&
      !__atomic_compare_exchange_n(w, &seen, seen | kContended, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return;
  Futex(w, FUTEX_WAIT_PRIVATE, seen | kContended, nullptr);
}

}  // namespace
}  // namespace wincompat

namespace wincompat::testing {
uint64_t WaitOnAddressCount() { return CallCount("WaitOnAddress"); }
uint64_t WakeCount() { return CallCount("WakeByAddressSingle") + CallCount("WakeByAddressAll"); }
size_t AddressWaiters(const volatile void* address) {
  AddressBucket& b = BucketFor(address);
  std::lock_guard<std::mutex> g(b.lock);
  size_t n = 0;
  for (auto* w : b.waiters) n += w->address == address;
  return n;
}
}  // namespace wincompat::testing

using wincompat::EventObject;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  WINC_FAULT_WIN32("CreateEventW", nullptr);
  return wincompat::CreateOrOpenEvent(lpName, true, bManualReset, bInitialState);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES a, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (!lpName) return CreateEventW(a, bManualReset, bInitialState, nullptr);
  std::u16string w = wincompat::detail::Utf8ToUtf16(lpName);
  return CreateEventW(a, bManualReset, bInitialState, (LPCWSTR)w.c_str());
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES a, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  return CreateEventW(a, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0,
                      lpName);
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  WINC_FAULT_WIN32("OpenEventW", nullptr);
  return wincompat::CreateOrOpenEvent(lpName, false, false, false);
}

HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR lpName) {
  if (!lpName) return OpenEventW(access, inherit, nullptr);
  std::u16string w = wincompat::detail::Utf8ToUtf16(lpName);
  return OpenEventW(access, inherit, (LPCWSTR)w.c_str());
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  WINC_FAULT_WIN32("SetEvent", FALSE);
  auto e = wincompat::LookupAs<EventObject>(hEvent);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  WINC_FAULT_WIN32("ResetEvent", FALSE);
  auto e = wincompat::LookupAs<EventObject>(hEvent);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

BOOL WINAPI WaitOnAddress(volatile VOID* Address, PVOID CompareAddress, SIZE_T AddressSize, DWORD dwMilliseconds) {
  WINC_FAULT_WIN32("WaitOnAddress", FALSE);
  if (!Address || !CompareAddress || (AddressSize != 1 && AddressSize != 2 && AddressSize != 4 && AddressSize != 8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  using namespace wincompat;
  AddressBucket& b = BucketFor(Address);
  AddressWaiter self{Address, 0};
  {
    std::lock_guard<std::mutex> g(b.lock);
    // A value that already differs returns at once (the caller re-checks, as for any wake-up).
    if (!SameValue(Address, CompareAddress, AddressSize)) return TRUE;
    if (dwMilliseconds == 0) {
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    b.waiters.push_back(&self);
  }
  const auto deadline = core::Clock::now() + std::chrono::milliseconds(dwMilliseconds);
  while (__atomic_load_n(&self.woken, __ATOMIC_SEQ_CST) == 0) {
    struct timespec ts, *timeout = nullptr;
    if (dwMilliseconds != INFINITE) {
      auto left = deadline - core::Clock::now();
      if (left <= std::chrono::nanoseconds(0)) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = (time_t)(ns / 1000000000);
      ts.tv_nsec = (long)(ns % 1000000000);
      timeout = &ts;
    }
    Futex(&self.woken, FUTEX_WAIT_PRIVATE, 0, timeout);
  }
  // The waker finishes with `self` under the bucket lock; taking it here makes leaving safe.
  std::lock_guard<std::mutex> g(b.lock);
  if (self.woken) return TRUE;
  for (auto it = b.waiters.begin(); it != b.waiters.end(); ++it)
    if (*it == &self) {
      b.waiters.erase(it);
      break;
    }
  SetLastError(ERROR_TIMEOUT);
  return FALSE;
}

void WINAPI WakeByAddressSingle(PVOID Address) {
  uint32_t code;
  wincompat::detail::CallFails("WakeByAddressSingle", &code);
  wincompat::WakeAddress(Address, false);
}

void WINAPI WakeByAddressAll(PVOID Address) {
  uint32_t code;
  wincompat::detail::CallFails("WakeByAddressAll", &code);
  wincompat::WakeAddress(Address, true);
}

void WINAPI InitializeSRWLock(PSRWLOCK SRWLock) { SRWLock->Ptr = nullptr; }

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  using namespace wincompat;
  uint32_t* w = SrwWord(SRWLock);
  for (;;) {
    uint32_t s = __atomic_load_n(w, __ATOMIC_SEQ_CST);
    if ((s & ~kContended) == 0) {
      if (__atomic_compare_exchange_n(w, &s, s | kWriter, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
      continue;
    }
    SrwPark(w, s);
  }
}

BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  using namespace wincompat;
  uint32_t* w = SrwWord(SRWLock);
  uint32_t s = __atomic_load_n(w, __ATOMIC_SEQ_CST);
  while ((s & ~kContended) == 0)
    if (__atomic_compare_exchange_n(w, &s, s | kWriter, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return TRUE;
  return FALSE;
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
  using namespace wincompat;
  uint32_t* w = SrwWord(SRWLock);
  if (__atomic_exchange_n(w, 0, __ATOMIC_SEQ_CST) & kContended) Futex(w, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock) {
  using namespace wincompat;
  uint32_t* w = SrwWord(SRWLock);
  for (;;) {
    uint32_t s = __atomic_load_n(w, __ATOMIC_SEQ_CST);
    if (!(s & kWriter)) {
      if (__atomic_compare_exchange_n(w, &s, s + kReader, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
      continue;
    }
    SrwPark(w, s);
  }
}

BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock) {
  using namespace wincompat;
  uint32_t* w = SrwWord(SRWLock);
  uint32_t s = __atomic_load_n(w, __ATOMIC_SEQ_CST);
  while (!(s & kWriter))
    if (__atomic_compare_exchange_n(w, &s, s + kReader, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return TRUE;
  return FALSE;
}

void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock) {
  using namespace wincompat;
  uint32_t* w = SrwWord(SRWLock);
  uint32_t s = __atomic_sub_fetch(w, kReader, __ATOMIC_SEQ_CST);
  // The last reader out of a contended lock clears it and wakes the waiters.
  if (s == kContended && __atomic_compare_exchange_n(w, &s, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    Futex(w, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // extern "C"
