// A stand-in for the player's Mono runtime library, with the four exports the handler's inspector
// looks up. Its JIT tables and frame details live in the inspected process's memory, read through
// the handler's callback; a read that fails goes to the handler's failure callback.
//
// A table descriptor: next table, code begin, code end, entries address, entry count, and a flag
// (0: the get export reports nothing for this table). Frame details: code begin, end, then the
// class, method and image path texts of 256 bytes each (a method text of 256 non-NUL bytes asks
// for a method name that fills the whole buffer, without a NUL).
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(FAKE_MONO_WITHOUT_TABLES)
#define FAKE_MONO_TABLES 0
#else
#define FAKE_MONO_TABLES 1
#endif

namespace {

typedef int (*ReadFn)(void* destination, size_t* read, uint64_t address, size_t size, void* context);
typedef void (*FailFn)(uint64_t address, size_t size, void* context);

ReadFn g_read = nullptr;
FailFn g_fail = nullptr;
void* g_context = nullptr;

struct Descriptor {
  uint64_t next, begin, end, entries, count, valid;
};

struct Details {
  uint64_t begin, end;
  char klass[256], method[256], image[256];
};

struct Request {
  char* method;
  uint64_t methodSize;
  char* klass;
  uint64_t klassSize;
  char* module;
  uint64_t moduleSize;
  char* image;
  uint64_t imageSize;
  int32_t a, b;
};

template <typename T>
T Read(uint64_t address) {
  T value{};
  size_t read = 0;
  if (!g_read || !g_read(&value, &read, address, sizeof value, g_context) || read != sizeof value)
    g_fail(address, sizeof value, g_context);
  return value;
}

void Put(char* out, uint64_t size, const char* text, size_t length) {
  size_t n = length < size ? length : (size_t)size;
  memcpy(out, text, n);
  if (n < size) out[n] = 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int mono_ovrix_oop_init(ReadFn read, FailFn fail, void* context) {
  g_read = read;
  g_fail = fail;
  g_context = context;
  return 1;
}

#if FAKE_MONO_TABLES
__attribute__((visibility("default"))) int mono_ovrix_oop_get_dynamic_function_access_table64(
    uint64_t table, uint64_t* begin, uint64_t* end, uint64_t* entries, uint64_t* count) {
  Descriptor d = Read<Descriptor>(table);
  if (!d.valid) return 0;
  *begin = d.begin;
  *end = d.end;
  *entries = d.entries;
  *count = d.count;
  return 1;
}

__attribute__((visibility("default"))) uint64_t mono_ovrix_oop_iterate_dynamic_function_access_tables64(
    uint64_t table) {
  return Read<Descriptor>(table).next;
}
#endif

__attribute__((visibility("default"))) int mono_ovrix_oop_get_stack_frame_details(uint64_t monoData, uint64_t address,
                                                                                   Request* request) {
  Details d = Read<Details>(monoData);
  if (address < d.begin || address >= d.end) return 0;
  Put(request->klass, request->klassSize, d.klass, strnlen(d.klass, sizeof d.klass));
  const size_t methodLength = strnlen(d.method, sizeof d.method);
  if (methodLength == sizeof d.method) {
    memset(request->method, 'M', request->methodSize);  // fills the buffer, no NUL
  } else {
    Put(request->method, request->methodSize, d.method, methodLength);
  }
  Put(request->image, request->imageSize, d.image, strnlen(d.image, sizeof d.image));
  return 1;
}

}  // extern "C"
