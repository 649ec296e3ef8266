// Processor features read once at start-up: the CPUID leaves 0, 1, 7 and 0x80000001.
#pragma once
#include <cstdint>

struct CPUIDLeaves {
  int leaf0[4];
  int leaf1[4];
  int leaf7[4];
  int leaf80000001[4];
};

// The stored leaves (filled by a static initialiser before the entry function runs).
const CPUIDLeaves& GetCPUIDLeaves();
// Reads the leaves again (start-up does this; tests that change what the processor reports too).
void ReadCPUIDLeaves();
// MONITORX/MWAITX: leaf 0x80000001, ECX bit 29.
bool CPUHasMonitorX();
