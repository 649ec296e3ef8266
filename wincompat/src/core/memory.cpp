// Aligned allocation, local memory and the process heap over malloc.
// Leaves out: heaps other than the process heap (HeapCreate), moveable local memory
// (LMEM_MOVEABLE blocks are fixed), HEAP_GENERATE_EXCEPTIONS and _aligned_offset_malloc.
#include <malloc.h>

#include <cerrno>
#include <cstdlib>

#include "windows.h"
#include "wincompat/layer.h"

namespace {

// Every block carries a header just before the address the caller gets: the raw allocation and
// the size asked for (which _aligned_msize and HeapSize report).
struct Header {
  void* raw;
  size_t size;
  uint64_t tag;
};
constexpr uint64_t kAlignedTag = 0x414C49474E454421ull;
constexpr uint64_t kHeapTag = 0x48454150424C4B21ull;

// Needs a non-null address that Allocate returned, since it simply steps back one header; the
// calls below test for null first.
Header* HeaderOf(void* p) { return reinterpret_cast<Header*>(p) - 1; }

// Asks for room for the header and worst-case padding, then rounds up the first address after the
// header. With 32-byte alignment, a 24-byte header and raw at 0x1000, start is 0x1018, aligned is
// 0x1020 and the header sits at 0x1008. The alignment must be a power of two, or the mask breaks.
void* Allocate(size_t size, size_t alignment, uint64_t tag, bool zero) {
  // A smaller alignment could leave the header, which ends where the block starts, misaligned.
  if (alignment < alignof(Header)) alignment = alignof(Header);
  size_t total = size + alignment + sizeof(Header);
  // The sum wraps for sizes near the top of size_t, and a wrapped total is smaller than size.
  if (total < size) return nullptr;
  void* raw = zero ? calloc(1, total) : malloc(total);
  if (!raw) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(Header);
  uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t)(alignment - 1);
  Header* h = reinterpret_cast<Header*>(aligned) - 1;
  h->raw = raw;
  h->size = size;
  h->tag = tag;
  return reinterpret_cast<void*>(aligned);
}

void Release(void* p) {
  Header* h = HeaderOf(p);
  h->tag = 0;
  free(h->raw);
}

// A power of two shares no bit with its predecessor: 16 & 15 is 0, while 24 & 23 is 16. Zero would
// pass that test, so it is ruled out first.
bool PowerOfTwo(size_t a) { return a && !(a & (a - 1)); }

const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFE0000));

}  // namespace

extern "C" {

void* __cdecl _aligned_malloc(size_t size, size_t alignment) {
  if (!PowerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = Allocate(size, alignment, kAlignedTag, false);
  if (!p) errno = ENOMEM;
  return p;
}

void __cdecl _aligned_free(void* memblock) {
  if (memblock) Release(memblock);
}

size_t __cdecl _aligned_msize(void* memblock, size_t alignment, size_t) {
  if (!memblock || !PowerOfTwo(alignment)) {
    errno = EINVAL;
    return (size_t)-1;
  }
  return HeaderOf(memblock)->size;
}

void* __cdecl _aligned_realloc(void* memblock, size_t size, size_t alignment) {
  if (!memblock) return _aligned_malloc(size, alignment);
  // Size zero frees the block and returns null before the alignment is looked at.
  if (size == 0) {
    _aligned_free(memblock);
    return nullptr;
  }
  if (!PowerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = Allocate(size, alignment, kAlignedTag, false);
  if (!p) {
    errno = ENOMEM;
    return nullptr;  // the old block stays valid
  }
  size_t old = HeaderOf(memblock)->size;
  // Copying the smaller of the two sizes keeps a shrink inside the new block and a growth inside
  // the old one.
  memcpy(p, memblock, old < size ? old : size);
  Release(memblock);
  return p;
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  WINC_FAULT_WIN32("LocalAlloc", nullptr);
  // Local memory has no header, so it must go back through LocalFree, not the heap or aligned
  // calls. A size of zero asks for one byte, because malloc may answer zero with null.
  void* p = (uFlags & LMEM_ZEROINIT) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  wincompat::detail::CountObject("local", 1);
  return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  free(hMem);
  wincompat::detail::CountObject("local", -1);
  return nullptr;
}

HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  WINC_FAULT_WIN32("HeapAlloc", nullptr);
  if (hHeap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = Allocate(dwBytes, 16, kHeapTag, (dwFlags & HEAP_ZERO_MEMORY) != 0);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  else wincompat::detail::CountObject("heap", 1);
  return p;
}

LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  WINC_FAULT_WIN32("HeapReAlloc", nullptr);
  if (hHeap != kProcessHeap || !lpMem || HeaderOf(lpMem)->tag != kHeapTag) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // With HEAP_ZERO_MEMORY the new block starts zeroed, so bytes beyond the old size read as zero
  // after the copy. On failure the old block is untouched. The heap count does not change because
  // one block replaces another.
  void* p = Allocate(dwBytes, 16, kHeapTag, (dwFlags & HEAP_ZERO_MEMORY) != 0);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size_t old = HeaderOf(lpMem)->size;
  memcpy(p, lpMem, old < dwBytes ? old : dwBytes);
  Release(lpMem);
  return p;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  // Null succeeds before the heap handle is checked and leaves the count alone.
  if (!lpMem) return TRUE;
  if (hHeap != kProcessHeap || HeaderOf(lpMem)->tag != kHeapTag) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Release(lpMem);
  wincompat::detail::CountObject("heap", -1);
  return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
  if (hHeap != kProcessHeap || !lpMem || HeaderOf(const_cast<void*>(lpMem))->tag != kHeapTag) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return (SIZE_T)-1;
  }
  return HeaderOf(const_cast<void*>(lpMem))->size;
}

}  // extern "C"
