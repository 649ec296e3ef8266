/*
 * Caches the processor's CPUID leaves at static initialisation for later feature tests.
 */
#include "Runtime/Misc/CPUInfo.h"

#include <intrin.h>

namespace {
// Zero until the static initialiser has run, so CPUHasMonitorX answers false before that.
CPUIDLeaves g_Leaves;

struct ReadAtStartup {
  ReadAtStartup() { ReadCPUIDLeaves(); }
} g_ReadAtStartup;
}  // namespace

void ReadCPUIDLeaves() {
  CPUIDLeaves l = {};
  __cpuid(l.leaf0, 0);
  __cpuid(l.leaf1, 1);
  __cpuidex(l.leaf7, 7, 0);
  __cpuid(l.leaf80000001, (int)0x80000001);
  g_Leaves = l;
}

const CPUIDLeaves& GetCPUIDLeaves() { return g_Leaves; }

bool CPUHasMonitorX() { return (g_Leaves.leaf80000001[2] >> 29) & 1; }
