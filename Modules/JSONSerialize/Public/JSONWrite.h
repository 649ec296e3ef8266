// JSONWrite: records' Transfer members write their fields by name into an in-memory JSON document,
// in call order; ToString gives the compact text.
//
//   struct Record {
//     bool flag; int count; core::string name;
//     template <class T> void Transfer(T& transfer) {
//       transfer.Transfer(flag, "flag"); transfer.Transfer(count, "count"); transfer.Transfer(name, "name");
//     }
//   };
#pragma once
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Modules/JSONSerialize/Public/JSONRapidjson.h"
#include "Runtime/Core/Containers/String.h"
#include "Runtime/Utilities/dynamic_array.h"

// UInt64 values are written as 16 hex digits (bytes in memory order).
const uint32_t kTransferHexUInt64 = 0x1000000;

class JSONWrite {
 public:
  typedef rapidjson::Document Document;
  typedef rapidjson::Value Value;

  JSONWrite();
  ~JSONWrite();
  JSONWrite(const JSONWrite&) = delete;
  JSONWrite& operator=(const JSONWrite&) = delete;

  void Transfer(const bool& value, const char* name);
  void Transfer(const int32_t& value, const char* name);
  void Transfer(const uint32_t& value, const char* name);
  void Transfer(const uint64_t& value, const char* name);
  void Transfer(const core::string& value, const char* name);
  void Transfer(const dynamic_array<core::string>& values, const char* name) { TransferStringArray(values, name); }
  void Transfer(const std::vector<core::string>& values, const char* name) { TransferStringArray(values, name); }
  template <typename T>
  void Transfer(const dynamic_array<T>& values, const char* name) {
    TransferRecordArray(values, name);
  }
  template <typename T>
  void Transfer(const std::vector<T>& values, const char* name) {
    TransferRecordArray(values, name);
  }
  // A nested record: an object holding the record's own members.
  template <typename T>
    requires requires(T& t, JSONWrite& w) { t.Transfer(w); }
  void Transfer(const T& record, const char* name) {
    Value* parent = BeginChild();
    m_Current->SetObject();
    const_cast<T&>(record).Transfer(*this);
    EndChild(parent, name);
  }

  // Appends a finished child to an object (under name; duplicates are kept) or an array (name
  // ignored); any other parent logs "Unexpected node type." and drops the child.
  void AppendToNode(Value& parent, const char* name, Value& child);

  void PushMetaFlags();
  void PopMetaFlags();
  uint32_t GetMetaFlags() const { return m_MetaFlags.back(); }
  // Adds flags to the value being written (and everything inside it).
  void AddMetaFlags(uint32_t flags) { m_MetaFlags.back() |= flags; }

  // The compact JSON text of the whole document.
  void ToString(core::string& out) const;
  core::string ToString() const {
    core::string s(kMemTempAlloc);
    ToString(s);
    return s;
  }

  Document& GetDocument() { return m_Document; }
  Value* GetCurrentNode() { return m_Current; }

 private:
  // Makes a new child the current node (after pushing the meta flags); returns the parent.
  Value* BeginChild();
  // Appends the current node to parent, restores it as the current node and pops the flags.
  void EndChild(Value* parent, const char* name);
  template <typename Array>
  void TransferStringArray(const Array& values, const char* name) {
    Value* parent = BeginChild();
    m_Current->SetArray();
    for (const core::string& s : values) Transfer(s, "data");
    EndChild(parent, name);
  }
  template <typename Array>
  void TransferRecordArray(const Array& values, const char* name) {
    Value* parent = BeginChild();
    m_Current->SetArray();
    for (const auto& element : values) Transfer(element, "data");
    EndChild(parent, name);
  }

  dynamic_array<uint32_t> m_MetaFlags;
  Value* m_Current;
  Document m_Document;
};
