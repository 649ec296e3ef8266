/*
 * Maps an image file read-only and extracts the GUID, age and PDB path from the first usable
 * CodeView record in its debug directory. ReadPdbIdentity owns the file, mapping and view, while
 * ReadPdbIdentityFromView does the parsing and works on any raw file bytes. The result holds
 * copies, so it outlives the view.
 */
#include "PdbIdentity.h"

#include <dbghelp.h>

#include <cstdio>
#include <cstring>

#include "WideText.h"

namespace {

constexpr size_t kDebugEntrySize = 28;
constexpr size_t kCodeViewHeader = 24;  // "RSDS", the GUID and the age, then the path

template <typename T>
T ReadAt(const unsigned char* p) {
  // Copying avoids a misaligned read, as offsets taken from the file need not be aligned. The
  // caller checks the bounds.
  T value;
  memcpy(&value, p, sizeof value);
  return value;
}

bool Inside(const unsigned char* view, size_t size, const unsigned char* p, uint64_t length) {
  // Compares lengths instead of computing p + length, which could overflow; the earlier terms keep
  // the subtractions from wrapping.
  return p >= view && (uint64_t)(p - view) <= size && length <= size - (size_t)(p - view);
}

}  // namespace

void CloseHandleIfValid(HANDLE* slot) {
  if (*slot && *slot != INVALID_HANDLE_VALUE) CloseHandle(*slot);
  *slot = INVALID_HANDLE_VALUE;
}

// Every offset in the file is untrusted: each is checked against the view before it is read.
PdbIdentity ReadPdbIdentityFromView(const unsigned char* view, size_t size, const std::string& imagePath) {
  PdbIdentity id;
  if (size < 2 || view[0] != 'M' || view[1] != 'Z') return id;
  if (size < 64) {
    printf("Error: Invalid NT signature in file %s\n", imagePath.c_str());
    return id;
  }
  const uint32_t lfanew = ReadAt<uint32_t>(view + 60);
  // The sum is widened to 64 bits because an offset such as 0xFFFFFFFC plus 4 would wrap to 0 in
  // 32 bits and pass the test.
  if ((uint64_t)lfanew + 4 > size || memcmp(view + lfanew, "PE\0\0", 4) != 0) {
    printf("Error: Invalid NT signature in file %s\n", imagePath.c_str());
    return id;
  }
  // The headers the directory lookup reads (file header, optional header with its data
  // directories, section table) must lie inside the view.
  const uint64_t fileHeader = (uint64_t)lfanew + 4;
  if (fileHeader + 20 > size) {
    printf("Error: No debug directory found in file %s\n", imagePath.c_str());
    return id;
  }
  const uint16_t sections = ReadAt<uint16_t>(view + fileHeader + 2);
  const uint16_t optionalSize = ReadAt<uint16_t>(view + fileHeader + 16);
  const uint64_t optional = fileHeader + 20;
  // Each section header takes 40 bytes. With lfanew 128, an optional header of 240 bytes and 6
  // sections, the headers end at 152 + 240 + 240 = 632.
  const uint64_t headersEnd = optional + (optionalSize > 112 ? optionalSize : 112) + sections * 40ull;
  if (headersEnd > size) {
    printf("Error: No debug directory found in file %s\n", imagePath.c_str());
    return id;
  }
  ULONG directorySize = 0;
  // FALSE says the bytes are laid out as in the file, not as loaded, so the directory's address is
  // translated through the section table.
  auto* directory = static_cast<const unsigned char*>(ImageDirectoryEntryToDataEx(
      const_cast<unsigned char*>(view), FALSE, IMAGE_DIRECTORY_ENTRY_DEBUG, &directorySize, nullptr));
  if (!directory || directorySize == 0 || !Inside(view, size, directory, directorySize)) {
    printf("Error: No debug directory found in file %s\n", imagePath.c_str());
    return id;
  }
  // A partial entry at the end is ignored: a 60-byte directory yields entries at 0 and 28 only.
  for (size_t at = 0; at + kDebugEntrySize <= directorySize; at += kDebugEntrySize) {
    const unsigned char* entry = directory + at;
    if (ReadAt<uint32_t>(entry + 12) != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    const uint32_t raw = ReadAt<uint32_t>(entry + 24);
    if ((uint64_t)raw + kCodeViewHeader > size) continue;
    const unsigned char* record = view + raw;
    if (memcmp(record, "RSDS", 4) != 0) continue;
    const unsigned char* path = record + kCodeViewHeader;
    // The check on raw above keeps this length from wrapping. A path with no NUL before the end of
    // the view skips the record, and the search goes on.
    const void* nul = memchr(path, 0, size - (raw + kCodeViewHeader));
    if (!nul) continue;
    memcpy(&id.guid, record + 4, sizeof id.guid);
    id.age = ReadAt<uint32_t>(record + 20);
    id.pdbPath.assign(reinterpret_cast<const char*>(path), static_cast<const unsigned char*>(nul) - path);
    // The GUID takes 32 digits and the unpadded age at most 8, so with the NUL the text fits the
    // 41 bytes exactly. An age of 10 adds just "a".
    snprintf(id.debugId, sizeof id.debugId, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x", (unsigned)id.guid.Data1,
             (unsigned)id.guid.Data2, (unsigned)id.guid.Data3, id.guid.Data4[0], id.guid.Data4[1], id.guid.Data4[2],
             id.guid.Data4[3], id.guid.Data4[4], id.guid.Data4[5], id.guid.Data4[6], id.guid.Data4[7],
             (unsigned)id.age);
    id.valid = true;
    return id;
  }
  return id;
}

PdbIdentity ReadPdbIdentity(const std::string& imagePath) {
  PdbIdentity id;
  HANDLE file = CreateFileW(Utf8ToWide(imagePath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    printf("Error: Unable to open file %s\n", imagePath.c_str());
    return id;
  }
  LARGE_INTEGER fileSize = {};
  HANDLE mapping = INVALID_HANDLE_VALUE;
  // An empty file cannot be mapped, so it is turned away before the call. CreateFileMappingA
  // reports failure as null, hence the reset to INVALID_HANDLE_VALUE below.
  if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart <= 0 ||
      !(mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr))) {
    mapping = INVALID_HANDLE_VALUE;
    printf("Error: Unable to create file mapping for %s\n", imagePath.c_str());
    CloseHandleIfValid(&file);
    return id;
  }
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (!view) {
    printf("Error: Unable to map view of file for %s\n", imagePath.c_str());
  } else {
    // Parsing must finish before the view is unmapped, since it reads the mapped bytes directly.
    id = ReadPdbIdentityFromView(static_cast<const unsigned char*>(view), (size_t)fileSize.QuadPart, imagePath);
    UnmapViewOfFile(view);
  }
  CloseHandleIfValid(&mapping);
  CloseHandleIfValid(&file);
  return id;
}
