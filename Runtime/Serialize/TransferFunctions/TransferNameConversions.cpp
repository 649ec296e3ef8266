#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"

#include <algorithm>

#include "Runtime/Misc/InitRecord.h"

namespace {
// Order 0: created by the start-up pass, destroyed by the exit pass.
LazyGlobal<TransferNameConversions> g_NameConversions(kMemDefault);
}  // namespace

TransferNameConversions* TransferNameConversions::Get() { return g_NameConversions.Peek(); }

const std::vector<const char*>* TransferNameConversions::Find(const char* typeName, const char* name) const {
  auto it = m_Alternatives.find({typeName, name});
  return it == m_Alternatives.end() ? nullptr : &it->second;
}

void TransferNameConversions::AddAlternative(const char* typeName, const char* name, const char* oldName) {
  std::vector<const char*>& names = m_Alternatives[{typeName, name}];
  if (std::find_if(names.begin(), names.end(), [&](const char* n) { return strcmp(n, oldName) == 0; }) == names.end())
    names.push_back(oldName);
}
