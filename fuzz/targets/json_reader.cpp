// The JSON transfer reader over outside text: every conversion, arrays of values and of records.
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"

namespace {

struct Inner {
  int32_t i = 0;
  core::string s;
  template <typename T>
  void Transfer(T& t) {
    t.Transfer(i, "i");
    t.Transfer(s, "s");
  }
};

struct Outer {
  bool b = false;
  int32_t i = 0;
  uint32_t u = 0;
  uint64_t u64 = 0;
  core::string s;
  dynamic_array<core::string> names;
  std::vector<core::string> list;
  Inner inner;
  std::vector<Inner> records;
  dynamic_array<int32_t> numbers;
  template <typename T>
  void Transfer(T& t) {
    t.Transfer(b, "b");
    t.Transfer(i, "i");
    t.Transfer(u, "u");
    t.Transfer(u64, "u64");
    t.Transfer(s, "s");
    t.Transfer(names, "names");
    t.Transfer(list, "list");
    t.Transfer(inner, "inner");
    t.Transfer(records, "records");
    t.Transfer(numbers, "numbers");
  }
};

}  // namespace

TEMBRIX_FUZZ_TARGET(json_reader) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // the reader takes a C string
  JSONTransferReader reader(text.c_str());
  Outer outer;
  outer.Transfer(reader);
}
