#include "Runtime/Utilities/TimeUtilities.h"

#include <windows.h>

namespace {

uint64_t ReadFrequency() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return (uint64_t)f.QuadPart;
}

uint64_t ReadCounter() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return (uint64_t)c.QuadPart;
}

// Set by static initialisers in this order, before the entry function runs.
const uint64_t g_CounterFrequency = ReadFrequency();
const uint64_t g_NanosecondsPerSecond = 1000000000;
const double g_NanosecondsPerTick = (double)g_NanosecondsPerSecond / (double)g_CounterFrequency;
const double g_StartedAt = SecondsSinceStartup();  // takes the start stamp

}  // namespace

double SecondsSinceStartup() {
  static const uint64_t start = ReadCounter();
  return (double)(ReadCounter() - start) * g_NanosecondsPerTick / 1000000000.0;
}

uint64_t GetPerformanceCounterFrequency() { return g_CounterFrequency; }
