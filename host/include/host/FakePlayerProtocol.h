// What the fake player and the crash handler's tests share: the crash block the player keeps in
// its memory (little-endian, x64 layout) and the pipe frames.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace host {

constexpr uint64_t kCrashBlockMagic = 0x4F76726978434883ull;
constexpr uint32_t kCrashBlockSize = 2480;
constexpr size_t kCrashBlockExceptionOffset = 48;  // EXCEPTION_RECORD
constexpr size_t kCrashBlockContextOffset = 208;   // CONTEXT of the crashing thread

struct CrashBlockFields {
  uint64_t magic = 0;
  uint32_t pid = 0;
  uint32_t tid = 0;
  uint32_t size = 0;
  uint32_t exceptionCode = 0;  // at 48, the exception record's first field
  uint8_t flags = 0;           // at 1440, bit 0 = final crash
};

inline void WriteCrashBlock(uint8_t* block, const CrashBlockFields& f) {
  memcpy(block + 0, &f.magic, 8);
  memcpy(block + 8, &f.pid, 4);
  memcpy(block + 12, &f.tid, 4);
  memcpy(block + 16, &f.size, 4);
  memcpy(block + 48, &f.exceptionCode, 4);
  block[1440] = f.flags;
}

inline CrashBlockFields ReadCrashBlock(const uint8_t* block) {
  CrashBlockFields f;
  memcpy(&f.magic, block + 0, 8);
  memcpy(&f.pid, block + 8, 4);
  memcpy(&f.tid, block + 12, 4);
  memcpy(&f.size, block + 16, 4);
  memcpy(&f.exceptionCode, block + 48, 4);
  f.flags = block[1440];
  return f;
}

// The payload of one message: the strings joined with NULs, with a closing NUL when asked.
inline std::string MessagePayload(const std::vector<std::string>& strings, bool closingNul = true) {
  std::string out;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) out += '\0';
    out += strings[i];
  }
  if (closingNul) out += '\0';
  return out;
}

// The length field and the payload as they go over the pipe.
inline std::string Frame(const std::string& payload) {
  uint64_t n = payload.size();
  return std::string(reinterpret_cast<const char*>(&n), 8) + payload;
}

}  // namespace host
