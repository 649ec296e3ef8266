/*
 * Builds the module and frame records for a walked callstack, with names either plain or replaced
 * by a PBKDF2 digest; passing a provider holder selects the digest. The holder is opened first,
 * handed to the builders and released last. Paths are normalised through the engine's file entry
 * before a file name is cut from them or their parent folders are searched.
 */
#include "NameAnonymisation.h"

#include <stdexcept>

#include "Runtime/VirtualFileSystem/FileEntry.h"
#include "Runtime/VirtualFileSystem/LocalFileSystem.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"
#include "WideText.h"

const char kNameHashSalt[] = "5f0c8e2a9b7d41e6a3c05d8f1b2e7a94";

namespace {

// The file handler's normalised form of a path and the part after its last separator.
EngineString NormalisedPath(const EngineString& path, LocalFileHandler** handler) {
  FileEntry entry;
  entry.SetPath(core::string_span(path.c_str(), path.size()));
  // Both callers catch this: FileNameOfPath falls back to the raw text, and InCacheFolder logs a
  // warning and answers false.
  if (entry.pathTooLong) throw std::length_error("path too long");
  *handler = entry.handler ? entry.handler : GetVirtualFileSystem().GetLocalHandler();
  return EngineString(entry.path);
}

EngineString FileNameOf(const EngineString& normalised) {
  const char* s = normalised.c_str();
  if (const char* slash = strrchr(s, '/')) return EngineString(slash + 1);
  // Backslashes count only when the text has no forward slash, as in a raw path: C:\a\b.dll gives
  // b.dll. A trailing separator gives an empty name.
  if (const char* back = strrchr(s, '\\')) return EngineString(back + 1);
  return normalised;
}

EngineString FileNameOfPath(const EngineString& path) {
  if (path.empty()) return EngineString();
  LocalFileHandler* handler = nullptr;
  try {
    return FileNameOf(NormalisedPath(path, &handler));
  } catch (const std::exception&) {
    return FileNameOf(path);
  }
}

// A holder with a null handle still selects the hash, which then comes back empty, so a provider
// that failed to open blanks the names instead of letting plain ones through.
EngineString NameOrHash(const AlgorithmProviderHolder* holder, const EngineString& name) {
  return holder ? DeriveNameHash(holder, name) : name;
}

}  // namespace

AlgorithmProviderHolder* OpenAlgorithmProvider() {
  AlgorithmProviderHolder* holder = new AlgorithmProviderHolder;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&holder->handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!BCRYPT_SUCCESS(status)) {
    LogPrintf("Error: BCryptOpenAlgorithmProvider failed with code: 0x%x\n", (unsigned)(uint32_t)status);
    holder->handle = nullptr;
  }
  return holder;
}

void ReleaseAlgorithmProvider(AlgorithmProviderHolder* holder) {
  if (!holder) return;
  if (holder->handle) BCryptCloseAlgorithmProvider(holder->handle, 0);
  delete holder;
}

EngineString DeriveNameHash(const AlgorithmProviderHolder* holder, const EngineString& text) {
  if (text.empty()) return EngineString();
  if (!holder || !holder->handle) {
    LogPrintf("Error: Algorithm provider not initialized.\n");
    return EngineString();
  }
  UCHAR key[32];
  // The name is the password input and the salt is fixed, so equal names give equal digests and
  // can still be grouped.
  NTSTATUS status = BCryptDeriveKeyPBKDF2(holder->handle, (UCHAR*)text.c_str(), (ULONG)text.size(), (UCHAR*)kNameHashSalt,
                                          (ULONG)strlen(kNameHashSalt), kNameHashIterations, key, sizeof key, 0);
  if (!BCRYPT_SUCCESS(status)) {
    LogPrintf("Error: BCryptDeriveKeyPBKDF2 failed with code: 0x%x\n", (unsigned)(uint32_t)status);
    return EngineString();
  }
  static const char kDigits[] = "0123456789abcdef";
  char hex[65];
  for (size_t i = 0; i < sizeof key; ++i) {
    // High nibble first: the byte 0xAF becomes "af". The 32 bytes fill indexes 0 to 63, leaving
    // the last for the NUL.
    hex[2 * i] = kDigits[key[i] >> 4];
    hex[2 * i + 1] = kDigits[key[i] & 15];
  }
  hex[64] = 0;
  return EngineString(hex);
}

EngineString LowercaseCopy(const EngineString& text) {
  EngineString out(text);
  char* d = out.data();
  for (size_t i = 0; i < out.size(); ++i)
    if (d[i] >= 'A' && d[i] <= 'Z') d[i] = (char)(d[i] - 'A' + 'a');
  return out;
}

bool InCacheFolder(const EngineString& path, const char* cacheFolderName) {
  try {
    LocalFileHandler* handler = nullptr;
    EngineString normalised = NormalisedPath(path, &handler);
    EngineString name = FileNameOf(normalised);
    // The length test must come first, since size() - 4 would wrap round for a shorter name.
    if (name.size() < 4 || LowercaseCopy(EngineString(name.c_str() + name.size() - 4)) != ".dll") return false;
    const EngineString wanted = LowercaseCopy(EngineString(cacheFolderName));
    EngineString folder = normalised;
    EngineString parent;
    // Climbs one folder at a time and compares whole folder names, so a folder that merely
    // contains the wanted text does not match. The file's own name is never compared. The walk
    // ends when ParentOf reports no further parent.
    while (handler->ParentOf(folder.c_str(), parent)) {
      if (LowercaseCopy(FileNameOf(parent)) == wanted) return true;
      folder = parent;
    }
    return false;
  } catch (const std::exception&) {
    LogPrintf("WARNING: Exception while checking file path '%s'\n", path.c_str());
    return false;
  }
}

bool HasGuidInName(const EngineString& path) {
  // A search for ([0-9a-fA-F]{32}) anywhere in the name, written as a scan of its UTF-16 text.
  const WideText name = Utf8ToWide(std::string(FileNameOfPath(path).c_str()));
  size_t run = 0;
  for (WCHAR c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Any other character restarts the count, so a GUID written with dashes (8-4-4-4-12) does not
    // match, while a run longer than 32 does.
    run = hex ? run + 1 : 0;
    if (run == 32) return true;
  }
  return false;
}

ModuleData BuildModuleData(const CallstackFrame& frame, const AlgorithmProviderHolder* holder, uint64_t index) {
  ModuleData m;
  m.image_addr = frame.imageBase;
  m.index = index;
  m.managed = frame.managed != 0;
  // Managed and native frames keep their image path in different fields. The paths and the two
  // file_name fields stay plain in either version; only code_file and debug_file depend on the
  // holder.
  m.image_path = EngineString(m.managed ? frame.imagePath : frame.loadedImageName);
  m.pdb_path = EngineString(frame.pdbPath);
  m.image_file_name = FileNameOfPath(m.image_path);
  m.pdb_file_name = FileNameOfPath(m.pdb_path);
  m.code_file = NameOrHash(holder, m.image_file_name);
  m.debug_file = NameOrHash(holder, m.pdb_file_name);
  m.debug_id = EngineString(frame.debugId);
  m.is_flare_cache = InCacheFolder(m.image_path, "flarecache");
  m.is_package_cache = InCacheFolder(m.image_path, "packagecache");
  m.has_guid_in_name = HasGuidInName(m.image_path);
  return m;
}

BaseStackFrameData BuildFrameData(const CallstackFrame& frame, uint32_t index, const AlgorithmProviderHolder* holder) {
  BaseStackFrameData f;
  f.instruction_addr = frame.address;
  f.module_index = index;
  const EngineString name(frame.name);
  if (!holder) f.function_name = name;
  else if (frame.managed) f.function_name = DeriveNameHash(holder, name);
  return f;
}
