// The processor probe, the feature level and the variant choice, on synthetic CPUID values.
#include <gtest/gtest.h>

#include <map>

#include "job_kernels/frame/Cpu.h"
#include "job_kernels/frame/Initialize.h"

namespace {

using flare::CpuidLeaf;

// A synthetic processor: leaves by number, XCR0, and a count of XGETBV reads.
struct FakeCpu {
  std::map<uint32_t, CpuidLeaf> leaves;
  uint64_t xcr0 = 0;
  int xgetbvReads = 0;
};
// The probe's callbacks receive no context argument, so they find the current processor here. Each
// test must set it to a live FakeCpu before calling ProbeCpu.
FakeCpu* g_fake;
CpuidLeaf FakeCpuid(uint32_t leaf, uint32_t) {
  auto it = g_fake->leaves.find(leaf);
  // An absent leaf reads as all zeros, and the subleaf argument is ignored.
  return it == g_fake->leaves.end() ? CpuidLeaf{0, 0, 0, 0} : it->second;
}
uint64_t FakeXgetbv(uint32_t) {
  // The count lets a test prove that the register was left alone: on real hardware XGETBV faults
  // unless OSXSAVE is set.
  ++g_fake->xgetbvReads;
  return g_fake->xcr0;
}

constexpr uint32_t kIntel = 0x756e6547, kAmd = 0x68747541;
// Leaf 1 bits.
constexpr uint32_t kEdxBase = (1u << 15) | (1u << 23) | (1u << 25) | (1u << 26);  // CMOV MMX SSE SSE2
constexpr uint32_t kEcxSse3 = 1u << 0, kEcxSsse3 = 1u << 9, kEcxSse41 = 1u << 19, kEcxSse42 = 1u << 20,
                   kEcxPopcnt = 1u << 23, kEcxFma = 1u << 12, kEcxOsxsave = 1u << 27, kEcxAvx = 1u << 28,
                   kEcxF16c = 1u << 29;
constexpr uint32_t kEcxNehalem = kEcxSse3 | kEcxSsse3 | kEcxSse41 | kEcxSse42 | kEcxPopcnt;
// OSXSAVE is included here, so a case that needs it absent has to mask it out.
constexpr uint32_t kEcxHaswell = kEcxNehalem | kEcxFma | kEcxOsxsave | kEcxAvx | kEcxF16c;
constexpr uint32_t kEbx7Avx2 = 1u << 5, kEbx7Bmi1 = 1u << 3, kEbx7Bmi2 = 1u << 8, kEbx7Avx512f = 1u << 16;

// Leaf 7 is filled in even when maxLeaf is below 7, so a probe that ignored the reported maximum
// would pick up feature bits it should not see.
FakeCpu Processor(uint32_t vendor, uint32_t maxLeaf, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0) {
  FakeCpu cpu;
  cpu.leaves[0] = {maxLeaf, vendor, 0, 0};
  cpu.leaves[1] = {0, 0, ecx1, kEdxBase};
  cpu.leaves[7] = {0, ebx7, 0, 0};
  cpu.leaves[0x80000000u] = {0x80000001u, 0, 0, 0};
  cpu.leaves[0x80000001u] = {0, 0, 1u << 6, 0};  // SSE4A
  cpu.xcr0 = xcr0;
  return cpu;
}

struct ProbeCase {
  const char* what;
  FakeCpu cpu;
  int level;
  bool avx2;
  uint32_t vendor;
  // Expected number of XGETBV reads: 1 when leaf 1 reports OSXSAVE and 0 when it does not, or when
  // no leaf beyond 0 is reported.
  int xgetbvReads;
};

TEST(CpuProbe, LevelsAndVariantFromSyntheticProcessors) {
  // Most rows take one thing away from a richer processor. XCR0 of 0x7 enables SSE and YMM state,
  // while 0x3 lacks the YMM bit, so that row drops to level 4 although its AVX2 bit is set.
  const ProbeCase cases[] = {
      {"level 6 (Haswell-like)", Processor(kIntel, 7, kEcxHaswell, kEbx7Avx2 | kEbx7Bmi1 | kEbx7Bmi2, 0x7), 6, true,
       flare::kVendorIntel, 1},
      {"level 6 without BMI bits", Processor(kAmd, 7, kEcxHaswell, kEbx7Avx2, 0x7), 6, true, flare::kVendorAmd, 1},
      {"level 5: AVX usable, no AVX2/FMA/F16C", Processor(kIntel, 7, kEcxNehalem | kEcxOsxsave | kEcxAvx, 0, 0x7), 5,
       false, flare::kVendorIntel, 1},
      {"AVX2 but no YMM state", Processor(kIntel, 7, kEcxHaswell, kEbx7Avx2, 0x3), 4, false, flare::kVendorIntel, 1},
      {"AVX2 bit but no OSXSAVE: XGETBV not read", Processor(kIntel, 7, kEcxHaswell & ~kEcxOsxsave, kEbx7Avx2, 0x7), 4,
       false, flare::kVendorIntel, 0},
      {"leaf 7 not reported", Processor(kIntel, 6, kEcxHaswell, kEbx7Avx2, 0x7), 5, false, flare::kVendorIntel, 1},
      {"level 4 (Nehalem-like)", Processor(0x12345678, 7, kEcxNehalem, 0, 0), 4, false, flare::kVendorOther, 0},
      {"level 3", Processor(kIntel, 1, kEcxSse3 | kEcxSse41, 0, 0), 3, false, flare::kVendorIntel, 0},
      {"level 2", Processor(kIntel, 1, kEcxSse3, 0, 0), 2, false, flare::kVendorIntel, 0},
      {"level 1", Processor(kIntel, 1, 0, 0, 0), 1, false, flare::kVendorIntel, 0},
      {"no CPUID leaves", Processor(kIntel, 0, kEcxHaswell, kEbx7Avx2, 0x7), 0, false, flare::kVendorOther, 0},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A mutable copy is needed because the table is const and the read counter changes during the
    // probe.
    FakeCpu cpu = c.cpu;
    g_fake = &cpu;
    flare::CpuState state{};
    flare::ProbeCpu(state, &FakeCpuid, &FakeXgetbv);
    EXPECT_EQ(flare::CpuLevel(state.features), c.level);
    EXPECT_EQ(flare::LevelUsesAvx2(flare::CpuLevel(state.features)), c.avx2);
    // Addresses are compared, so the choice must return the variant object itself and not an equal
    // copy.
    EXPECT_EQ(&flare::VariantForLevel(flare::CpuLevel(state.features)),
              c.avx2 ? &flare::avx2::kVariant : &flare::x64_sse2::kVariant);
    EXPECT_EQ(state.vendor, c.vendor);
    EXPECT_EQ(cpu.xgetbvReads, c.xgetbvReads);
    // With a maximum leaf of 0, the populated leaf 1 must be ignored too, leaving no feature bits
    // at all.
    if (c.level == 0) {
      EXPECT_EQ(state.features, 0u);
    }
  }
}

TEST(CpuProbe, FeatureBitsLandWhereTheWordSays) {
  FakeCpu cpu = Processor(kIntel, 7, kEcxHaswell, kEbx7Avx2 | kEbx7Bmi1 | kEbx7Bmi2 | kEbx7Avx512f, 0x7);
  g_fake = &cpu;
  flare::CpuState state{};
  flare::ProbeCpu(state, &FakeCpuid, &FakeXgetbv);
  const uint32_t f = state.features;
  EXPECT_EQ(f & 0x1FF, 0x1FFu);          // CMOV .. SSE4.2
  EXPECT_TRUE(f & (1u << 9));            // AVX usable
  EXPECT_TRUE(f & (1u << 10));           // AVX2
  EXPECT_TRUE(f & (1u << 11));           // SSE4A from the extended leaf
  EXPECT_TRUE(f & (1u << 14));           // FMA
  EXPECT_TRUE(f & (1u << 15));           // F16C
  EXPECT_EQ((f >> 17) & 3, 3u);          // BMI1, BMI2
  EXPECT_FALSE(f & (1u << 16));          // AVX-512F needs opmask and ZMM state in XCR0
  // 0xE7 adds bits 5 to 7, the opmask and ZMM state, to the 0x7 used above.
  cpu.xcr0 = 0xE7;
  // A fresh state is required, because a second probe of the filled one would change nothing.
  flare::CpuState wide{};
  flare::ProbeCpu(wide, &FakeCpuid, &FakeXgetbv);
  EXPECT_TRUE(wide.features & (1u << 16));
  // The level table ignores SSSE3 and BMI.
  EXPECT_EQ(flare::CpuLevel(0xc7b4), 6);
  EXPECT_EQ(flare::CpuLevel(0xc7b4 & ~(1u << 6)), 6);
  // 0x3b4 is 0xc7b4 without bits 10, 14 and 15; AVX in bit 9 remains, which is enough for level 5.
  EXPECT_EQ(flare::CpuLevel(0x3b4), 5);
  EXPECT_EQ(flare::CpuLevel(0xc7b4 & ~(1u << 15)), 5);  // no F16C
}

TEST(CpuProbe, RunsOncePerState) {
  FakeCpu cpu = Processor(kIntel, 7, kEcxHaswell, kEbx7Avx2, 0x7);
  g_fake = &cpu;
  flare::CpuState state{};
  flare::ProbeCpu(state, &FakeCpuid, &FakeXgetbv);
  const flare::CpuState first = state;
  // The second processor differs in vendor and features, so a repeated probe would visibly alter
  // the state.
  FakeCpu other = Processor(kAmd, 0, 0, 0, 0);
  g_fake = &other;
  flare::ProbeCpu(state, &FakeCpuid, &FakeXgetbv);
  EXPECT_EQ(state.features, first.features);
  EXPECT_EQ(state.vendor, first.vendor);
  // -1 - 6 is -7, which becomes 4294967289 as unsigned and falls outside the accepted levels,
  // while level 7 gives 1 and is accepted.
  EXPECT_FALSE(flare::LevelUsesAvx2(7 - 8));  // level - 6 taken as unsigned
  EXPECT_TRUE(flare::LevelUsesAvx2(7));
}

}  // namespace
