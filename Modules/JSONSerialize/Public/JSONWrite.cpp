/*
 * Builds a JSON document in memory from record fields and turns it into text. Each Transfer calls
 * BeginChild to make a fresh node current, fills that node, and calls EndChild to move it into its
 * parent and make the parent current again. Records and arrays nest by calling Transfer between
 * those two steps, so the calls must stay paired. ToString walks the finished tree and collects
 * the characters in a temporary array.
 */
#include "Modules/JSONSerialize/Public/JSONWrite.h"

#include <cstring>

#include "Runtime/Logging/LogAssert.h"

namespace {

// The writer's stream: characters appended to a dynamic_array<char>.
struct CharArrayStream {
  typedef char Ch;
  explicit CharArrayStream(dynamic_array<char>& a) : chars(a) {}
  void Put(char c) { chars.push_back(c); }
  void Flush() {}
  // Room for n more characters: exactly count + n when the capacity is smaller.
  void Reserve(size_t n) {
    if (chars.capacity() < chars.size() + n) chars.reserve(chars.size() + n);
  }
  dynamic_array<char>& chars;
};

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

namespace rapidjson {
// RapidJSON's writer calls PutReserve before a run of characters, and the general template does
// nothing. This specialization has to be declared before the writer is instantiated with
// CharArrayStream.
template <>
inline void PutReserve(CharArrayStream& stream, size_t count) {
  stream.Reserve(count);
}
}  // namespace rapidjson

JSONWrite::JSONWrite() : m_MetaFlags(kMemTempAlloc), m_Current(nullptr) {
  m_MetaFlags.reserve(64);
  m_MetaFlags.push_back(0);
  // A new document holds null; it must be an object before AppendToNode can add named members to
  // it.
  m_Document.SetObject();
  m_Current = &m_Document;
}

JSONWrite::~JSONWrite() {}

void JSONWrite::PushMetaFlags() {
  const uint32_t top = m_MetaFlags.back();
  m_MetaFlags.push_back(top);
}

void JSONWrite::PopMetaFlags() { m_MetaFlags.pop_back(); }

JSONWrite::Value* JSONWrite::BeginChild() {
  PushMetaFlags();
  Value* parent = m_Current;
  // The child lives on the heap of the document's allocator until it is moved into its parent.
  void* block = m_Document.GetAllocator().Malloc(sizeof(Value));
  // Building the child outside its parent keeps m_Current valid even when the parent's own storage
  // grows and moves.
  m_Current = new (block) Value();
  return parent;
}

void JSONWrite::EndChild(Value* parent, const char* name) {
  Value* child = m_Current;
  AppendToNode(*parent, name, *child);
  // AddMember and PushBack take over the contents and leave the child null. Placement new calls
  // for an explicit destructor; the block itself stays in the document's pool.
  child->~Value();
  m_Current = parent;
  PopMetaFlags();
}

void JSONWrite::AppendToNode(Value& parent, const char* name, Value& child) {
  Document::AllocatorType& a = m_Document.GetAllocator();
  if (parent.IsObject()) {
    // Passing the allocator copies the name, so the caller may hand in a temporary string.
    Value key(name, (rapidjson::SizeType)strlen(name), a);
    parent.AddMember(key, child, a);
  } else if (parent.IsArray()) {
    parent.PushBack(child, a);
  } else {
    LogRecord record;
    record.message = "Unexpected node type.";
    record.file = "Modules/JSONSerialize/Public/JSONWrite";
    record.line = 32;
    record.flags = kLogFlagError;
    SubmitLogRecord(record);
  }
}

void JSONWrite::Transfer(const bool& value, const char* name) {
  Value* parent = BeginChild();
  m_Current->SetBool(value);
  EndChild(parent, name);
}

void JSONWrite::Transfer(const int32_t& value, const char* name) {
  Value* parent = BeginChild();
  m_Current->SetInt(value);
  EndChild(parent, name);
}

void JSONWrite::Transfer(const uint32_t& value, const char* name) {
  Value* parent = BeginChild();
  m_Current->SetUint(value);
  EndChild(parent, name);
}

void JSONWrite::Transfer(const uint64_t& value, const char* name) {
  Value* parent = BeginChild();
  if (GetMetaFlags() & kTransferHexUInt64) {
    char text[16];
    uint8_t bytes[8];
    memcpy(bytes, &value, 8);
    // Goes byte by byte from the lowest address, high half first: on a little-endian machine 1
    // becomes "0100000000000000".
    for (int i = 0; i < 8; ++i) {
      text[2 * i] = kHexDigits[bytes[i] >> 4];
      text[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    // The copying overload is needed because text is a local array.
    m_Current->SetString(text, 16, m_Document.GetAllocator());
  } else {
    m_Current->SetUint64(value);
  }
  EndChild(parent, name);
}

void JSONWrite::Transfer(const core::string& value, const char* name) {
  Value* parent = BeginChild();
  const char* text = value.c_str();
  // The value is cut at its first NUL character.
  m_Current->SetString(text, (rapidjson::SizeType)strlen(text), m_Document.GetAllocator());
  EndChild(parent, name);
}

void JSONWrite::ToString(core::string& out) const {
  dynamic_array<char> chars(kMemTempAlloc);
  CharArrayStream stream(chars);
  // The cast only gives access to the allocator, from which the writer takes its nesting stack;
  // the document's values stay as they are.
  Document& doc = const_cast<Document&>(m_Document);
  rapidjson::Writer<CharArrayStream, rapidjson::UTF8<>, rapidjson::UTF8<>, Document::AllocatorType> writer(
      stream, &doc.GetAllocator());
  m_Document.Accept(writer);
  // The collected characters have no terminator, so the length is passed explicitly.
  out.assign(chars.data() ? chars.data() : "", chars.size());
}
