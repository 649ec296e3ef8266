// A fuzz target: a function over outside bytes that must neither crash, hang nor corrupt memory,
// whatever the bytes are. Each target registers itself by name. In the fuzz build libFuzzer drives
// one target per program; in the Linux build the replay test runs every target over its seed
// corpus and over the inputs kept from crashes that were fixed (fuzz/corpus/<name>/,
// fuzz/regressions/<name>/).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tembrix::fuzz {

using TargetFunction = void (*)(const uint8_t* data, size_t size);

struct Target {
  const char* name;
  TargetFunction run;
};

std::vector<Target>& Targets();

struct Registration {
  Registration(const char* name, TargetFunction run) { Targets().push_back(Target{name, run}); }
};

}  // namespace tembrix::fuzz

#define TEMBRIX_FUZZ_TARGET(name)                                                   \
  static void name##_Fuzz(const uint8_t* data, size_t size);                        \
  static ::tembrix::fuzz::Registration name##_registration(#name, &name##_Fuzz);    \
  static void name##_Fuzz(const uint8_t* data, size_t size)
