// MiniDumpWriteDump: a minidump of another process in the MDMP format, with the system
// information, thread list (contexts and stack memory), module list, exception, process id and
// memory list streams.
// Leaves out: every dump type beyond MiniDumpNormal (the other flags are ignored), user streams and
// callbacks (ignored), handle data, unloaded modules, thread information and the module version
// resources (zero). Modules are the files mapped into the process (/proc/PID/maps), each with its
// GNU build id as the CodeView record's GUID (age 0); a thread's stack memory runs from below its
// stack pointer (the 128-byte red zone included) to the end of its stack mapping, at most 1 MiB;
// the memory list also holds the stack under the exception's context.
// Threads are held with ptrace while their registers and stacks are read, so the calling process
// cannot dump itself (ERROR_NOT_SUPPORTED). Failures set an HRESULT as the last error, as the
// library does.
#include <elf.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cpuid.h>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "dbghelp.h"
#include "remote_threads.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace {

using wincompat::remote::Mapping;
using wincompat::remote::Module;
using wincompat::remote::ModulesOf;
using wincompat::remote::BuildId;

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint64_t kMaxStack = 1u << 20;

class Dump {
 public:
  uint32_t Here() const { return (uint32_t)bytes_.size(); }
  uint32_t Append(const void* data, size_t size) {
    uint32_t at = Here();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return at;
  }
  template <typename T>
  uint32_t Put(T value) {
    return Append(&value, sizeof value);
  }
  void Align(size_t to) {
    while (bytes_.size() % to) bytes_.push_back(0);
  }
  template <typename T>
  void Set(uint32_t at, T value) {
    memcpy(bytes_.data() + at, &value, sizeof value);
  }
  // A MINIDUMP_STRING: its length in bytes, the UTF-16 text and a terminating NUL.
  uint32_t String(const std::string& text) {
    Align(4);
    std::u16string w = wincompat::detail::Utf8ToUtf16(text);
    uint32_t at = Put<uint32_t>((uint32_t)(w.size() * 2));
    Append(w.c_str(), (w.size() + 1) * 2);
    return at;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

bool ReadRemote(DWORD pid, uint64_t address, void* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    iovec local{(char*)out + done, size - done};
    iovec remote{(void*)(uintptr_t)(address + done), size - done};
    ssize_t n = process_vm_readv((pid_t)pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

struct ThreadRecord {
  DWORD tid = 0;
  CONTEXT context{};
  uint64_t stackStart = 0;
  std::vector<uint8_t> stack;
};

void StackOf(DWORD pid, const std::vector<Mapping>& maps, ThreadRecord& t) {
  const uint64_t sp = t.context.Rsp;
  for (const Mapping& m : maps) {
    if (sp < m.start || sp >= m.end || !m.readable) continue;
    uint64_t start = std::max<uint64_t>(m.start, (sp - 128) & ~(uint64_t)15);
    uint64_t end = std::min<uint64_t>(m.end, start + kMaxStack);
    t.stack.resize(end - start);
    if (ReadRemote(pid, start, t.stack.data(), t.stack.size())) t.stackStart = start;
    else t.stack.clear();
    return;
  }
}

void SystemInfo(Dump& d) {
  unsigned a = 0, b = 0, c = 0, dx = 0;
  __get_cpuid(0, &a, &b, &c, &dx);
  uint32_t vendor[3] = {b, dx, c};
  unsigned version = 0, features = 0, ext = 0;
  __get_cpuid(1, &version, &b, &c, &features);
  __get_cpuid(0x80000001, &a, &b, &c, &ext);
  uint32_t family = (version >> 8) & 0xF, model = (version >> 4) & 0xF, stepping = version & 0xF;
  if (family == 0xF) family += (version >> 20) & 0xFF;
  if (family >= 6) model |= ((version >> 16) & 0xF) << 4;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  d.Put<uint16_t>(9);  // PROCESSOR_ARCHITECTURE_AMD64
  d.Put<uint16_t>((uint16_t)family);
  d.Put<uint16_t>((uint16_t)((model << 8) | stepping));
  d.Put<uint8_t>((uint8_t)std::min<long>(cpus > 0 ? cpus : 1, 255));
  d.Put<uint8_t>(1);           // VER_NT_WORKSTATION
  d.Put<uint32_t>(10);         // major version
  d.Put<uint32_t>(0);          // minor version
  d.Put<uint32_t>(19045);      // build
  d.Put<uint32_t>(2);          // VER_PLATFORM_WIN32_NT
  uint32_t csdAt = d.Put<uint32_t>(0);
  d.Put<uint16_t>(0);  // suite mask
  d.Put<uint16_t>(0);
  d.Append(vendor, sizeof vendor);
  d.Put<uint32_t>(version);
  d.Put<uint32_t>(features);
  d.Put<uint32_t>(ext);
  d.Set<uint32_t>(csdAt, d.String(""));
}

BOOL Fail(uint32_t win32) {
  SetLastError(HRESULT_FROM_WIN32(win32));
  return FALSE;
}

}  // namespace

extern "C" {

BOOL WINAPI MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam, PMINIDUMP_USER_STREAM_INFORMATION,
                              PMINIDUMP_CALLBACK_INFORMATION) {
  WINC_FAULT_WIN32("MiniDumpWriteDump", FALSE);
  auto process = wincompat::LookupHandle(hProcess);
  if (!process || strcmp(process->Kind(), "process") != 0 || !wincompat::LookupHandle(hFile))
    return Fail(ERROR_INVALID_HANDLE);
  if (ProcessId == (DWORD)getpid()) return Fail(ERROR_NOT_SUPPORTED);
  std::vector<Mapping> maps = wincompat::remote::MappingsOf(ProcessId);
  if (maps.empty()) return Fail(ERROR_PARTIAL_COPY);

  // Every thread is held while its state is read, and all are let go together.
  std::vector<ThreadRecord> threads;
  std::vector<DWORD> held;
  for (DWORD tid : wincompat::remote::ThreadsOf(ProcessId)) {
    if (wincompat::remote::Suspend(tid) == (DWORD)-1) continue;
    held.push_back(tid);
    ThreadRecord t;
    t.tid = tid;
    t.context.ContextFlags = CONTEXT_ALL;
    if (!wincompat::remote::ReadContext(tid, &t.context)) continue;
    StackOf(ProcessId, maps, t);
    threads.push_back(std::move(t));
  }
  for (DWORD tid : held) wincompat::remote::Resume(tid);
  if (threads.empty()) return Fail(ERROR_PARTIAL_COPY);

  bool haveException = false;
  DWORD exceptionThread = 0;
  EXCEPTION_RECORD record{};
  CONTEXT exceptionContext{};
  if (ExceptionParam && ExceptionParam->ExceptionPointers) {
    EXCEPTION_POINTERS pointers{};
    bool ok;
    if (ExceptionParam->ClientPointers) {
      ok = ReadRemote(ProcessId, (uint64_t)(uintptr_t)ExceptionParam->ExceptionPointers, &pointers, sizeof pointers) &&
           ReadRemote(ProcessId, (uint64_t)(uintptr_t)pointers.ExceptionRecord, &record, sizeof record) &&
           ReadRemote(ProcessId, (uint64_t)(uintptr_t)pointers.ContextRecord, &exceptionContext, sizeof exceptionContext);
    } else {
      pointers = *ExceptionParam->ExceptionPointers;
      ok = pointers.ExceptionRecord && pointers.ContextRecord;
      if (ok) {
        record = *pointers.ExceptionRecord;
        exceptionContext = *pointers.ContextRecord;
      }
    }
    if (!ok) return Fail(ERROR_PARTIAL_COPY);
    haveException = true;
    exceptionThread = ExceptionParam->ThreadId;
  }

  Dump d;
  const uint32_t streamCount = haveException ? 6 : 5;
  d.Put<uint32_t>(kSignature);
  d.Put<uint32_t>(kVersion);
  d.Put<uint32_t>(streamCount);
  d.Put<uint32_t>(32);  // the directory follows the header
  d.Put<uint32_t>(0);   // checksum
  d.Put<uint32_t>((uint32_t)time(nullptr));
  d.Put<uint64_t>(0);  // MiniDumpNormal
  const uint32_t directory = d.Here();
  for (uint32_t i = 0; i < streamCount * 3; ++i) d.Put<uint32_t>(0);
  uint32_t entry = 0;
  auto beginStream = [&](uint32_t type) {
    d.Align(8);
    d.Set<uint32_t>(directory + entry * 12, type);
    d.Set<uint32_t>(directory + entry * 12 + 8, d.Here());
    return d.Here();
  };
  auto endStream = [&](uint32_t start) {
    d.Set<uint32_t>(directory + entry * 12 + 4, d.Here() - start);
    ++entry;
  };

  uint32_t start = beginStream(kSystemInfoStream);
  SystemInfo(d);
  // The CSD string was appended inside the stream; the stream's size is its fixed record.
  d.Set<uint32_t>(directory + entry * 12 + 4, 56);
  ++entry;
  (void)start;

  // Thread list: fixed records first, then each context and stack, patched in.
  start = beginStream(kThreadListStream);
  d.Put<uint32_t>((uint32_t)threads.size());
  std::vector<uint32_t> records;
  for (const ThreadRecord& t : threads) {
    records.push_back(d.Put<uint32_t>(t.tid));
    d.Put<uint32_t>(0);  // suspend count before the dump
    d.Put<uint32_t>(0x20);  // NORMAL_PRIORITY_CLASS
    d.Put<uint32_t>(0);
    d.Put<uint64_t>(0);  // TEB
    d.Put<uint64_t>(t.stackStart);
    d.Put<uint32_t>((uint32_t)t.stack.size());
    d.Put<uint32_t>(0);
    d.Put<uint32_t>((uint32_t)sizeof(CONTEXT));
    d.Put<uint32_t>(0);
  }
  endStream(start);
  std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> ranges;  // start, size, rva
  for (size_t i = 0; i < threads.size(); ++i) {
    d.Align(16);
    d.Set<uint32_t>(records[i] + 44, d.Append(&threads[i].context, sizeof(CONTEXT)));
    if (!threads[i].stack.empty()) {
      uint32_t rva = d.Append(threads[i].stack.data(), threads[i].stack.size());
      d.Set<uint32_t>(records[i] + 36, rva);
      ranges.push_back({threads[i].stackStart, {(uint32_t)threads[i].stack.size(), rva}});
    }
  }

  std::vector<Module> modules = ModulesOf(maps);
  start = beginStream(kModuleListStream);
  d.Put<uint32_t>((uint32_t)modules.size());
  std::vector<uint32_t> moduleRecords;
  for (const Module& m : modules) {
    moduleRecords.push_back(d.Put<uint64_t>(m.base));
    d.Put<uint32_t>((uint32_t)std::min<uint64_t>(m.end - m.base, 0xFFFFFFFFu));
    d.Put<uint32_t>(0);  // checksum
    d.Put<uint32_t>(0);  // time stamp
    d.Put<uint32_t>(0);  // name, patched
    for (int i = 0; i < 13; ++i) d.Put<uint32_t>(0);  // VS_FIXEDFILEINFO
    for (int i = 0; i < 4; ++i) d.Put<uint32_t>(0);   // CodeView and misc records, patched
    d.Put<uint64_t>(0);
    d.Put<uint64_t>(0);
  }
  endStream(start);
  for (size_t i = 0; i < modules.size(); ++i) {
    d.Set<uint32_t>(moduleRecords[i] + 20, d.String(modules[i].path));
    std::vector<uint8_t> id = BuildId(modules[i].path);
    if (id.empty()) continue;
    // A PDB 7.0 record: "RSDS", the build id's first 16 bytes as the GUID, age 0, the file name.
    d.Align(4);
    uint8_t guid[16] = {0};
    memcpy(guid, id.data(), std::min<size_t>(id.size(), 16));
    uint32_t cv = d.Append("RSDS", 4);
    d.Append(guid, 16);
    d.Put<uint32_t>(0);
    d.Append(modules[i].path.c_str(), modules[i].path.size() + 1);
    d.Set<uint32_t>(moduleRecords[i] + 76, d.Here() - cv);
    d.Set<uint32_t>(moduleRecords[i] + 80, cv);
  }

  // The stack under the exception's own context, when the thread now runs elsewhere (a handler on
  // an alternate stack): a reader unwinds the crash from it.
  if (haveException) {
    ThreadRecord at;
    at.context = exceptionContext;
    StackOf(ProcessId, maps, at);
    bool covered = false;
    for (const auto& r : ranges)
      covered |= exceptionContext.Rsp >= r.first && exceptionContext.Rsp < r.first + r.second.first;
    if (!at.stack.empty() && !covered) {
      d.Align(16);
      uint32_t rva = d.Append(at.stack.data(), at.stack.size());
      ranges.push_back({at.stackStart, {(uint32_t)at.stack.size(), rva}});
    }
  }

  if (haveException) {
    start = beginStream(kExceptionStream);
    d.Put<uint32_t>(exceptionThread);
    d.Put<uint32_t>(0);
    d.Put<uint32_t>(record.ExceptionCode);
    d.Put<uint32_t>(record.ExceptionFlags);
    d.Put<uint64_t>((uint64_t)(uintptr_t)record.ExceptionRecord);
    d.Put<uint64_t>((uint64_t)(uintptr_t)record.ExceptionAddress);
    d.Put<uint32_t>(std::min<DWORD>(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS));
    d.Put<uint32_t>(0);
    for (int i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) d.Put<uint64_t>(record.ExceptionInformation[i]);
    uint32_t contextAt = d.Put<uint32_t>((uint32_t)sizeof(CONTEXT));
    d.Put<uint32_t>(0);
    endStream(start);
    d.Align(16);
    d.Set<uint32_t>(contextAt + 4, d.Append(&exceptionContext, sizeof exceptionContext));
  }

  // The process id (MINIDUMP_MISC_INFO with MINIDUMP_MISC1_PROCESS_ID).
  start = beginStream(kMiscInfoStream);
  d.Put<uint32_t>(24);
  d.Put<uint32_t>(1);
  d.Put<uint32_t>(ProcessId);
  d.Put<uint32_t>(0);
  d.Put<uint32_t>(0);
  d.Put<uint32_t>(0);
  endStream(start);

  start = beginStream(kMemoryListStream);
  d.Put<uint32_t>((uint32_t)ranges.size());
  for (const auto& r : ranges) {
    d.Put<uint64_t>(r.first);
    d.Put<uint32_t>(r.second.first);
    d.Put<uint32_t>(r.second.second);
  }
  endStream(start);

  const std::vector<uint8_t>& bytes = d.Bytes();
  for (size_t done = 0; done < bytes.size();) {
    DWORD chunk = (DWORD)std::min<size_t>(bytes.size() - done, 1u << 30), written = 0;
    if (!WriteFile(hFile, bytes.data() + done, chunk, &written, nullptr) || written != chunk) {
      DWORD error = GetLastError();
      return Fail(error ? error : ERROR_WRITE_FAULT);
    }
    done += written;
  }
  return TRUE;
}

}  // extern "C"
