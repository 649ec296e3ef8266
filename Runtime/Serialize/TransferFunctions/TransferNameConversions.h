// Older field names a reader may fall back to: (type name, field name) -> a set of alternative
// names, all compared bytewise, type name first. Created empty by an init record at start-up.
#pragma once
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "Runtime/Allocator/MemoryLabel.h"

class TransferNameConversions {
 public:
  struct TextLess {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
  };
  typedef std::set<const char*, TextLess> NameSet;

  explicit TransferNameConversions(MemoryLabel) {}
  // The alternatives for (type, name), in byte order; null when there are none.
  const NameSet* Find(const char* typeName, const char* name) const;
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
  std::map<std::pair<const char*, const char*>, NameSet, Less> m_Alternatives;
};
