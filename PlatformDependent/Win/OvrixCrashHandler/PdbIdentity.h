// The PDB identity of an image on disk, read from its CodeView debug record.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

struct PdbIdentity {
  std::string pdbPath;
  GUID guid = {};
  uint32_t age = 0;
  char debugId[41] = {};
  bool valid = false;
};

// Reads the identity from the PE file at the path (UTF-8); invalid when the file is no PE image or
// holds no CodeView "RSDS" record inside the file.
PdbIdentity ReadPdbIdentity(const std::string& imagePath);
// The same over a PE file's bytes already in memory (the file's view).
PdbIdentity ReadPdbIdentityFromView(const unsigned char* view, size_t size, const std::string& imagePath);

// Closes a handle that is neither null nor INVALID_HANDLE_VALUE; the slot then holds
// INVALID_HANDLE_VALUE.
void CloseHandleIfValid(HANDLE* slot);
