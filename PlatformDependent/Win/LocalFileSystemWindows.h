// The Windows file handler: every path of this system is served by it.
#pragma once
#include <windows.h>

#include "Runtime/VirtualFileSystem/LocalFileSystem.h"

// Implements the local file handler on Win32 calls. State belonging to an open file, such as its
// handle and error code, lives in the FileEntry passed to each call; the handler itself keeps just
// cached folder paths. An entry has to be opened before the stream calls can use it, while queries
// and file management convert its path with ToWideAbsolutePath. Failures come back as false, 0 or
// an empty string, and many are also recorded in the entry.
class WindowsFileHandler : public LocalFileHandler {
 public:
  explicit WindowsFileHandler(MemoryLabel label);
  ~WindowsFileHandler() override;

  // The path as Windows takes it: backslashes, and the "\\?\" form (absolute, "\\?\UNC\" for
  // network names) from 248 bytes on. Empty for an entry without a usable path.
  core::wide_string ToWideAbsolutePath(const FileEntry& entry);

  // Takes modes 0 to 3; another mode does nothing and returns true. An entry that is already open
  // keeps its handle.
  bool Open(FileEntry& entry, int mode) override;
  bool Read(FileEntry& entry, uint64_t size, void* buffer, uint64_t* bytesRead) override;
  bool ReadAt(FileEntry& entry, const uint64_t& offset, uint64_t size, void* buffer, uint64_t* bytesRead) override;
  bool Write(FileEntry& entry, uint64_t size, const void* buffer, uint64_t* bytesWritten) override;
  bool WriteAt(FileEntry& entry, const uint64_t& offset, uint64_t size, const void* buffer,
               uint64_t* bytesWritten) override;
  bool Close(FileEntry& entry) override;
  bool Seek(FileEntry& entry, const int64_t& offset, int origin) override;
  uint64_t Position(FileEntry& entry) override;
  bool Truncate(FileEntry& entry, const uint64_t& size) override;
  uint64_t Size(FileEntry& entry) override;

  bool IsDirectory(FileEntry& entry) override;
  bool IsFile(FileEntry& entry) override;
  bool IsHidden(FileEntry& entry) override;
  bool IsLink(FileEntry& entry) override;
  bool IsReadOnly(FileEntry& entry) override;
  uint64_t ModificationTime(FileEntry& entry) override;
  bool IsInUse(FileEntry& entry) override;
  bool SetAttributeFlags(FileEntry& entry, uint32_t clear, uint32_t set) override;
  bool CreateNewFile(FileEntry& entry) override;
  bool CreateFolder(FileEntry& entry) override;
  bool Delete(FileEntry& entry, bool recursive) override;
  bool MoveToRecycleBin(FileEntry& entry) override;
  bool Canonicalize(FileEntry& entry, FileEntry& out) override;
  bool ReopenForWrite(FileEntry& entry, int mode) override;
  bool SetReadOnly(FileEntry& entry, bool readOnly) override;
  bool Copy(FileEntry& source, FileEntry& destination) override;
  bool Move(FileEntry& source, FileEntry& destination) override;
  bool Locate(FileEntry& entry, core::string& out, uint64_t* offset, uint64_t* size) override;
  // The list may already hold items, as new ones are appended. In size-only mode *total must point
  // to a counter the caller has set, since sizes are added to it.
  bool Enumerate(const char* path, FileInfoList& list, bool recursive, uint64_t** total, uint32_t filter) override;
  uint32_t GetInfo(FileEntry& entry, FileInfo& info, uint32_t request) override;
  bool Touch(FileEntry& entry) override;
  bool SetModificationTime(FileEntry& entry, const uint64_t& ticks) override;
  bool Exists(FileEntry& entry) override;
  bool WriteAtomically(FileEntry& entry, const void* buffer, uint64_t size) override;

  core::string ExecutablePath() override;
  core::string ManagedFolder() override;
  core::string CachesFolder() override;
  core::string ApplicationDataFolder() override;
  bool DiskFreeSpace(const char* path, uint64_t* bytes) override;
  void* ModuleHandle() override;

 private:
  // False (with the entry's error recorded) when the entry names no usable path.
  bool Usable(FileEntry& entry);
  // Sets the last error on failure but does not record it in the entry; callers that want it
  // recorded do so themselves.
  bool Attributes(FileEntry& entry, WIN32_FILE_ATTRIBUTE_DATA& data);
  uint64_t LinkTargetSize(FileEntry& entry, const core::wide_string& path);
  // Here cache is one of the two members below, and caches selects the additional subfolder for
  // cached data.
  core::string KnownFolder(const GUID& id, core::string& cache, bool caches);

  // Empty until the first successful lookup, which is how KnownFolder tells that it still has to
  // ask the system.
  core::string m_ApplicationDataFolder;
  core::string m_CachesFolder;
};
