/*
 * Reads the processor's abilities once, packs them into a 32-bit feature word and reduces that
 * word to a level from 0 to 6. QueryCpuLevel runs the probe on the shared g_cpu with the hardware
 * readers, then grades the result. A non-zero vendor marks the state as probed, so later queries
 * reuse the stored features.
 */
#include "job_kernels/frame/Cpu.h"

namespace flare {

CpuState g_cpu;

namespace {
constexpr uint32_t Bit(uint32_t value, int bit) { return (value >> bit) & 1u; }
}  // namespace

void ProbeCpu(CpuState& state, CpuidReader cpuid, XgetbvReader xgetbv) {
  if (state.vendor != kVendorUnprobed) return;
  const CpuidLeaf leaf0 = cpuid(0, 0);
  // With no leaf beyond 0 there are no feature bits to read; setting a vendor still marks the
  // probe as done.
  if (leaf0.eax == 0) {
    state.features = 0;
    state.vendor = kVendorOther;
    return;
  }
  const CpuidLeaf leaf1 = cpuid(1, 0);
  uint32_t f = 0;
  f |= Bit(leaf1.edx, 15) << 0;   // CMOV
  f |= Bit(leaf1.edx, 23) << 1;   // MMX
  f |= Bit(leaf1.ecx, 23) << 2;   // POPCNT
  f |= Bit(leaf1.edx, 25) << 3;   // SSE
  f |= Bit(leaf1.edx, 26) << 4;   // SSE2
  f |= Bit(leaf1.ecx, 0) << 5;    // SSE3
  f |= Bit(leaf1.ecx, 9) << 6;    // SSSE3
  f |= Bit(leaf1.ecx, 19) << 7;   // SSE4.1
  f |= Bit(leaf1.ecx, 20) << 8;   // SSE4.2
  f |= Bit(leaf1.ecx, 12) << 14;  // FMA
  f |= Bit(leaf1.ecx, 29) << 15;  // F16C
  f |= Bit(leaf1.ecx, 25) << 19;  // AES
  f |= Bit(leaf1.ecx, 1) << 20;   // PCLMULQDQ

  // XGETBV exists only when the operating system has set OSXSAVE; reading it otherwise faults.
  const bool osxsave = Bit(leaf1.ecx, 27);
  const uint64_t xcr0 = osxsave ? xgetbv(0) : 0;
  // The processor bit alone is not enough: XCR0 bits 1 and 2 show that the operating system saves
  // the XMM and YMM registers.
  const bool avxUsable = osxsave && Bit(leaf1.ecx, 28) && (xcr0 & 0x6) == 0x6;
  // Bits 5 to 7 cover the mask registers and the ZMM state, which the AVX-512 bits below depend
  // on.
  const bool avx512State = avxUsable && (xcr0 & 0xE0) == 0xE0;
  if (avxUsable) f |= 1u << 9;

  // Asking for a leaf above the reported maximum can return another leaf's data, so the range is
  // checked first; the extended leaves get the same check.
  if (leaf0.eax >= 7) {
    const CpuidLeaf leaf7 = cpuid(7, 0);
    if (avxUsable) f |= Bit(leaf7.ebx, 5) << 10;  // AVX2
    f |= Bit(leaf7.ebx, 3) << 17;                 // BMI1
    f |= Bit(leaf7.ebx, 8) << 18;                 // BMI2
    if (avx512State) {
      f |= Bit(leaf7.ebx, 16) << 16;  // AVX-512F
      f |= Bit(leaf7.ebx, 31) << 21;  // VL
      f |= Bit(leaf7.ebx, 30) << 22;  // BW
      f |= Bit(leaf7.ebx, 17) << 23;  // DQ
      f |= Bit(leaf7.ebx, 28) << 24;  // CD
      f |= Bit(leaf7.ebx, 27) << 25;  // ER
      f |= Bit(leaf7.ebx, 26) << 26;  // PF
      f |= Bit(leaf7.ecx, 1) << 27;   // VBMI
      f |= Bit(leaf7.ebx, 21) << 28;  // IFMA
      f |= Bit(leaf7.edx, 2) << 29;   // 4VNNIW
      f |= Bit(leaf7.edx, 3) << 30;   // 4FMAPS
      f |= Bit(leaf7.ecx, 14) << 31;  // VPOPCNTDQ
    }
  }
  if (cpuid(0x80000000u, 0).eax >= 0x80000001u) {
    const CpuidLeaf ext1 = cpuid(0x80000001u, 0);
    f |= Bit(ext1.ecx, 6) << 11;   // SSE4A
    f |= Bit(ext1.ecx, 16) << 12;  // FMA4
    f |= Bit(ext1.ecx, 11) << 13;  // XOP
  }
  state.features = f;
  if (leaf0.ebx == 0x756e6547u) {
    state.vendor = kVendorIntel;
  } else if (leaf0.ebx == 0x68747541u) {
    state.vendor = kVendorAmd;
  } else {
    state.vendor = kVendorOther;
  }
}

int CpuLevel(uint32_t features) {
  // Rows run from most to least demanding and the first full match wins. Features 0x3b4 lack bits
  // of 0xc7b4 but fill row 1, giving 6 - 1 = 5.
  static constexpr uint32_t kMasks[] = {0xc7b4, 0x3b4, 0x1b4, 0xb0, 0x30, 0x10};
  for (int row = 0; row < 6; ++row)
    if ((features & kMasks[row]) == kMasks[row]) return 6 - row;
  return 0;
}

CpuidLeaf HardwareCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidLeaf r;
  __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

uint64_t HardwareXgetbv(uint32_t index) {
  uint32_t lo, hi;
  // XGETBV returns its value split over EDX:EAX, so the halves are joined below.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

int QueryCpuLevel() {
  ProbeCpu(g_cpu, &HardwareCpuid, &HardwareXgetbv);
  return CpuLevel(g_cpu.features);
}

}  // namespace flare
