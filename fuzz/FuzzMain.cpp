// libFuzzer's entry: each fuzz program holds exactly one registered target.
#include "FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tembrix::fuzz::Targets().front().run(data, size);
  return 0;
}
