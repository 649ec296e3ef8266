// Test controls of the debugging help library and the module lists: a scripted mode in which the
// stacks, modules and symbols are the test's, and exports that GetProcAddress does not find.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wincompat::testing {

struct ScriptedModule {
  std::string imagePath;  // also the loaded image name
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t symType = 3;
  uint8_t guid[16] = {};
  uint32_t age = 0;
  std::string pdbPath;
  bool infoFails = false;  // SymGetModuleInfo64 fails for its addresses
};

struct ScriptedSymbol {
  uint64_t address = 0;
  uint64_t size = 1;
  std::string name;
  std::string file;  // no line record when empty
  uint32_t line = 0;
  bool onlyAfterReload = false;  // found only once SymInitialize was called again for the process
};

struct ScriptedFrame {
  uint64_t pc = 0;
  uint64_t ret = 0;
};

struct DbgHelpScript {
  std::vector<ScriptedModule> modules;  // also what tool-help and PSAPI list for every process
  std::vector<ScriptedSymbol> symbols;
  std::map<uint32_t, std::vector<ScriptedFrame>> stacks;  // by thread id; 0 = every other thread
};

// Replaces the real walks, module lists and symbols until ClearDbgHelpScript.
void ScriptDbgHelp(const DbgHelpScript& script);
void ClearDbgHelpScript();

// GetProcAddress fails with ERROR_PROC_NOT_FOUND for the name, in every module, until shown again.
void HideExport(const std::string& name);
void ShowAllExports();

}  // namespace wincompat::testing
