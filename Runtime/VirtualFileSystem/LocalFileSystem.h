// The file handler interface: stream operations (FileStreamBase), then the path, query,
// file-management and special-folder operations of a local file system (LocalFileHandler), in
// one virtual table. The Windows implementation is WindowsFileHandler.
#pragma once
#include <cstdint>

#include "Runtime/Core/Containers/String.h"
#include "Runtime/Misc/InitRecord.h"
#include "Runtime/Utilities/dynamic_array.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"

// Ticks (100 ns since 0001-01-01) = FILETIME + this.
const uint64_t kFileTimeToTicks = 0x0701CE1722770000ull;

// One enumeration result. The path is stored inline, so a record takes 1096 bytes and a block of
// 32 about 35 KB. It must stay trivially constructible for dynamic_array to zero-fill new records.
struct FileInfo {
  uint64_t reserved[4];
  uint64_t size;
  uint64_t modificationTime;
  // FileInfoList::Append resets only the low four bits, which are the ones defined below.
  uint8_t flags;  // kFileInfo* bits
  char path[kFileEntryPathSize];
};
enum : uint8_t {
  kFileInfoDirectory = 0x1,
  kFileInfoLink = 0x2,
  kFileInfoHidden = 0x4,
  kFileInfoReadOnly = 0x8,
};
// GetInfo answers and requests.
enum : uint32_t {
  // Contains the kFileInfoExists bit: 0x2F4 & 0x80 is 0x80, so a test for existence also passes
  // for this answer.
  kFileInfoAttributesRead = 0x2F4,
  // Equals kFileInfoAttributesRead with the kFileInfoRequestSize bit added: 0x2F4 | 0x100.
  kFileInfoWithSize = 0x3F4,
  kFileInfoExists = 0x80,
  kFileInfoRequestSize = 0x100,
};
// Enumerate filter flags: each excludes something.
enum : uint32_t {
  // The bits combine: 0x02 | 0x04 = 0x06 leaves out hidden files and hidden folders alike.
  kEnumerateSkipHiddenFiles = 0x02,
  kEnumerateSkipHiddenFolders = 0x04,
  kEnumerateSkipVisibleFiles = 0x08,
  kEnumerateSkipVisibleFolders = 0x10,
  kEnumerateSkipDotCvsBackup = 0x20,
  kEnumerateSkipTmpFiles = 0x40,
  kEnumerateSizeOnly = 0x80,
};

// Records in blocks of 32 that never move once placed.
class FileInfoList {
 public:
  // The same label serves the pointer array, the block objects and their records, and Clear needs
  // it again to delete the blocks.
  explicit FileInfoList(MemoryLabel label) : m_Blocks(label), m_Count(0), m_Label(label) {}
  ~FileInfoList() { Clear(); }
  // A copy would share the block pointers, and both destructors would then delete the same blocks.
  FileInfoList(const FileInfoList&) = delete;
  FileInfoList& operator=(const FileInfoList&) = delete;

  // The reference stays valid until Clear or destruction, however many records follow.
  FileInfo& Append();
  void Clear();
  size_t size() const { return m_Count; }
  // Index 40 is record 8 of block 1. The index is not checked, so it must be below size().
  FileInfo& operator[](size_t i) { return (*m_Blocks[i / 32])[i % 32]; }
  const FileInfo& operator[](size_t i) const { return (*m_Blocks[i / 32])[i % 32]; }

 private:
  // Holds pointers rather than the blocks themselves, so growing this array moves only pointers
  // and never a record.
  dynamic_array<dynamic_array<FileInfo>*> m_Blocks;
  // Counts records across all blocks, and so also decides where the next one goes.
  size_t m_Count;
  MemoryLabel m_Label;
};

// Stream operations on a FileEntry. The entry carries the open handle and the error code, so each
// call names its file through the entry instead of through state in this interface.
class FileStreamBase {
 public:
  // Virtual, so deleting a handler through this base type also runs the derived destructor, which
  // releases the error slot.
  virtual ~FileStreamBase() {}
  virtual bool Open(FileEntry& entry, int mode) = 0;
  virtual bool Read(FileEntry& entry, uint64_t size, void* buffer, uint64_t* bytesRead) = 0;
  virtual bool ReadAt(FileEntry& entry, const uint64_t& offset, uint64_t size, void* buffer, uint64_t* bytesRead) = 0;
  virtual bool Write(FileEntry& entry, uint64_t size, const void* buffer, uint64_t* bytesWritten) = 0;
  virtual bool WriteAt(FileEntry& entry, const uint64_t& offset, uint64_t size, const void* buffer,
                       uint64_t* bytesWritten) = 0;
  virtual bool Close(FileEntry& entry) = 0;
  virtual bool Seek(FileEntry& entry, const int64_t& offset, int origin) = 0;
  virtual uint64_t Position(FileEntry& entry) = 0;
  virtual bool Truncate(FileEntry& entry, const uint64_t& size) = 0;
  virtual uint64_t Size(FileEntry& entry) = 0;
};

// Adds everything beyond streams and supplies defaults where a platform may have nothing special
// to offer. The numbers in the group comments are positions in the virtual table with the
// destructor as 0, so inserting or reordering a virtual method shifts all the later ones. Handlers
// register a record that points into themselves, so one must stay at its address for its whole
// life.
class LocalFileHandler : public FileStreamBase {
 public:
  LocalFileHandler();
  ~LocalFileHandler() override;

  // --- paths (11-18)
  virtual bool HandlesPath(core::string_span path) { return true; }
  virtual core::string AbsolutePath(core::string_span path);
  virtual bool IsAbsolute(core::string_span path);
  // The entry keeps a plain pointer, so the handler must outlive each entry that still uses it.
  virtual void BindEntry(FileEntry& entry) { entry.handler = this; }
  virtual void ReleaseEntry(FileEntry& entry) {}
  virtual const char* Name() { return "Local"; }
  // out is written only when the result is true.
  virtual bool ParentOf(const char* path, core::string& out);
  virtual const char* LastComponentOf(const char* path);
  // --- queries (19-26)
  virtual bool IsDirectory(FileEntry& entry) = 0;
  virtual bool IsFile(FileEntry& entry) = 0;
  virtual bool IsHidden(FileEntry& entry) = 0;
  virtual bool IsLink(FileEntry& entry) = 0;
  virtual bool IsReadOnly(FileEntry& entry) = 0;
  virtual uint64_t ModificationTime(FileEntry& entry) = 0;
  virtual bool IsInUse(FileEntry& entry) = 0;
  virtual bool ReservedQuery() { return false; }
  // --- file management (27-46)
  virtual bool SetAttributeFlags(FileEntry& entry, uint32_t clear, uint32_t set) = 0;
  virtual bool CreateNewFile(FileEntry& entry) = 0;
  virtual bool CreateFolder(FileEntry& entry) = 0;
  // This default only sets the entry's code. It does not go through RecordOutcome, so the thread's
  // recorded Windows error stays as it was.
  virtual bool ReservedOperation(const void* unused, FileEntry& entry) {
    entry.errorCode = kFileErrorNotSupported;
    return false;
  }
  virtual bool Delete(FileEntry& entry, bool recursive) = 0;
  virtual bool MoveToRecycleBin(FileEntry& entry) {
    Delete(entry, true);
    return true;
  }
  virtual bool Canonicalize(FileEntry& entry, FileEntry& out) {
    entry.errorCode = kFileErrorNotSupported;
    return false;
  }
  virtual bool ReopenForWrite(FileEntry& entry, int mode) = 0;
  virtual bool SetReadOnly(FileEntry& entry, bool readOnly) = 0;
  virtual bool Copy(FileEntry& source, FileEntry& destination) = 0;
  virtual bool Move(FileEntry& source, FileEntry& destination) = 0;
  virtual void ReservedRange(uint64_t* a, uint64_t* b) {
    *a = 0;
    *b = 0;
  }
  // With flag set the answer is false at once and Exists is never called, so the entry is not
  // touched.
  virtual bool ExistsUnlessFlagged(FileEntry& entry, bool flag) { return !flag && Exists(entry); }
  virtual bool Locate(FileEntry& entry, core::string& out, uint64_t* offset, uint64_t* size) = 0;
  // total: the address of a slot holding the address of the running size sum (size-only mode).
  virtual bool Enumerate(const char* path, FileInfoList& list, bool recursive, uint64_t** total, uint32_t filter) = 0;
  virtual uint32_t GetInfo(FileEntry& entry, FileInfo& info, uint32_t request) = 0;
  virtual bool Touch(FileEntry& entry) = 0;
  virtual bool SetModificationTime(FileEntry& entry, const uint64_t& ticks) = 0;
  virtual bool Exists(FileEntry& entry) = 0;
  virtual bool WriteAtomically(FileEntry& entry, const void* buffer, uint64_t size) = 0;
  virtual bool ResolvesPath(core::string_span path) { return true; }
  // --- special folders (48-58)
  virtual core::string ReservedFolderA() { return core::string(kMemDefault); }
  virtual core::string ReservedFolderB() { return core::string(kMemDefault); }
  // ExecutableFolder, DataFolder and the default ApplicationPath all derive from this path, so
  // overriding it moves them too.
  virtual core::string ExecutablePath() = 0;
  virtual core::string ExecutableFolder();
  virtual core::string ManagedFolder() { return core::string(kMemDefault); }
  // The "Data" folder below ExecutableFolder. The path is only built, not created or checked.
  virtual core::string DataFolder();
  virtual core::string ApplicationPath() { return ExecutablePath(); }
  // Unlike DataFolder, this also tries to create its folder on each call.
  virtual core::string CachesFolder();
  // While this stays empty, CachesFolder returns an empty path too and creates nothing.
  virtual core::string ApplicationDataFolder() { return core::string(kMemDefault); }
  virtual core::string ReservedFolderC() { return core::string(kMemDefault); }
  virtual core::string ReservedFolderD() { return core::string(kMemDefault); }
  // --- errors and the rest (59-63)
  virtual core::string LastErrorText();
  // Gives the raw Windows code for the calling thread, not a FileErrorCode, and leaves
  // GetLastError unchanged.
  virtual uint32_t LastError();
  virtual bool DiskFreeSpace(const char* path, uint64_t* bytes) = 0;
  // Call it straight after the Windows call it reports on. It returns the raw code, which
  // RecordOutcome passes through MapError.
  virtual uint32_t RecordLastError(bool ok);
  virtual void* ModuleHandle() = 0;

  // Records the outcome of a Windows call into the entry (and the thread's last error).
  void RecordOutcome(FileEntry& entry, bool ok) { entry.errorCode = MapError(RecordLastError(ok)); }
  static uint32_t MapError(uint32_t windowsError);

 protected:
  // Static with a void* parameter so that it can serve as the record's callback. The argument is
  // the address of m_ErrorSlot.
  static void ResetErrorSlot(void* indexField);

  // Wider than a TLS index, so all ones can never be mistaken for a real one.
  uint64_t m_ErrorSlot;  // TLS index, all ones when none
  // Stores the address of m_ErrorSlot and is linked from the constructor until the destructor
  // unlinks it.
  InitRecord m_ErrorSlotRecord;
  // Starts empty. It is protected, so a derived handler can keep its path here.
  core::string m_ExecutablePath;
};
