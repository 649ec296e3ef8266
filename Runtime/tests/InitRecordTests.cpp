/*
 * Tests the registry of init records and the lazily created globals built on it. Records hang in a
 * list at g_InitRecordHead; RunInitRecords calls their init functions in rising order, and
 * RunCleanupRecords goes the opposite way. The done flag links the two passes: init skips records
 * that have it and sets it on the others, while cleanup handles only records that have it and
 * clears it. The callbacks write to g_Calls, so that the order can be compared as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runtime/Misc/InitRecord.h"
#include "Runtime/tests/LabelCounter.h"

namespace {

std::vector<std::string> g_Calls;

void Init(void* user) { g_Calls.push_back(std::string("init ") + static_cast<const char*>(user)); }
void Cleanup(void* user) { g_Calls.push_back(std::string("cleanup ") + static_cast<const char*>(user)); }

// Each test runs on an empty registry and puts the process's own records back afterwards.
class InitRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saving the head is enough, since the process's own records stay linked to each other while
    // the test runs on its own list.
    m_Saved = g_InitRecordHead;
    g_InitRecordHead = nullptr;
    g_Calls.clear();
  }
  void TearDown() override { g_InitRecordHead = m_Saved; }
  static InitRecord Make(int32_t order, const char* name, InitRecord::Function init = &Init,
                         InitRecord::Function cleanup = &Cleanup) {
    // The callbacks only read the name, so casting away const does no harm.
    return InitRecord{order, const_cast<char*>(name), init, cleanup, 0, nullptr, nullptr};
  }
  InitRecord* m_Saved = nullptr;
};

TEST_F(InitRecordTest, OrderThenAddressAndReverseCleanup) {
  // -210 runs first although it is registered second. The two records of order 5 run in array
  // order, 5a before 5b, and cleanup is the exact reverse.
  InitRecord records[3] = {Make(5, "5a"), Make(-210, "-210"), Make(5, "5b")};
  for (InitRecord& r : records) r.Register();
  RunInitRecords();
  EXPECT_EQ(g_Calls, (std::vector<std::string>{"init -210", "init 5a", "init 5b"}));
  for (const InitRecord& r : records) EXPECT_EQ(r.done, 1);
  g_Calls.clear();
  RunCleanupRecords();
  EXPECT_EQ(g_Calls, (std::vector<std::string>{"cleanup 5b", "cleanup 5a", "cleanup -210"}));
  for (const InitRecord& r : records) EXPECT_EQ(r.done, 0);
  for (InitRecord& r : records) r.Unlink();
  EXPECT_EQ(g_InitRecordHead, nullptr);
}

TEST_F(InitRecordTest, DoneFlagsAndMissingFunctions) {
  InitRecord records[3] = {Make(1, "done already"), Make(2, "no cleanup", &Init, nullptr),
                           Make(3, "no init", nullptr, &Cleanup)};
  // A record that is already done gets no init but still gets its cleanup.
  records[0].done = 1;
  for (InitRecord& r : records) r.Register();
  RunInitRecords();
  EXPECT_EQ(g_Calls, (std::vector<std::string>{"init no cleanup"}));
  EXPECT_EQ(records[2].done, 1);  // marked even without an init
  g_Calls.clear();
  RunCleanupRecords();
  EXPECT_EQ(g_Calls, (std::vector<std::string>{"cleanup no init", "cleanup done already"}));
  // The flag is cleared even when there is no cleanup function to call.
  EXPECT_EQ(records[1].done, 0);
  for (InitRecord& r : records) r.Unlink();
}

// Global because the record must outlive the callback that registers it.
InitRecord g_Late;
void RegisterLate(void*) {
  g_Calls.push_back("init registering");
  // Its order of -5 is below the 0 of the record that is running, so it belongs in front of it in
  // the order.
  g_Late = InitRecord{-5, const_cast<char*>("late"), &Init, &Cleanup, 0, nullptr, nullptr};
  g_Late.Register();
}

TEST_F(InitRecordTest, RecordsAddedDuringThePassAreSkipped) {
  InitRecord r = Make(0, "registering", &RegisterLate, &Cleanup);
  r.Register();
  RunInitRecords();
  EXPECT_EQ(g_Calls, (std::vector<std::string>{"init registering"}));
  EXPECT_EQ(g_Late.done, 0);
  g_Calls.clear();
  RunCleanupRecords();  // the late record was never done: no cleanup
  EXPECT_EQ(g_Calls, (std::vector<std::string>{"cleanup registering"}));
  g_Late.Unlink();
  r.Unlink();
}

TEST_F(InitRecordTest, EmptyRegistryAndUnlinkInTheMiddle) {
  RunInitRecords();
  RunCleanupRecords();
  EXPECT_TRUE(g_Calls.empty());
  InitRecord records[3] = {Make(1, "a"), Make(2, "b"), Make(3, "c")};
  for (InitRecord& r : records) r.Register();
  // Taking out the middle record must leave both neighbours in the list.
  records[1].Unlink();
  RunInitRecords();
  EXPECT_EQ(g_Calls, (std::vector<std::string>{"init a", "init c"}));
  records[0].Unlink();
  records[2].Unlink();
  EXPECT_EQ(g_InitRecordHead, nullptr);
}

int g_Constructed = 0, g_Destroyed = 0;
// The alignment of 64 lets the test check that the slot's allocation respects it.
struct alignas(64) Holder {
  explicit Holder(MemoryLabel l) : label(l) { ++g_Constructed; }
  ~Holder() { ++g_Destroyed; }
  MemoryLabel label;
};

TEST_F(InitRecordTest, LazySlotCreatedOnceAndDestroyedAtExit) {
  g_Constructed = g_Destroyed = 0;
  LabelCounter c(kTestLabelA);
  {
    LazyGlobal<Holder> global(kTestLabelA);
    EXPECT_EQ(global.Peek(), nullptr);
    // Get creates the object and marks the record done, so the init pass below does not construct
    // a second one.
    Holder* early = global.Get();  // on demand, before the init pass
    EXPECT_EQ(early->label, kTestLabelA);
    EXPECT_EQ((uintptr_t)early % 64, 0u);
    EXPECT_EQ(global.Slot().Record().done, 1);
    RunInitRecords();
    EXPECT_EQ(g_Constructed, 1);
    EXPECT_EQ(global.Get(), early);
    // Destroys the object and empties the slot, so the end of the block has nothing left to free.
    RunCleanupRecords();
    EXPECT_EQ(g_Destroyed, 1);
    EXPECT_EQ(global.Peek(), nullptr);
  }
  EXPECT_EQ(g_InitRecordHead, nullptr);  // the slot unlinked its record
  EXPECT_EQ(c.Allocations(), 1u);
  EXPECT_EQ(c.Frees(), 1u);

  // The other way in: without any call to Get, the init pass creates the object.
  LazyGlobal<Holder> byInit(kTestLabelA);
  RunInitRecords();
  EXPECT_NE(byInit.Peek(), nullptr);
  EXPECT_EQ(g_Constructed, 2);
  RunCleanupRecords();
  EXPECT_EQ(g_Destroyed, 2);
}

}  // namespace
