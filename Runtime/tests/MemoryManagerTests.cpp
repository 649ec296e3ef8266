/*
 * Checks the allocator through its free functions, the global new and delete operators and the two
 * containers built on it. A LabelCounter is opened for a label just before the step under test,
 * and its counts then show which blocks that step took or gave back. The order matters: blocks
 * made for the set-up must exist before the counter does, or they would be counted too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "Runtime/Allocator/MemoryManager.h"
#include "Runtime/Core/Containers/String.h"
#include "Runtime/Utilities/dynamic_array.h"
#include "Runtime/tests/LabelCounter.h"

namespace {

TEST(MemoryManager, BlocksAreSixteenByteAligned) {
  for (size_t size : {1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(size);
    void* p = AllocateMemory(size, kTestLabelA);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    // Growing may move the block, so the new address has to be checked for alignment again.
    p = ReallocateMemory(p, size * 3, kTestLabelA);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    FreeMemory(p, kTestLabelA);
  }
  // The third argument asks for an alignment above the usual 16 bytes.
  void* wide = AllocateMemory(8, kTestLabelA, 64);
  EXPECT_EQ((uintptr_t)wide % 64, 0u);
  FreeMemory(wide, kTestLabelA);
}

TEST(MemoryManager, ReallocationKeepsContents) {
  char* p = (char*)AllocateMemory(4, kTestLabelA);
  // Four bytes include the terminator, which lets EXPECT_STREQ read the block after it has grown.
  memcpy(p, "abc", 4);
  p = (char*)ReallocateMemory(p, 4096, kTestLabelA);
  EXPECT_STREQ(p, "abc");
  // Two bytes leave no room for the terminator, hence memcmp instead of a string comparison.
  p = (char*)ReallocateMemory(p, 2, kTestLabelA);
  EXPECT_EQ(memcmp(p, "ab", 2), 0);
  FreeMemory(p, kTestLabelA);
}

TEST(MemoryManager, FreeOfNullAndFreeIndirect) {
  LabelCounter c(kTestLabelA);
  FreeMemory(nullptr, kTestLabelA);
  // Freeing null is allowed and does not count as a free.
  EXPECT_EQ(c.Frees(), 0u);
  // FreeIndirect is given the address of the pointer and no label; the block it frees here belongs
  // to kMemDefault.
  void* slot = AllocateMemory(32, kMemDefault);
  FreeIndirect(&slot);  // frees what the slot holds
}

TEST(MemoryManager, GlobalOperatorsUseTheAlignedHeap) {
  LabelCounter c(kMemNewDelete);
  char* p = new char[3];
  EXPECT_EQ((uintptr_t)p % 16, 0u);
  delete[] p;
  // 128 is above the alignment that plain operator new promises, so this expression goes through
  // the overload that takes an alignment.
  struct alignas(128) Wide {
    char x;
  };
  Wide* w = new Wide;
  EXPECT_EQ((uintptr_t)w % 128, 0u);
  delete w;
  int* n = new (std::nothrow) int(7);
  EXPECT_EQ(*n, 7);
  delete n;
  // Lower bounds, not exact counts, because other code in the process may also use the global
  // operators while the counter is open.
  EXPECT_GE(c.Allocations(), 2u);
  EXPECT_GE(c.Frees(), 3u);
}

// The label rule, for both containers: equal labels hand the buffer over, different labels copy
// into a block of the destination and free the source's.
TEST(MemoryManager, LabelRuleOnMoves) {
  // 100 characters are more than the 31 that fit inline, so the text sits in a heap block whose
  // address can be followed through the moves.
  const core::string text(std::string(100, 'x'), kTestLabelA);
  {
    core::string source(text, kTestLabelA);
    const char* block = source.data();
    core::string dest(kTestLabelA);
    LabelCounter a(kTestLabelA);
    dest = static_cast<core::string&&>(source);
    EXPECT_EQ(dest.data(), block);
    EXPECT_EQ(a.Blocks(), 0u);
    EXPECT_EQ(a.Frees(), 0u);
    EXPECT_TRUE(source.empty());
    // The source must fall back to inline mode; if it kept the pointer, both strings would free
    // the same block.
    EXPECT_EQ(source.mode(), core::string::kInline);
  }
  {
    core::string source(text, kTestLabelA);
    const char* block = source.data();
    core::string dest(kTestLabelB);
    LabelCounter a(kTestLabelA), b(kTestLabelB);
    dest = static_cast<core::string&&>(source);
    EXPECT_NE(dest.data(), block);
    EXPECT_EQ(dest, text);
    EXPECT_EQ(b.Allocations(), 1u);
    // The source's block is freed by the move itself, while source is still alive, and source
    // keeps its own label afterwards.
    EXPECT_EQ(a.Frees(), 1u);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.get_memory_label(), kTestLabelA);
  }
  {
    dynamic_array<int> source(kTestLabelA);
    for (int i = 0; i < 5; ++i) source.push_back(i);
    const int* block = source.data();
    // Opened after the five push_back calls, so the growth of source is not counted.
    LabelCounter a(kTestLabelA);
    dynamic_array<int> same(kTestLabelA);
    same = static_cast<dynamic_array<int>&&>(source);
    EXPECT_EQ(same.data(), block);
    EXPECT_EQ(a.Blocks(), 0u);
    EXPECT_TRUE(source.empty());

    LabelCounter b(kTestLabelB);
    dynamic_array<int> other(kTestLabelB);
    // The block taken over above is now on the source side. Counter a is still open and saw no
    // block until here, so its one free belongs to this move.
    other = static_cast<dynamic_array<int>&&>(same);
    EXPECT_NE(other.data(), block);
    ASSERT_EQ(other.size(), 5u);
    EXPECT_EQ(other[4], 4);
    EXPECT_EQ(b.Allocations(), 1u);
    EXPECT_EQ(a.Frees(), 1u);
    EXPECT_TRUE(same.empty());
  }
}

// 1 << 62 is 4611686018427387904 bytes, more than a heap can serve. If AllocateMemory did return,
// the write would still end the process on null, but without the expected message, and the test
// would fail.
TEST(MemoryManagerDeathTest, ExhaustedHeapEndsTheProcess) {
  // The containers write through what they get; an exhausted heap must not hand them null.
  // The line goes to standard output; the death test reads standard error.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        void* p = AllocateMemory((size_t)1 << 62, kTestLabelA);
        static_cast<char*>(p)[0] = 1;
      },
      "Out of memory: could not allocate 4611686018427387904 bytes");
}

}  // namespace
