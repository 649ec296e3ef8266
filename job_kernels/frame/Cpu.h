// The processor probe of FlareJobs: feature bits from CPUID and XGETBV, the feature level and the
// variant choice. The probe takes its CPUID and XGETBV readers as arguments so that it can be run
// on synthetic values.
#pragma once
#include <stdint.h>

namespace flare {

struct CpuidLeaf {
  uint32_t eax, ebx, ecx, edx;
};
using CpuidReader = CpuidLeaf (*)(uint32_t leaf, uint32_t subleaf);
using XgetbvReader = uint64_t (*)(uint32_t index);

enum CpuVendor : uint32_t { kVendorUnprobed = 0, kVendorIntel = 1, kVendorAmd = 2, kVendorOther = 3 };

struct CpuState {
  uint32_t features;  // bit per feature, see Cpu.cpp
  uint32_t vendor;    // CpuVendor; 0 until the probe has run
};

// Fills state unless it was probed already (vendor not 0).
void ProbeCpu(CpuState& state, CpuidReader cpuid, XgetbvReader xgetbv);
// 0 to 6: the first row of the level table whose bits are all set.
int CpuLevel(uint32_t features);
// Levels 6 and 7 take the avx2 variant.
inline bool LevelUsesAvx2(int level) { return static_cast<uint32_t>(level - 6) < 2u; }

// The processor itself.
CpuidLeaf HardwareCpuid(uint32_t leaf, uint32_t subleaf);
uint64_t HardwareXgetbv(uint32_t index);

// The process's probe state (zero at load) and the level query on it.
extern CpuState g_cpu;
int QueryCpuLevel();

}  // namespace flare
