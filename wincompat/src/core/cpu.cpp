// CPUID, XGETBV and MONITORX/MWAITX behind a seam that tests control.
// MONITORX/MWAITX are emulated on every processor: MONITORX records the 32-bit word at the address;
// MWAITX spins with PAUSE until that word changes, or, with the timer enabled (extensions bit 1),
// until `clock` time-stamp-counter ticks have passed. Without the timer it gives up after about a
// millisecond, as a real wait may end early on an interrupt.
#include <cpuid.h>
#include <x86intrin.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "wincompat/layer.h"
#include "wincompat/testing.h"

namespace {

struct Regs {
  uint32_t r[4];
};

struct CpuState {
  std::mutex lock;
  std::map<std::pair<uint32_t, uint32_t>, Regs> leaves;
  std::map<uint32_t, uint64_t> xcr;
  bool envRead = false;
};
CpuState& C() {
  static CpuState* c = new CpuState;
  return *c;
}

// WINCOMPAT_CPUID="leaf:subleaf=eax,ebx,ecx,edx;..." (hexadecimal) sets leaves before a program's
// static initialisers read them, for tests that start a program.
void ReadEnvironment(CpuState& c) {
  if (c.envRead) return;
  c.envRead = true;
  const char* env = getenv("WINCOMPAT_CPUID");
  if (!env) return;
  std::string s(env);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    unsigned leaf, sub, a, b, cc, d;
    if (sscanf(item.c_str(), "%x:%x=%x,%x,%x,%x", &leaf, &sub, &a, &b, &cc, &d) == 6)
      c.leaves[{leaf, sub}] = Regs{{a, b, cc, d}};
    pos = end + 1;
  }
}

thread_local const volatile uint32_t* t_monitored = nullptr;
thread_local uint32_t t_monitoredValue = 0;

// The watched word is stored by other threads (atomically, as a lock word is): read it atomically too.
__attribute__((no_sanitize_address)) uint32_t ReadWord(const volatile uint32_t* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

}  // namespace

namespace wincompat::testing {
void SetCpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  std::lock_guard<std::mutex> g(C().lock);
  ReadEnvironment(C());
  C().leaves[{leaf, subleaf}] = Regs{{eax, ebx, ecx, edx}};
}
void SetXgetbv(uint32_t xcr, uint64_t value) {
  std::lock_guard<std::mutex> g(C().lock);
  C().xcr[xcr] = value;
}
void ClearCpuid() {
  std::lock_guard<std::mutex> g(C().lock);
  C().leaves.clear();
  C().xcr.clear();
  C().envRead = true;
}
uint64_t MonitorxCount() { return CallCount("MONITORX"); }
uint64_t MwaitxCount() { return CallCount("MWAITX"); }
}  // namespace wincompat::testing

extern "C" {

void wincompat_cpuidex(int cpuInfo[4], int function, int subfunction) {
  {
    CpuState& c = C();
    std::lock_guard<std::mutex> g(c.lock);
    ReadEnvironment(c);
    auto it = c.leaves.find({(uint32_t)function, (uint32_t)subfunction});
    if (it != c.leaves.end()) {
      memcpy(cpuInfo, it->second.r, sizeof it->second.r);
      return;
    }
  }
  unsigned a, b, cc, d;
  __cpuid_count((unsigned)function, (unsigned)subfunction, a, b, cc, d);
  cpuInfo[0] = (int)a;
  cpuInfo[1] = (int)b;
  cpuInfo[2] = (int)cc;
  cpuInfo[3] = (int)d;
}

unsigned long long wincompat_xgetbv(unsigned int xcr) {
  {
    CpuState& c = C();
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.xcr.find(xcr);
    if (it != c.xcr.end()) return it->second;
  }
  unsigned a, b, cc, d;
  __cpuid(1, a, b, cc, d);
  if (!(cc & (1u << 27))) return 0;  // no OSXSAVE: XGETBV would fault
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(xcr));
  return ((uint64_t)hi << 32) | lo;
}

void wincompat_monitorx(const void* address, unsigned int, unsigned int) {
  uint32_t code;
  wincompat::detail::CallFails("MONITORX", &code);
  auto a = reinterpret_cast<uintptr_t>(address) & ~(uintptr_t)3;
  t_monitored = reinterpret_cast<const volatile uint32_t*>(a);
  t_monitoredValue = ReadWord(t_monitored);
}

void wincompat_mwaitx(unsigned int extensions, unsigned int, unsigned int clock) {
  uint32_t code;
  wincompat::detail::CallFails("MWAITX", &code);
  if (!t_monitored) return;
  const bool timed = (extensions & 2) != 0;
  const uint64_t start = __rdtsc();
  const uint64_t limit = timed ? clock : 3000000;  // about a millisecond untimed
  while (ReadWord(t_monitored) == t_monitoredValue && __rdtsc() - start < limit) _mm_pause();
  t_monitored = nullptr;
}

}  // extern "C"
