// <intrin.h> for the Linux build: the compiler's x86 intrinsics plus the Windows compiler's CPUID,
// XGETBV and MONITORX/MWAITX forms. These four go through the platform layer so that tests can make
// the processor report chosen features (wincompat/testing.h: SetCpuid) and count monitor waits.
#pragma once
#include <x86intrin.h>

extern "C" {
void wincompat_cpuidex(int cpuInfo[4], int function, int subfunction);
unsigned long long wincompat_xgetbv(unsigned int xcr);
void wincompat_monitorx(const void* address, unsigned int extensions, unsigned int hints);
void wincompat_mwaitx(unsigned int extensions, unsigned int hints, unsigned int clock);
}

inline void __cpuid(int cpuInfo[4], int function) { wincompat_cpuidex(cpuInfo, function, 0); }
inline void __cpuidex(int cpuInfo[4], int function, int subfunction) {
  wincompat_cpuidex(cpuInfo, function, subfunction);
}
// Function-like macros take precedence over the compiler's own (target-specific) definitions.
#define _xgetbv(xcr) wincompat_xgetbv(xcr)
#define _mm_monitorx(address, extensions, hints) wincompat_monitorx((address), (extensions), (hints))
#define _mm_mwaitx(extensions, hints, clock) wincompat_mwaitx((extensions), (hints), (clock))

inline unsigned char _BitScanForward(unsigned long* index, unsigned long mask) {
  if (!mask) return 0;
  *index = (unsigned long)__builtin_ctzl(mask);
  return 1;
}
inline unsigned char _BitScanReverse(unsigned long* index, unsigned long mask) {
  if (!mask) return 0;
  *index = 63ul - (unsigned long)__builtin_clzl(mask);
  return 1;
}
inline unsigned char _BitScanForward64(unsigned long* index, unsigned long long mask) {
  if (!mask) return 0;
  *index = (unsigned long)__builtin_ctzll(mask);
  return 1;
}
inline unsigned char _BitScanReverse64(unsigned long* index, unsigned long long mask) {
  if (!mask) return 0;
  *index = 63ul - (unsigned long)__builtin_clzll(mask);
  return 1;
}
#define _ReadWriteBarrier() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define __debugbreak() __builtin_trap()
