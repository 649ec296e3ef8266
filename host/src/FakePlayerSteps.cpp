// The fake player's step texts: the same in both builds.
#include "host/FakePlayer.h"

namespace host {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string FrameStep(const std::string& payload) { return "frame:" + Hex(payload); }
std::string RawStep(const std::string& bytes) { return "raw:" + Hex(bytes); }
std::string MessageStep(const std::vector<std::string>& strings, bool closingNul) {
  return FrameStep(MessagePayload(strings, closingNul));
}

}  // namespace host
