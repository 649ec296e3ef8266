// ImageDirectoryEntryToDataEx: a data directory of a PE image (PE32 or PE32+) in memory, either
// mapped as an image (addresses are RVAs) or as a plain file view (RVAs go through the section
// table to file offsets).
// Leaves out: ROM images, and every check Windows does not make beyond these: for a view made by
// MapViewOfFile the headers, section table and directory must lie inside the view, otherwise
// ERROR_BAD_EXE_FORMAT (the library itself reads past such a view).
#include <cstring>

#include "dbghelp.h"
#include "wincompat/layer.h"

namespace wincompat::detail {
// The size of the file view that starts at base, or 0 when it is no view of ours.
size_t ViewSize(const void* base);
}  // namespace wincompat::detail

namespace {

template <typename T>
bool Read(const uint8_t* base, size_t limit, uint64_t at, T* out) {
  if (at > limit || sizeof(T) > limit - at) return false;
  memcpy(out, base + at, sizeof(T));
  return true;
}

PVOID BadImage() {
  SetLastError(ERROR_BAD_EXE_FORMAT);
  return nullptr;
}

}  // namespace

extern "C" {

PVOID WINAPI ImageDirectoryEntryToDataEx(PVOID Base, BOOLEAN MappedAsImage, USHORT DirectoryEntry, PULONG Size,
                                         PIMAGE_SECTION_HEADER* FoundHeader) {
  WINC_FAULT_WIN32("ImageDirectoryEntryToDataEx", nullptr);
  if (FoundHeader) *FoundHeader = nullptr;
  if (!Base || !Size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  *Size = 0;
  const uint8_t* b = static_cast<const uint8_t*>(Base);
  size_t limit = wincompat::detail::ViewSize(Base);
  if (!limit) limit = SIZE_MAX / 2;
  uint16_t mz = 0;
  uint32_t lfanew = 0, signature = 0;
  if (!Read(b, limit, 0, &mz) || mz != 0x5A4D || !Read(b, limit, 60, &lfanew) ||
      !Read(b, limit, lfanew, &signature) || signature != 0x00004550)
    return BadImage();
  const uint64_t fileHeader = (uint64_t)lfanew + 4;
  uint16_t sections = 0, optionalSize = 0, magic = 0;
  if (!Read(b, limit, fileHeader + 2, &sections) || !Read(b, limit, fileHeader + 16, &optionalSize) ||
      !Read(b, limit, fileHeader + 20, &magic))
    return BadImage();
  const uint64_t optional = fileHeader + 20;
  uint64_t countAt = 0;
  if (magic == 0x20B) countAt = optional + 108;
  else if (magic == 0x10B) countAt = optional + 92;
  else return BadImage();
  uint32_t count = 0;
  if (!Read(b, limit, countAt, &count)) return BadImage();
  if (DirectoryEntry >= count || countAt + 4 + (uint64_t)(DirectoryEntry + 1) * 8 > optional + optionalSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t rva = 0, size = 0;
  if (!Read(b, limit, countAt + 4 + DirectoryEntry * 8ull, &rva) ||
      !Read(b, limit, countAt + 8 + DirectoryEntry * 8ull, &size))
    return BadImage();
  if (!rva || !size) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  uint64_t offset = rva;
  if (!MappedAsImage) {
    const uint64_t table = optional + optionalSize;
    bool found = false;
    for (uint16_t i = 0; i < sections && !found; ++i) {
      uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0;
      const uint64_t at = table + i * 40ull;
      if (!Read(b, limit, at + 8, &virtualSize) || !Read(b, limit, at + 12, &virtualAddress) ||
          !Read(b, limit, at + 16, &rawSize) || !Read(b, limit, at + 20, &rawPointer))
        return BadImage();
      const uint32_t span = virtualSize > rawSize ? virtualSize : rawSize;
      if (rva >= virtualAddress && rva - virtualAddress < span) {
        offset = (uint64_t)rva - virtualAddress + rawPointer;
        if (FoundHeader) *FoundHeader = (PIMAGE_SECTION_HEADER)(b + at);
        found = true;
      }
    }
    if (!found) return BadImage();
  }
  if (offset > limit || size > limit - offset) return BadImage();
  *Size = size;
  return (PVOID)(b + offset);
}

}  // extern "C"
