/*
 * Tests dynamic_array for growth, ownership of its memory, labels of its elements and moving
 * elements to a new block. LabelCounter objects measure the heap calls under test labels, and many
 * arrays sit in an inner block so that their destructor has run before the frees are read. Element
 * types range from plain integers to objects that hold their own address, because the latter break
 * when they are moved as raw bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "Runtime/Utilities/dynamic_array.h"
#include "Runtime/tests/LabelCounter.h"

namespace {

TEST(DynamicArray, FreshArrayAndDoublingGrowth) {
  LabelCounter c(kTestLabelA);
  {
    dynamic_array<int> a(kTestLabelA);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_FALSE(a.owns_data());  // nothing to free
    // The capacity goes 1, 2, 4, 8, 16, so the pushes with i = 0, 1, 2, 4 and 8 need a new block,
    // five in all.
    const size_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    uint64_t blocks = 0;
    for (int i = 0; i < 9; ++i) {
      const size_t before = a.capacity();
      a.push_back(i);
      EXPECT_EQ(a.capacity(), expected[i]) << i;
      if (a.capacity() != before) ++blocks;
      EXPECT_EQ(c.Blocks(), blocks) << i;  // one allocation per capacity step
      EXPECT_EQ((uintptr_t)a.data() % 16, 0u);
    }
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], i);
  }
  // One free for five blocks: moving to a larger block is not counted as a free.
  EXPECT_EQ(c.Frees(), 1u);
  LabelCounter none(kTestLabelB);
  { dynamic_array<int> empty(kTestLabelB); }
  EXPECT_EQ(none.Frees(), 0u);
}

TEST(DynamicArray, ForeignMemoryIsCopiedOutAndNeverFreed) {
  int foreign[3] = {7, 8, 9};
  LabelCounter c(kTestLabelA);
  {
    dynamic_array<int> a(kTestLabelA);
    // The array only wraps the range, with its length of 3 as capacity. The fourth element
    // therefore forces a copy into an owned block of twice that size, 6.
    a.assign_external(foreign, foreign + 3);
    EXPECT_FALSE(a.owns_data());
    EXPECT_EQ(a.capacity(), 3u);
    a.push_back(10);  // grows: copied into an owned block
    EXPECT_TRUE(a.owns_data());
    EXPECT_NE(a.data(), foreign);
    EXPECT_EQ(a.capacity(), 6u);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[3], 10);
    // Writes to the owned block; the foreign array must still hold 7 afterwards.
    a[0] = 1;
  }
  EXPECT_EQ(foreign[0], 7);
  EXPECT_EQ(foreign[2], 9);
  EXPECT_EQ(c.Frees(), 1u);  // the owned copy only

  LabelCounter d(kTestLabelB);
  {
    dynamic_array<core::string> s(kTestLabelB);
    core::string texts[2] = {core::string(std::string(40, 'x'), kTestLabelA), core::string("y", kTestLabelA)};
    // The strings belong to the surrounding block, which destroys them itself, so the array may
    // free nothing.
    s.assign_external(texts, texts + 2);
  }
  EXPECT_EQ(d.Frees(), 0u);
}

TEST(DynamicArray, ClearDeallocThenPushBehavesLikeFresh) {
  dynamic_array<int> a(kTestLabelA);
  for (int i = 0; i < 5; ++i) a.push_back(i);
  LabelCounter c(kTestLabelA);
  // Gives the block back as well, so the next push starts at capacity 1 and not at the 8 reached
  // before.
  a.clear_dealloc();
  EXPECT_EQ(c.Frees(), 1u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  a.push_back(42);
  EXPECT_EQ(a.capacity(), 1u);
  EXPECT_EQ(a[0], 42);
}

TEST(DynamicArray, StringElementsTakeTheArrayLabel) {
  dynamic_array<core::string> a(kTestLabelB);
  core::string source(std::string(40, 's'), kTestLabelA);
  // The element takes the text of the source but the label of the array.
  a.push_back(source);
  EXPECT_EQ(a[0].get_memory_label(), kTestLabelB);
  EXPECT_EQ(a[0], source);

  LabelCounter c(kTestLabelB);
  a.resize(4);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(a[i].empty());
    EXPECT_EQ(a[i].get_memory_label(), kTestLabelB);
  }
  // The 50 characters go to the heap while "short" stays inside the string object, so cutting off
  // both elements frees one block.
  a[2].assign(std::string(50, 't').data(), 50);
  a[3].assign("short", 5);
  const uint64_t freedBefore = c.Frees();
  a.resize(2);
  EXPECT_EQ(c.Frees() - freedBefore, 1u);  // only the cut string with heap text
  EXPECT_EQ(a.size(), 2u);
}

TEST(DynamicArray, ResizeFillsPlainElementsWithZero) {
  struct Plain {
    int a;
    void* p;
  };
  dynamic_array<Plain> a(kTestLabelA);
  a.resize(3);
  for (const Plain& p : a) {
    EXPECT_EQ(p.a, 0);
    EXPECT_EQ(p.p, nullptr);
  }
}

// Element types that point into themselves must survive every relocation: growth, copy-out of
// foreign memory and moves between arrays.
struct SelfPointing {
  SelfPointing* self;
  int value;
  explicit SelfPointing(int v = 0) : self(this), value(v) {}
  // A copy points to itself, not to its source. Moved as raw bytes, an element would keep its old
  // address in self and Intact would return false.
  SelfPointing(const SelfPointing& o) : self(this), value(o.value) {}
  SelfPointing& operator=(const SelfPointing& o) {
    value = o.value;
    return *this;
  }
  bool Intact() const { return self == this; }
};

TEST(DynamicArray, RelocatesSelfReferencingElementsByMove) {
  dynamic_array<std::string> strings(kTestLabelA);
  dynamic_array<std::u16string> wide(kTestLabelA);
  dynamic_array<SelfPointing> own(kTestLabelA);
  for (int i = 0; i < 100; ++i) {
    strings.push_back("s" + std::to_string(i));  // short texts live inside the object
    wide.push_back(u"w");
    own.push_back(SelfPointing(i));
  }
  // Forces one more move with all 100 elements in place.
  strings.reserve(300);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(strings[i], "s" + std::to_string(i));
    EXPECT_EQ(wide[i], u"w");
    EXPECT_TRUE(own[i].Intact()) << i;
    EXPECT_EQ(own[i].value, i);
  }
  SelfPointing foreign[2] = {SelfPointing(5), SelfPointing(6)};
  dynamic_array<SelfPointing> wrapped(kTestLabelA);
  wrapped.assign_external(foreign, foreign + 2);
  // The push leaves the foreign memory, so the elements 5 and 6 must now point into the new block.
  wrapped.push_back(SelfPointing(7));
  for (const SelfPointing& e : wrapped) EXPECT_TRUE(e.Intact());
  dynamic_array<std::string> moved(kTestLabelB);
  // The two arrays have different labels, so this also covers a move across labels.
  moved = static_cast<dynamic_array<std::string>&&>(strings);
  EXPECT_EQ(moved[99], "s99");
}

TEST(DynamicArray, RecordStringsKeepTheirOwnLabels) {
  struct Record {
    core::string name{kMemDefault};
    int line = 0;
  };
  Record r;
  r.name.assign(std::string(40, 'n').data(), 40);
  r.line = 3;
  dynamic_array<Record> a(kMemReportArray);
  a.push_back(r);
  // Only elements that are strings themselves take the array's label; a string inside a record
  // keeps its own.
  EXPECT_EQ(a[0].name.get_memory_label(), kMemDefault);
  EXPECT_EQ(a[0].name, r.name);
  EXPECT_EQ(a[0].line, 3);
}

// The argument refers to an element in the block that growth replaces, so its text must be taken
// before that block is given up.
TEST(DynamicArray, PushBackOfOwnElementWhileGrowing) {
  dynamic_array<core::string> a(kTestLabelA);
  a.push_back(core::string(std::string(40, 'z'), kTestLabelA));
  a.push_back(a[0]);  // capacity 1: the element moves while it is copied
  EXPECT_EQ(a[1], a[0]);
}

}  // namespace
