// A monotonic seconds clock on the performance counter, started while the process initialises.
#pragma once
#include <cstdint>

double SecondsSinceStartup();
uint64_t GetPerformanceCounterFrequency();
