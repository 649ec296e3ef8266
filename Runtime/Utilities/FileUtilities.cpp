/*
 * Tests for and creates folders through the virtual file system, and finds the repository root.
 * Paths are resolved first, then the entry's handler does the work. An init record searches for
 * the root at start, walking up from the executable's folder, and frees the result at exit.
 */
#include "Runtime/Utilities/FileUtilities.h"

#include "Runtime/Logging/LogAssert.h"
#include "Runtime/Misc/InitRecord.h"
#include "Runtime/Utilities/PathNameUtility.h"
#include "Runtime/VirtualFileSystem/LocalFileSystem.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

bool DirectoryExists(core::string_span path) {
  VirtualFileSystem& vfs = GetVirtualFileSystem();
  const core::string resolved = vfs.ResolvePath(path);
  FileEntry entry;
  entry.SetPath(resolved);
  FileInfo info;
  info.flags = 0;
  if (!entry.handler) return false;
  entry.handler->GetInfo(entry, info, 0x90);
  return (info.flags & kFileInfoDirectory) != 0;
}

bool MakeDirectory(core::string_span path) {
  VirtualFileSystem& vfs = GetVirtualFileSystem();
  const core::string resolved = vfs.ResolvePath(path);
  if (resolved.empty()) return true;
  FileEntry entry;
  entry.SetPath(resolved);
  LocalFileHandler* h = entry.handler;
  FileInfo info;
  info.flags = 0;
  // Something already at the path decides the answer: true for a folder, false for anything else.
  if (h->GetInfo(entry, info, 0x90) & kFileInfoExists) return (info.flags & kFileInfoDirectory) != 0;
  if (h->CreateFolder(entry)) {
    h->SetAttributeFlags(entry, 0xB, 0x2);
    return true;
  }
  // The folder may have appeared between the check and CreateFolder; that is success too.
  if (entry.errorCode == kFileErrorAlreadyExists && h->IsDirectory(entry)) return true;
  LogPrintf("CreateDirectory '%s' failed: %s (current dir: %s)\n", resolved.c_str(),
            vfs.GetLocalHandler()->LastErrorText().c_str(), vfs.GetCurrentDirectory());
  return false;
}

bool MakeDirectoryRecursive(core::string_span path) {
  // With just a present, a/b/c recurses to a/b, creates it, then creates a/b/c.
  if (path.length && !DirectoryExists(ParentPath(path))) {
    const core::string parent(ParentPath(path), kMemTempAlloc);
    if (!parent.empty() && !MakeDirectoryRecursive(parent)) return false;
  }
  return MakeDirectory(path);
}

namespace {

struct RepositoryRoot {
  explicit RepositoryRoot(MemoryLabel) : root(kMemFileSystem) {}
  core::string root;
};

void* g_RepositoryRoot = nullptr;

void FindRoot(void*) {
  if (g_RepositoryRoot) return;
  RepositoryRoot* r = NewObject<RepositoryRoot>(kMemRepositoryRoot, kMemRepositoryRoot);
  r->root = FindRepositoryRoot();
  g_RepositoryRoot = r;
}

void FreeRoot(void*) {
  DeleteObject(static_cast<RepositoryRoot*>(g_RepositoryRoot), kMemRepositoryRoot);
  g_RepositoryRoot = nullptr;
}

// Order -210 runs before records of order 0 and is cleaned up after them.
StaticInitRecord g_RepositoryRootRecord(-210, &FindRoot, &FreeRoot);

}  // namespace

const core::string* GetRepositoryRoot() {
  // Null before the init pass has stored a root and after cleanup; an empty string means none was
  // found.
  return g_RepositoryRoot ? &static_cast<RepositoryRoot*>(g_RepositoryRoot)->root : nullptr;
}

core::string FindRepositoryRoot() {
  LocalFileHandler* local = GetVirtualFileSystem().GetLocalHandler();
  const core::string start = local->ExecutableFolder();
  // A .hg or .git at any level wins over a nearer build folder, which the second loop looks for.
  for (core::string folder = start; !folder.empty(); folder = core::string(ParentPath(folder), kMemTempAlloc)) {
    if (DirectoryExists(JoinPathToString(folder, ".hg"))) return core::string(folder, kMemFileSystem);
    // Tests for existence, not for a directory, as .git is a plain file in linked worktrees.
    FileEntry git;
    git.SetPath(JoinPathToString(folder, ".git"));
    if (git.handler && git.handler->Exists(git)) return core::string(folder, kMemFileSystem);
    // A parent as long as the folder means the top is reached; without this the loop would not
    // end.
    if (ParentPath(folder).length == folder.size()) break;
  }
  for (core::string folder = start; !folder.empty(); folder = core::string(ParentPath(folder), kMemTempAlloc)) {
    if (DirectoryExists(JoinPathToString(folder, "build"))) return core::string(folder, kMemFileSystem);
    if (ParentPath(folder).length == folder.size()) break;
  }
  return core::string(kMemFileSystem);
}
