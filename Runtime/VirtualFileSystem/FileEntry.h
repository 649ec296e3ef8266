// The path record every file operation takes, and the engine file error codes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Runtime/Core/Containers/String.h"

class LocalFileHandler;

// Engine file error codes (FileEntry::errorCode).
enum FileErrorCode : uint32_t {
  kFileErrorNone = 0,
  kFileErrorNotFound = 2,
  kFileErrorAlreadyExists = 7,
  kFileErrorAccessDenied = 9,  // access denied, sharing or lock violation: the only code retried
  kFileErrorNotSameDevice = 10,
  kFileErrorOther = 14,
  kFileErrorNotSupported = 15,
};

const size_t kFileEntryPathSize = 1040;  // 1039 bytes and the NUL

struct FileEntry {
  char path[kFileEntryPathSize];
  LocalFileHandler* handler;
  void* osHandle;  // HANDLE; 0 and INVALID_HANDLE_VALUE both mean "not open"
  uint16_t createFlags;
  uint32_t errorCode;
  // Set when the path given to SetPath did not fit: the entry names no path, and every operation
  // on it fails with ERROR_FILENAME_EXCED_RANGE instead of acting on a cut path.
  bool pathTooLong;

  FileEntry();
  FileEntry(const FileEntry& other);
  ~FileEntry();
  FileEntry& operator=(const FileEntry& other);

  // Resets the entry, stores the path with separators normalised and binds it to its handler.
  void SetPath(core::string_span path);
  bool IsOpen() const;
};
