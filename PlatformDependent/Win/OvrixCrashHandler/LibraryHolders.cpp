#include "LibraryHolders.h"

#include <cstring>

#include "FoundationUse.h"

namespace {

void* CreateLibraryHolder(void* block, MemoryLabel) {
  memset(block, 0, sizeof(LibraryHolder));
  return block;
}

// Frees the library when one was loaded and clears the record; the slot then holds none.
void DestroyLibraryHolder(void* object, MemoryLabel) {
  auto* holder = static_cast<LibraryHolder*>(object);
  if (holder->module) FreeLibrary(holder->module);
  memset(holder, 0, sizeof *holder);
}

// Its record (order 0) creates the holder at start-up and destroys it at clean-up.
LazySlot g_minidumpLibrary(kMemLibrary, 16, sizeof(LibraryHolder), &CreateLibraryHolder, &DestroyLibraryHolder);

}  // namespace

LibraryHolder* MinidumpLibraryHolder() { return static_cast<LibraryHolder*>(g_minidumpLibrary.Get()); }

HMODULE LoadSystemLibrary(const char* name) {
  HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  return module;
}
