/*
 * Holds the process-wide table of older field names, filled by AddAlternative and read by Find.
 */
#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"

#include "Runtime/Misc/InitRecord.h"

namespace {
// Order 0: created by the start-up pass, destroyed by the exit pass.
LazyGlobal<TransferNameConversions> g_NameConversions(kMemDefault);
}  // namespace

TransferNameConversions* TransferNameConversions::Get() { return g_NameConversions.Peek(); }

const TransferNameConversions::NameSet* TransferNameConversions::Find(const char* typeName, const char* name) const {
  // Uses find, not operator[], so a miss adds no empty set.
  auto it = m_Alternatives.find({typeName, name});
  return it == m_Alternatives.end() ? nullptr : &it->second;
}

void TransferNameConversions::AddAlternative(const char* typeName, const char* name, const char* oldName) {
  // The first name for a pair creates its set; a repeated name, compared by text, changes nothing.
  m_Alternatives[{typeName, name}].insert(oldName);
}
