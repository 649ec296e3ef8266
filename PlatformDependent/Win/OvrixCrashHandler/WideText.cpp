/*
 * Converts text between UTF-8 and UTF-16, asking Windows for the length first and then filling a
 * string of that size; empty input or a failed measurement gives an empty string.
 */
#include "WideText.h"

WideText Utf8ToWide(const std::string& text) {
  if (text.empty()) return WideText();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
  if (n <= 0) return WideText();
  // The input length was given without a terminator, so n counts text alone.
  WideText out((size_t)n, 0);
  MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n);
  return out;
}

std::string WideToUtf8(const WideText& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out((size_t)n, 0);
  WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n, nullptr, nullptr);
  return out;
}
