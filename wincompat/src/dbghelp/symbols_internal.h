// The symbol handler's sessions, shared with the stack walker.
#pragma once
#include <elfutils/libdwfl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbghelp.h"
#include "wincompat/dbghelp_testing.h"

namespace wincompat::dbghelp {

struct SessionModule {
  std::string image;
  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;
  bool isVirtual = false;
  bool hasLines = false;
  Dwfl_Module* mod = nullptr;
  std::vector<uint8_t> buildId;
  const testing::ScriptedModule* scripted = nullptr;
};

struct Session {
  ~Session();
  const SessionModule* ModuleAt(uint64_t address) const;

  HANDLE process = nullptr;
  DWORD pid = 0;
  int inits = 0;
  std::string searchPath;
  std::shared_ptr<const testing::DbgHelpScript> script;
  Dwfl* dwfl = nullptr;
  bool stateAttached = false;
  std::vector<SessionModule> modules;
  PSYMBOL_FUNCENTRY_CALLBACK64 entryCallback = nullptr;
  ULONG64 entryContext = 0;
  std::string lineFile;
  // The walk in progress: its thread, registers and memory reader.
  DWORD walkTid = 0;
  const CONTEXT* walkContext = nullptr;
  PREAD_PROCESS_MEMORY_ROUTINE64 walkRead = nullptr;
  std::map<HANDLE, std::vector<std::pair<uint64_t, uint64_t>>> walks;  // by thread: (pc, return)
};

std::recursive_mutex& SessionLock();
std::map<HANDLE, std::unique_ptr<Session>>& Sessions();
// The session of a process handle, or null with ERROR_INVALID_HANDLE.
Session* FindSession(HANDLE process);

}  // namespace wincompat::dbghelp
