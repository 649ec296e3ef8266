/*
 * Turns a JSON text into a document tree and copies its values into record fields, converting
 * where the JSON kind differs. The constructor parses and makes the root the current node; a
 * record's Transfer then goes through Named, which finds the field with FindMember, makes that
 * node current and calls the matching TransferValue. Those overloads need m_Current to point at a
 * node. Named pushes a flag entry around each value it reads, so nested values inherit the options
 * of the enclosing ones.
 */
#include "Modules/JSONSerialize/Public/JSONRead.h"

#include <cmath>
#include <cstring>

#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"
#include "Runtime/Utilities/Word.h"

namespace {

// A double truncated toward zero; values that no 64-bit integer holds (and NaN) give 0.
int64_t TruncatedOrZero(double d) {
  // Both comparisons are false for NaN, so the negated test catches it too. The check has to come
  // before the cast, which is undefined for a double out of range.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return (int64_t)d;
}

// Skips leading whitespace, takes one optional sign and stops at the first non-digit; no digits
// give 0. Overflow wraps modulo 2^64, and a minus negates the same way: " -1" gives
// 18446744073709551615.
uint64_t ParseDecimalUInt64(const char* s, size_t n) {
  size_t i = 0;
  while (i < n && (s[i] == ' ' || (s[i] >= 0x09 && s[i] <= 0x0D))) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  uint64_t v = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10u + (uint64_t)(s[i] - '0');
  return negative ? 0u - v : v;
}

}  // namespace

JSONTransferReader::JSONTransferReader(const char* text)
    : m_Current(nullptr), m_TypeName(nullptr), m_MetaFlags(kMemTempAlloc), m_Cursors(kMemTempAlloc) {
  m_MetaFlags.reserve(64);
  // This bottom entry lets GetMetaFlags and AddMetaFlags use back() before anything is pushed;
  // flags added to it reach the values read afterwards.
  m_MetaFlags.push_back(MetaEntry{-1, 0});
  m_Cursors.push_back(0);
  // The default grammar, parsed without recursion so that deep nesting cannot exhaust the stack.
  m_Document.Parse<rapidjson::kParseIterativeFlag>(text ? text : "");
  m_Current = &m_Document;
  // With a null root, named lookups return early and leave the fields alone. The error code is
  // kept apart from the value, so GetParseError still reports it.
  if (m_Document.HasParseError()) m_Document.SetNull();
}

JSONTransferReader::~JSONTransferReader() {}

void JSONTransferReader::PushMetaFlags() {
  const MetaEntry top = m_MetaFlags.back();
  m_MetaFlags.push_back(MetaEntry{-1, top.flags});
}

void JSONTransferReader::PopMetaFlags() { m_MetaFlags.pop_back(); }

// On an object the first match in document order wins, so {"i":1,"i":2} gives 1 for "i". On an
// array the name is ignored and each call moves the cursor on by one.
const JSONTransferReader::Value* JSONTransferReader::FindIn(const Value* node, const char* name) {
  if (!node) return nullptr;
  if (node->IsObject()) {
    const size_t n = strlen(name);
    for (auto it = node->MemberBegin(); it != node->MemberEnd(); ++it) {
      if (it->name.GetStringLength() == n && memcmp(it->name.GetString(), name, n) == 0) return &it->value;
    }
    return nullptr;
  }
  if (node->IsArray()) {
    // The next element; past the last one there is nothing more to read.
    int32_t& cursor = m_Cursors.back();
    if (cursor < 0 || (rapidjson::SizeType)cursor >= node->Size()) return nullptr;
    return &(*node)[(rapidjson::SizeType)cursor++];
  }
  return nullptr;
}

// typeName is the type of the record that owns the field, not of the field itself. It is null at
// the root, so older names are tried only for records nested under a member or in an array.
const JSONTransferReader::Value* JSONTransferReader::FindMember(const char* typeName, const Value* node,
                                                                const char* name) {
  if (const Value* v = FindIn(node, name ? name : "")) return v;
  if (!typeName || !name) return nullptr;
  const TransferNameConversions* conversions = TransferNameConversions::Get();
  if (!conversions) return nullptr;
  if (const TransferNameConversions::NameSet* names = conversions->Find(typeName, name)) {
    for (const char* old : *names)
      if (const Value* v = FindIn(node, old)) return v;
  }
  return nullptr;
}

void JSONTransferReader::TransferValue(bool& value) {
  const Value& v = *m_Current;
  if (v.IsBool()) {
    value = v.GetBool();
  } else if (v.IsString()) {
    value = CompareIgnoreCaseZ(v.GetString(), "true") == 0;
  } else if (v.IsNumber()) {
    value = v.GetDouble() != 0.0;  // NaN counts as true
  } else {
    value = false;
  }
}

void JSONTransferReader::TransferValue(int32_t& value) {
  const Value& v = *m_Current;
  if (v.IsInt()) {
    value = v.GetInt();
  } else if (v.IsNumber()) {
    // Keeps the low 32 bits of the truncated value: 3000000000 becomes 3000000000 - 4294967296 =
    // -1294967296.
    value = (int32_t)(uint32_t)(uint64_t)TruncatedOrZero(v.GetDouble());
  } else if (v.IsString()) {
    value = ParseDecimalInt(core::string_span(v.GetString(), v.GetStringLength()));
  } else {
    value = 0;
  }
}

void JSONTransferReader::TransferValue(uint32_t& value) {
  const Value& v = *m_Current;
  if (v.IsUint()) {
    value = v.GetUint();
  } else if (v.IsNumber()) {
    value = (uint32_t)(uint64_t)TruncatedOrZero(v.GetDouble());
  } else if (v.IsString()) {
    const core::string_span text(v.GetString(), v.GetStringLength());
    // Without the flag these words go to the decimal parser like other text.
    if ((GetMetaFlags() & kTransferBoolAsUnsigned) && CompareIgnoreCase(text, "true") == 0) {
      value = 1;
    } else if ((GetMetaFlags() & kTransferBoolAsUnsigned) && CompareIgnoreCase(text, "false") == 0) {
      value = 0;
    } else {
      value = (uint32_t)ParseDecimalInt(text);
    }
  } else {
    value = 0;
  }
}

void JSONTransferReader::TransferValue(uint64_t& value) {
  const Value& v = *m_Current;
  if (v.IsString() && (GetMetaFlags() & kTransferReadHexUInt64)) {
    // Characters past the end of a short text count as 0 rather than being read.
    char digits[16];
    // Longer texts are cut to 16 digits. The bytes are in memory order, so "01", padded with
    // zeros, gives 1 on a little-endian machine.
    const size_t n = v.GetStringLength() < 16 ? v.GetStringLength() : 16;
    memset(digits, '0', sizeof digits);
    memcpy(digits, v.GetString(), n);
    uint8_t bytes[8];
    HexDecode(digits, bytes);
    memcpy(&value, bytes, 8);
  } else if (v.IsUint64()) {
    value = v.GetUint64();
  } else if (v.IsNumber()) {
    const double d = v.GetDouble();
    if (d >= 0) {
      // The whole truncated value; beyond the 64-bit range (or NaN) there is none.
      value = d < 18446744073709551616.0 ? (uint64_t)d : 0;
    } else {
      // A negative number keeps only its low 32 bits: -5.5 truncates to -5 and gives 4294967291.
      // NaN also lands here and gives 0.
      value = (uint64_t)(uint32_t)(uint64_t)TruncatedOrZero(d);
    }
  } else if (v.IsString()) {
    // There is no final else: true, null, objects and arrays leave the value as it was, whereas
    // the 32-bit overloads store 0.
    value = ParseDecimalUInt64(v.GetString(), v.GetStringLength());
  }
}

void JSONTransferReader::TransferValue(core::string& value) {
  const Value& v = *m_Current;
  if (v.IsString()) {
    value.assign(v.GetString(), strlen(v.GetString()));
  } else if (v.IsBool()) {
    value = v.GetBool() ? "true" : "false";
  } else if (v.IsInt()) {
    // The integer tests must come before IsNumber, which also accepts integers; "%f" would print 3
    // as 3.000000.
    value = PrintfToString("%i", v.GetInt());
  } else if (v.IsUint()) {
    value = PrintfToString("%u", v.GetUint());
  } else if (v.IsInt64()) {
    value = PrintfToString("%lli", (long long)v.GetInt64());
  } else if (v.IsUint64()) {
    value = PrintfToString("%llu", (unsigned long long)v.GetUint64());
  } else if (v.IsNumber()) {
    value = PrintfToString("%f", v.GetDouble());
  } else {
    value.clear();
  }
}
