// Counts the heap calls made under one memory label between construction and the query.
#pragma once
#include "Runtime/Allocator/MemoryManager.h"

class LabelCounter {
 public:
  explicit LabelCounter(MemoryLabel label) : m_Label(label), m_Start(GetMemoryLabelStats(label)) {}
  uint64_t Allocations() const { return GetMemoryLabelStats(m_Label).allocations - m_Start.allocations; }
  uint64_t Reallocations() const { return GetMemoryLabelStats(m_Label).reallocations - m_Start.reallocations; }
  // Calls that produced a (new or moved) block.
  uint64_t Blocks() const { return Allocations() + Reallocations(); }
  uint64_t Frees() const { return GetMemoryLabelStats(m_Label).frees - m_Start.frees; }

 private:
  MemoryLabel m_Label;
  MemoryLabelStats m_Start;
};

// Labels no product code uses, so that counts belong to the test alone.
const MemoryLabel kTestLabelA = 101;
const MemoryLabel kTestLabelB = 102;
