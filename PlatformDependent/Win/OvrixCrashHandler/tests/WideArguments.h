// A wide argument vector the way CommandLineToArgvW gives it, from UTF-8 texts.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "WideText.h"

struct WideArguments {
  std::vector<WideText> texts;
  std::vector<LPWSTR> pointers;
  explicit WideArguments(const std::vector<std::string>& args) {
    for (const auto& a : args) texts.push_back(Utf8ToWide(a));
    for (auto& t : texts) pointers.push_back(t.data());
  }
  int Count() const { return (int)pointers.size(); }
  LPWSTR* Data() { return pointers.data(); }
};
