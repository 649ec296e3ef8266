// Folder functions over the virtual file system, and the repository-root probe of start-up.
#pragma once
#include "Runtime/Core/Containers/String.h"

bool DirectoryExists(core::string_span path);
// Creates one folder (marked not content indexed); true when it exists as a folder afterwards.
bool MakeDirectory(core::string_span path);
// Creates the missing parents first.
bool MakeDirectoryRecursive(core::string_span path);
// The folder at or above the executable's holding ".hg" or ".git" (else "build"); empty if none.
core::string FindRepositoryRoot();
// The root found at start-up (empty before, or when none qualified).
const core::string* GetRepositoryRoot();
