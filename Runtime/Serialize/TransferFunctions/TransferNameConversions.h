// Older field names a reader may fall back to: (type name, field name) -> alternative names,
// compared bytewise, type name first. Created empty by an init record at start-up.
#pragma once
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Runtime/Allocator/MemoryLabel.h"

class TransferNameConversions {
 public:
  explicit TransferNameConversions(MemoryLabel) {}
  // The alternatives for (type, name), in the order they were added; null when there are none.
  const std::vector<const char*>* Find(const char* typeName, const char* name) const;
  // Registers an older name under which (type, name) may be stored. The texts must outlive the
  // registry (they are static in practice).
  void AddAlternative(const char* typeName, const char* name, const char* oldName);

  // The registry, or null before the start-up pass created it.
  static TransferNameConversions* Get();

 private:
  struct Less {
    bool operator()(const std::pair<const char*, const char*>& a, const std::pair<const char*, const char*>& b) const {
      const int t = strcmp(a.first, b.first);
      return t != 0 ? t < 0 : strcmp(a.second, b.second) < 0;
    }
  };
  std::map<std::pair<const char*, const char*>, std::vector<const char*>, Less> m_Alternatives;
};
