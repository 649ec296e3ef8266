// JSONTransferReader: parses a JSON text and lets records' Transfer members read their fields by
// name. A missing member (or one under a node that is not an object) leaves the field as it was;
// a member of another JSON kind is converted (numbers from texts, texts from numbers, ...).
#pragma once
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Modules/JSONSerialize/Public/JSONRapidjson.h"
#include "Runtime/Core/Containers/String.h"
#include "Runtime/Utilities/dynamic_array.h"

// Unsigned values may be the words true and false.
const uint32_t kTransferBoolAsUnsigned = 0x100;
// UInt64 values are 16 hex digits (the writer's kTransferHexUInt64).
const uint32_t kTransferReadHexUInt64 = 0x1000000;

// A record names its type for the name-conversion lookup with `static const char* GetTypeString()`.
template <typename T>
const char* TransferTypeName() {
  if constexpr (requires { T::GetTypeString(); }) {
    return T::GetTypeString();
  } else {
    return nullptr;
  }
}

class JSONTransferReader {
 public:
  typedef rapidjson::Document Document;
  typedef rapidjson::Value Value;

  explicit JSONTransferReader(const char* text);
  ~JSONTransferReader();
  JSONTransferReader(const JSONTransferReader&) = delete;
  JSONTransferReader& operator=(const JSONTransferReader&) = delete;

  // 0 when the text parsed; the library's error code otherwise.
  int GetParseError() const { return (int)m_Document.GetParseError(); }
  size_t GetErrorOffset() const { return m_Document.GetErrorOffset(); }

  void Transfer(bool& value, const char* name) { Named(value, name, "bool"); }
  void Transfer(int32_t& value, const char* name) { Named(value, name, "int"); }
  void Transfer(uint32_t& value, const char* name) { Named(value, name, "unsigned int"); }
  void Transfer(uint64_t& value, const char* name) { Named(value, name, "UInt64"); }
  void Transfer(core::string& value, const char* name) { Named(value, name, "string"); }
  void Transfer(dynamic_array<core::string>& values, const char* name) { Named(values, name, "vector"); }
  void Transfer(std::vector<core::string>& values, const char* name) { Named(values, name, "vector"); }
  template <typename T>
  void Transfer(dynamic_array<T>& values, const char* name) {
    Named(values, name, "vector");
  }
  template <typename T>
  void Transfer(std::vector<T>& values, const char* name) {
    Named(values, name, "vector");
  }
  template <typename T>
    requires requires(T& t, JSONTransferReader& r) { t.Transfer(r); }
  void Transfer(T& record, const char* name) {
    Named(record, name, TransferTypeName<T>());
  }

  // The conversions of the current node alone, for record readers that did their own lookup.
  void TransferValue(bool& value);
  void TransferValue(int32_t& value);
  void TransferValue(uint32_t& value);
  void TransferValue(uint64_t& value);
  void TransferValue(core::string& value);
  template <typename Array>
    requires requires(Array& a) { a.resize(0); a.begin(); }
  void TransferValue(Array& values);
  template <typename T>
    requires requires(T& t, JSONTransferReader& r) { t.Transfer(r); }
  void TransferValue(T& record) {
    record.Transfer(*this);
  }

  // The member of node named name (falling back to registered older names of typeName's field).
  const Value* FindMember(const char* typeName, const Value* node, const char* name);

  void PushMetaFlags();
  void PopMetaFlags();
  uint32_t GetMetaFlags() const { return m_MetaFlags.back().flags; }
  void AddMetaFlags(uint32_t flags) { m_MetaFlags.back().flags |= flags; }

  const Value* GetCurrentNode() const { return m_Current; }
  const char* GetCurrentTypeName() const { return m_TypeName; }

 private:
  struct MetaEntry {
    int32_t index;
    uint32_t flags;
  };

  template <typename T>
  void Named(T& value, const char* name, const char* typeName) {
    if (name && (!m_Current || !m_Current->IsObject())) return;
    const Value* found = FindMember(m_TypeName, m_Current, name);
    const Value* savedNode = m_Current;
    const char* savedType = m_TypeName;
    m_Current = found;
    m_TypeName = typeName;
    if (found) {
      PushMetaFlags();
      TransferValue(value);
      PopMetaFlags();
    }
    m_Current = savedNode;
    m_TypeName = savedType;
  }
  const Value* FindIn(const Value* node, const char* name);

  Document m_Document;
  const Value* m_Current;
  const char* m_TypeName;
  dynamic_array<MetaEntry> m_MetaFlags;
  dynamic_array<int32_t> m_Cursors;
};

template <typename Array>
  requires requires(Array& a) { a.resize(0); a.begin(); }
void JSONTransferReader::TransferValue(Array& values) {
  typedef std::remove_reference_t<decltype(*values.begin())> Element;
  if (!m_Current) return;
  if (m_Current->IsNull()) {
    values.resize(0);
    return;
  }
  if (!m_Current->IsArray()) return;
  const Value* array = m_Current;
  const char* savedType = m_TypeName;
  values.resize(array->Size());
  size_t i = 0;
  for (const Value& element : array->GetArray()) {
    m_Current = &element;
    if constexpr (std::is_same_v<Element, core::string>) {
      m_TypeName = "string";
    } else {
      m_TypeName = TransferTypeName<Element>();
    }
    PushMetaFlags();
    TransferValue(values[i++]);
    PopMetaFlags();
  }
  m_Current = array;
  m_TypeName = savedType;
}
