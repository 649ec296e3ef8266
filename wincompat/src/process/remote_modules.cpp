// The modules of other processes: the files mapped into them (/proc/PID/maps), for PSAPI here and
// for tool-help snapshots and the minidump writer. A module's handle is its base address.
// Leaves out: module reference counts, entry points (null) and modules of processes that another
// user owns; a test's scripted module list replaces every process's list.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "../dbghelp/dbghelp_internal.h"
#include "psapi.h"
#include "remote_threads.h"
#include "wincompat/layer.h"
#include "wincompat/objects.h"

namespace wincompat::remote {

std::vector<Module> ModulesOf(const std::vector<Mapping>& maps) {
  std::vector<Module> out;
  std::map<std::string, size_t> index;
  for (const Mapping& m : maps) {
    if (m.path.empty() || m.path[0] != '/') continue;
    auto it = index.find(m.path);
    if (it == index.end()) {
      if (m.offset != 0) continue;  // a module starts at its file's first page
      index[m.path] = out.size();
      out.push_back({m.path, m.start, m.end});
    } else {
      out[it->second].end = std::max(out[it->second].end, m.end);
    }
  }
  return out;
}

std::vector<Module> ModuleListOf(DWORD pid, bool* gone) {
  *gone = false;
  if (auto script = dbghelp::CurrentScript()) {
    std::vector<Module> out;
    for (const auto& m : script->modules) out.push_back({m.imagePath, m.base, m.base + m.size});
    return out;
  }
  std::vector<Mapping> maps = MappingsOf(pid);
  *gone = maps.empty();
  return ModulesOf(maps);
}

DWORD ProcessIdOf(HANDLE process) {
  if (process == GetCurrentProcess()) return (DWORD)getpid();
  auto object = LookupHandle(process);
  if (!object || strcmp(object->Kind(), "process") != 0) return 0;
  return GetProcessId(process);
}

// The GNU build id of an ELF file, or empty.
std::vector<uint8_t> BuildId(const std::string& path) {
  std::vector<uint8_t> id;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  Elf64_Ehdr eh{};
  if (pread(fd, &eh, sizeof eh, 0) == (ssize_t)sizeof eh && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum < 256) {
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    if (pread(fd, ph.data(), ph.size() * sizeof(Elf64_Phdr), (off_t)eh.e_phoff) == (ssize_t)(ph.size() * sizeof(Elf64_Phdr))) {
      for (const Elf64_Phdr& p : ph) {
        if (p.p_type != PT_NOTE || p.p_filesz > 65536 || !id.empty()) continue;
        std::vector<uint8_t> notes(p.p_filesz);
        if (pread(fd, notes.data(), notes.size(), (off_t)p.p_offset) != (ssize_t)notes.size()) continue;
        for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
          Elf64_Nhdr nh;
          memcpy(&nh, notes.data() + at, sizeof nh);
          size_t name = at + sizeof nh, desc = name + ((nh.n_namesz + 3) & ~3u);
          if (desc + nh.n_descsz > notes.size()) break;
          if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && memcmp(notes.data() + name, "GNU", 4) == 0) {
            id.assign(notes.begin() + (long)desc, notes.begin() + (long)(desc + nh.n_descsz));
            break;
          }
          at = desc + ((nh.n_descsz + 3) & ~3u);
        }
      }
    }
  }
  close(fd);
  return id;
}


}  // namespace wincompat::remote

namespace {

using wincompat::remote::Module;

// The module of a process whose handle (base address) is given; false with the last error set.
bool FindModule(HANDLE process, HMODULE handle, Module* out) {
  DWORD pid = wincompat::remote::ProcessIdOf(process);
  if (!pid) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  bool gone = false;
  for (const Module& m : wincompat::remote::ModuleListOf(pid, &gone)) {
    if ((uint64_t)(uintptr_t)handle == m.base) {
      *out = m;
      return true;
    }
  }
  SetLastError(gone ? ERROR_PARTIAL_COPY : ERROR_INVALID_HANDLE);
  return false;
}

// Windows cuts the text to the buffer and terminates it, returning the characters copied.
DWORD CopyText(const std::string& text, LPSTR out, DWORD size) {
  if (!out || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t n = std::min<size_t>(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
  return (DWORD)n;
}

}  // namespace

extern "C" {

BOOL WINAPI EnumProcessModules(HANDLE hProcess, HMODULE* lphModule, DWORD cb, LPDWORD lpcbNeeded) {
  WINC_FAULT_WIN32("EnumProcessModules", FALSE);
  DWORD pid = wincompat::remote::ProcessIdOf(hProcess);
  if (!pid || !lpcbNeeded) {
    SetLastError(pid ? ERROR_NOACCESS : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool gone = false;
  std::vector<Module> modules = wincompat::remote::ModuleListOf(pid, &gone);
  if (gone) {
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  // As on Windows: the needed size is reported whatever the buffer holds.
  *lpcbNeeded = (DWORD)(modules.size() * sizeof(HMODULE));
  for (size_t i = 0; i < modules.size() && (i + 1) * sizeof(HMODULE) <= cb; ++i)
    lphModule[i] = (HMODULE)(uintptr_t)modules[i].base;
  return TRUE;
}

BOOL WINAPI GetModuleInformation(HANDLE hProcess, HMODULE hModule, LPMODULEINFO lpmodinfo, DWORD cb) {
  WINC_FAULT_WIN32("GetModuleInformation", FALSE);
  Module m;
  if (!FindModule(hProcess, hModule, &m)) return FALSE;
  if (!lpmodinfo || cb < sizeof(MODULEINFO)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  lpmodinfo->lpBaseOfDll = (LPVOID)(uintptr_t)m.base;
  lpmodinfo->SizeOfImage = (DWORD)std::min<uint64_t>(m.end - m.base, 0xFFFFFFFFu);
  lpmodinfo->EntryPoint = nullptr;
  return TRUE;
}

DWORD WINAPI GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize) {
  WINC_FAULT_WIN32("GetModuleBaseNameA", 0);
  Module m;
  if (!FindModule(hProcess, hModule, &m)) return 0;
  return CopyText(m.path.substr(m.path.find_last_of("/\\") + 1), lpBaseName, nSize);
}

DWORD WINAPI GetModuleFileNameExA(HANDLE hProcess, HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  WINC_FAULT_WIN32("GetModuleFileNameExA", 0);
  if (!hModule) {
    WCHAR wide[4096];
    DWORD n = GetModuleFileNameExW(hProcess, nullptr, wide, 4096);
    if (!n) return 0;
    return CopyText(wincompat::detail::Utf16ToUtf8((const char16_t*)wide, n), lpFilename, nSize);
  }
  Module m;
  if (!FindModule(hProcess, hModule, &m)) return 0;
  return CopyText(m.path, lpFilename, nSize);
}

}  // extern "C"
