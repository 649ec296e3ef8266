/*
 * Holds the parts of a local file handler that do not depend on how files are opened: path
 * handling, special folders, error recording and the list that enumeration results go into. Each
 * handler owns a thread-local slot with the last Windows error code, so threads do not overwrite
 * each other's result. RecordLastError fills the slot, LastError and LastErrorText read it, and
 * MapError turns such a code into the engine's own.
 */
#include "Runtime/VirtualFileSystem/LocalFileSystem.h"

#include <windows.h>

#include <cstring>

#include "PlatformDependent/Win/WinUtils.h"
#include "Runtime/Utilities/FatalError.h"
#include "Runtime/Utilities/FileUtilities.h"
#include "Runtime/Utilities/PathNameUtility.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

FileInfo& FileInfoList::Append() {
  const size_t i = m_Count++;
  // Indices run through the blocks in order: record 32 gives 32 / 32 = 1, which needs a second
  // block when only one exists.
  if (i / 32 >= m_Blocks.size()) {
    dynamic_array<FileInfo>* block = NewObject<dynamic_array<FileInfo>>(m_Label, m_Label);
    // Reserving the full block up front means the resize below never reallocates, so references
    // returned earlier stay valid.
    block->reserve(32);
    m_Blocks.push_back(block);
  }
  dynamic_array<FileInfo>& block = *m_Blocks[i / 32];
  block.resize(i % 32 + 1);
  FileInfo& info = block[i % 32];
  memset(info.reserved, 0, sizeof info.reserved);
  info.size = 0;
  info.modificationTime = 0;
  // Clears the four kFileInfo* bits and leaves the upper half alone.
  info.flags &= 0xF0;
  info.path[0] = 0;
  return info;
}

void FileInfoList::Clear() {
  for (dynamic_array<FileInfo>* block : m_Blocks) DeleteObject(block, m_Label);
  m_Blocks.clear_dealloc();
  m_Count = 0;
}

LocalFileHandler::LocalFileHandler()
    : m_ErrorSlot(~0ull),
      m_ErrorSlotRecord{-1000000, &m_ErrorSlot, nullptr, &LocalFileHandler::ResetErrorSlot, 0, nullptr, nullptr},
      m_ExecutablePath(kMemDefault) {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) AbortOnFatalError();
  // The slot must hold a real index before the record is registered, since ResetErrorSlot frees
  // whatever index it finds there.
  m_ErrorSlot = index;
  m_ErrorSlotRecord.Register();
}

LocalFileHandler::~LocalFileHandler() {
  // Unlinked before the index is freed, so the record's callback cannot reach a slot that is
  // already gone.
  m_ErrorSlotRecord.Unlink();
  if (m_ErrorSlot != ~0ull) TlsFree((DWORD)m_ErrorSlot);
}

// Swaps the index for a fresh one, whose value starts at zero in every thread, so earlier recorded
// errors are forgotten.
void LocalFileHandler::ResetErrorSlot(void* indexField) {
  uint64_t* slot = static_cast<uint64_t*>(indexField);
  TlsFree((DWORD)*slot);
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) AbortOnFatalError();
  *slot = index;
}

uint32_t LocalFileHandler::MapError(uint32_t e) {
  switch (e) {
    case 0:
      return kFileErrorNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kFileErrorNotFound;
    case ERROR_ALREADY_EXISTS:
      return kFileErrorAlreadyExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kFileErrorAccessDenied;
    case ERROR_NOT_SAME_DEVICE:
      return kFileErrorNotSameDevice;
    case ERROR_NOT_SUPPORTED:
      return kFileErrorNotSupported;
    // Any other code lands here, including ERROR_FILENAME_EXCED_RANGE for a path that was too
    // long.
    default:
      return kFileErrorOther;
  }
}

uint32_t LocalFileHandler::RecordLastError(bool ok) {
  // GetLastError has to be read before any other Windows call can change it. Success stores 0 and
  // so clears the thread's earlier error.
  const uint32_t code = ok ? 0 : (uint32_t)GetLastError();
  TlsSetValue((DWORD)m_ErrorSlot, (void*)(uintptr_t)code);
  return code;
}

uint32_t LocalFileHandler::LastError() {
  // TlsGetValue sets the thread's last error to 0 when it succeeds, so the caller's value is saved
  // and put back.
  const DWORD saved = GetLastError();
  const uint32_t code = (uint32_t)(uintptr_t)TlsGetValue((DWORD)m_ErrorSlot);
  SetLastError(saved);
  return code;
}

core::string LocalFileHandler::LastErrorText() {
  const uint32_t code = LastError();
  return code == 0 ? core::string(kMemDefault) : FormatSystemError(code);
}

bool LocalFileHandler::IsAbsolute(core::string_span p) {
  // Anything shorter than two bytes counts as relative, which also keeps data[1] in range.
  if (p.length < 2) return false;
  return p.data[1] == ':' || p.data[0] == '\\' || p.data[0] == '/';
}

core::string LocalFileHandler::AbsolutePath(core::string_span p) {
  if (IsAbsolute(p)) return core::string(p, kMemFileSystem);
  core::string out(kMemFileSystem);
  JoinPath(GetVirtualFileSystem().GetCurrentDirectory(), p, out);
  return out;
}

// Works on a copy, so path itself keeps its backslashes. "a/b/" gives "a", and "/a" gives an empty
// text with true.
bool LocalFileHandler::ParentOf(const char* path, core::string& out) {
  core::string p(path, kMemTempAlloc);
  char* d = p.data();
  for (size_t i = 0; i < p.size(); ++i)
    if (d[i] == '\\') d[i] = '/';
  size_t n = p.size();
  while (n > 0 && d[n - 1] == '/') --n;
  size_t slash = n;
  while (slash > 0 && d[slash - 1] != '/') --slash;
  // No separator before the last component: out is left untouched.
  if (slash == 0) return false;
  out.assign(d, slash - 1);
  return true;
}

const char* LocalFileHandler::LastComponentOf(const char* path) {
  if (const char* s = strrchr(path, '/')) return s + 1;
  // Backslashes count only when the path has no '/' at all. The result points into path and is
  // empty after a trailing separator.
  if (const char* s = strrchr(path, '\\')) return s + 1;
  return path;
}

core::string LocalFileHandler::ExecutableFolder() {
  const core::string exe = ExecutablePath();
  const core::string_span parent = ParentPath(exe);
  // parent is a view into exe, so it is copied before exe is destroyed.
  return core::string(parent, kMemDefault);
}

core::string LocalFileHandler::DataFolder() { return JoinPathToString(ExecutableFolder(), "Data"); }

core::string LocalFileHandler::CachesFolder() {
  const core::string appData = ApplicationDataFolder();
  if (appData.empty()) return core::string(kMemDefault);
  core::string caches = JoinPathToString(appData, "Caches");
  // The outcome is not checked, so the path is returned whether or not the folder exists
  // afterwards.
  MakeDirectory(caches);
  return caches;
}
