#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "intrin.h"
#include "windows.h"
#include "wincompat/testing.h"

namespace {

namespace wt = wincompat::testing;

// The processor's own answer (the header's CPUID goes through the layer).
void RealCpuid(unsigned leaf, unsigned sub, unsigned& a, unsigned& b, unsigned& c, unsigned& d) {
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(sub));
}

TEST(AlignedMemory, AlignmentSizeAndRealloc) {
  for (size_t alignment : {1u, 8u, 16u, 64u, 4096u}) {
    SCOPED_TRACE(alignment);
    auto* p = static_cast<unsigned char*>(_aligned_malloc(100, alignment));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    EXPECT_EQ(_aligned_msize(p, alignment, 0), 100u);
    for (int i = 0; i < 100; ++i) p[i] = (unsigned char)i;
    p = static_cast<unsigned char*>(_aligned_realloc(p, 10000, alignment));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    EXPECT_EQ(p[99], 99);
    EXPECT_EQ(_aligned_msize(p, alignment, 0), 10000u);
    _aligned_free(p);
  }
  errno = 0;
  EXPECT_EQ(_aligned_malloc(16, 24), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_aligned_realloc(_aligned_malloc(8, 16), 0, 16), nullptr);  // size 0 frees
  void* fresh = _aligned_realloc(nullptr, 32, 32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % 32, 0u);
  _aligned_free(fresh);
  _aligned_free(nullptr);
}

TEST(HeapAndLocalMemory, ZeroingSizesAndCounts) {
  HANDLE heap = GetProcessHeap();
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[63], 0);
  EXPECT_EQ(HeapSize(heap, 0, p), 64u);
  p[0] = 9;
  p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 128));
  EXPECT_EQ(p[0], 9);
  EXPECT_EQ(p[127], 0);
  EXPECT_EQ(wt::LiveObjects("heap"), 1);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_EQ(wt::LiveObjects("heap"), 0);
  EXPECT_EQ(HeapAlloc((HANDLE)(uintptr_t)0x1234, 0, 8), nullptr);

  auto* l = static_cast<unsigned char*>(LocalAlloc(LPTR, 32));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l[31], 0);
  EXPECT_EQ(wt::LiveObjects("local"), 1);
  EXPECT_EQ(LocalFree(l), nullptr);
  EXPECT_EQ(wt::LiveObjects("local"), 0);
}

TEST(Cpu, ChosenLeavesAndTheRealOnes) {
  int info[4];
  __cpuid(info, 0);
  unsigned a, b, c, d;
  RealCpuid(0, 0, a, b, c, d);
  EXPECT_EQ((unsigned)info[1], b);  // vendor text, from the processor

  wt::SetCpuid(0x80000001, 0, 0, 0, 1u << 29, 0);  // MONITORX present
  __cpuid(info, (int)0x80000001);
  EXPECT_EQ((unsigned)info[2], 1u << 29);
  wt::SetCpuid(7, 1, 1, 2, 3, 4);
  __cpuidex(info, 7, 1);
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(info[3], 4);
  wt::SetXgetbv(0, 0xE7);
  EXPECT_EQ(_xgetbv(0), 0xE7u);
  wt::ClearCpuid();
  __cpuid(info, (int)0x80000001);
  RealCpuid(0x80000001, 0, a, b, c, d);
  EXPECT_EQ((unsigned)info[2], c);
}

TEST(Cpu, EnvironmentSetsLeavesBeforeFirstUse) {
  setenv("WINCOMPAT_CPUID", "80000001:0=0,0,20000000,0;1:0=a,b,c,d", 1);
  int info[4];
  __cpuid(info, (int)0x80000001);
  EXPECT_EQ((unsigned)info[2], 0x20000000u);
  __cpuid(info, 1);
  EXPECT_EQ(info[0], 0xA);
  EXPECT_EQ(info[3], 0xD);
}

TEST(Cpu, MonitorWaitEndsOnStoreOrTimerAndIsCounted) {
  wt::Reset();
  alignas(64) std::atomic<uint32_t> word{0};
  // Timer enabled: returns after the tick budget although nothing changes.
  _mm_monitorx((const void*)&word, 0, 0);
  _mm_mwaitx(2, 0, 2048);
  // A store by another thread ends an untimed wait.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    word = 1;
  });
  // The writer may already have stored before the loop starts, so count what the loop did.
  uint64_t monitors = 1, waits = 1;
  while (word.load() == 0) {
    _mm_monitorx((const void*)&word, 0, 0);
    ++monitors;
    if (word.load() != 0) break;
    _mm_mwaitx(0, 0, 0);
    ++waits;
  }
  writer.join();
  EXPECT_EQ(wt::MonitorxCount(), monitors);
  EXPECT_EQ(wt::MwaitxCount(), waits);
  _mm_pause();
}

}  // namespace
