// The allocate and dispose jobs of the player's containers: which blocks each one frees, with which
// allocator argument and request fields, and the abort of a destroyed container.
#include <cstdlib>
#include <functional>
#include <map>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

class ContainerJobsTest : public RenderingTest {};

// A job's frees as text, blocks named by the test: "name@allocator".
struct Names {
  std::map<void*, std::string> names;
  void* Block(const std::string& name, int64_t size, int32_t allocator) {
    void* p = HostBlock(size, allocator);
    names[p] = name;
    return p;
  }
  std::vector<std::string> Frees() const {
    std::vector<std::string> out;
    for (const host::FreeRecord& f : JobHost::Instance().Frees()) {
      auto it = names.find(f.pointer);
      char text[64];
      std::snprintf(text, sizeof text, "%s@%x", it == names.end() ? "?" : it->second.c_str(),
                    static_cast<unsigned>(f.allocator));
      out.push_back(text);
    }
    return out;
  }
};

struct TwoWords {
  void* pointer;
  uint64_t allocator;
};
struct BitArray {
  void* words;
  int32_t length, unread;
  uint32_t allocator, unread2;
};
struct Text {
  void* bytes;
  int32_t length, capacity;
  uint32_t allocator, unread;
};
struct RingQueue {
  void* items;
  uint32_t allocator;
  uint8_t unread[20];
};
struct Queue {
  void* data;
  uint32_t allocator, unread;
};

// Builds a job's record with named host blocks; returns the job data.
using MakeRecord = std::function<void*(Names&, std::vector<std::vector<uint64_t>>& keep)>;

template <typename T>
T* Keep(std::vector<std::vector<uint64_t>>& keep, const T& value) {
  keep.emplace_back((sizeof(T) + 7) / 8);
  std::memcpy(keep.back().data(), &value, sizeof(T));
  return reinterpret_cast<T*>(keep.back().data());
}

TEST_F(ContainerJobsTest, DisposeJobsFreeTheirBlocksWithTheAllocatorFormOfEachJob) {
  struct Case {
    const char* what;
    JobId job;
    MakeRecord setup;
    std::vector<std::string> frees;
  };
  const Case cases[] = {
      {"bit array: words with the whole handle, then the record with the job's allocator", JobId::BitArrayDisposeJob,
       [](Names& n, auto& keep) -> void* {
         auto* r = static_cast<BitArray*>(n.Block("record", 24, 0x10006));
         *r = {n.Block("words", 8, 0x30005), 10, 0, 0x30005, 0};
         return Keep(keep, TwoWords{r, 0x10006});
       },
       {"words@30005", "record@10006"}},
      {"bit array of allocator 1: words kept, record freed", JobId::BitArrayDisposeJob,
       [](Names& n, auto& keep) -> void* {
         auto* r = static_cast<BitArray*>(n.Block("record", 24, 6));
         *r = {n.Block("words", 8, 1), 10, 0, 1, 0};
         return Keep(keep, TwoWords{r, 6});
       },
       {"record@6"}},
      {"list: items and record with the index alone", JobId::ListDisposeJob,
       [](Names& n, auto& keep) -> void* {
         auto* r = static_cast<ListRecord*>(n.Block("record", 24, 7));
         *r = {n.Block("items", 64, 7), 3, 16, 0x20007, 0};
         return Keep(keep, TwoWords{r, 0});
       },
       {"items@7", "record@7"}},
      {"text: bytes with the index alone, record with the whole handle", JobId::TextDisposeJob,
       [](Names& n, auto& keep) -> void* {
         auto* r = static_cast<Text*>(n.Block("record", 24, 7));
         *r = {n.Block("bytes", 32, 7), 5, 32, 0x20007, 0};
         return Keep(keep, TwoWords{r, 0});
       },
       {"bytes@7", "record@20007"}},
      {"ring queue: items and record with the whole handle", JobId::RingQueueDisposeJob,
       [](Names& n, auto& keep) -> void* {
         auto* r = static_cast<RingQueue*>(n.Block("record", 32, 7));
         *r = {n.Block("items", 64, 7), 0x20007, {}};
         return Keep(keep, TwoWords{r, 0});
       },
       {"items@20007", "record@20007"}},
      {"queue: its blocks in chain order, the data, the record", JobId::QueueDisposeJob,
       [](Names& n, auto& keep) -> void* {
         void** second = static_cast<void**>(n.Block("block2", 16, 5));
         *second = nullptr;
         void** first = static_cast<void**>(n.Block("block1", 16, 5));
         *first = second;
         void** data = static_cast<void**>(n.Block("data", 32, 5));
         *data = first;
         auto* r = static_cast<Queue*>(n.Block("record", 16, 5));
         *r = {data, 0x10005, 0};
         return Keep(keep, TwoWords{r, 0});
       },
       {"block1@10005", "block2@10005", "data@10005", "record@10005"}},
      {"queue without blocks: the data and the record", JobId::QueueDisposeJob,
       [](Names& n, auto& keep) -> void* {
         void** data = static_cast<void**>(n.Block("data", 32, 5));
         *data = nullptr;
         auto* r = static_cast<Queue*>(n.Block("record", 16, 5));
         *r = {data, 5, 0};
         return Keep(keep, TwoWords{r, 0});
       },
       {"data@5", "record@5"}},
      {"queue data: blocks and data with the job's allocator", JobId::QueueDataDisposeJob,
       [](Names& n, auto& keep) -> void* {
         void** block = static_cast<void**>(n.Block("block", 16, 4));
         *block = nullptr;
         void** data = static_cast<void**>(n.Block("data", 32, 4));
         *data = block;
         return Keep(keep, TwoWords{data, 0x30004});
       },
       {"block@30004", "data@30004"}},
      {"hash container of allocator 1 is still freed", JobId::HashMapDisposeJob,
       [](Names& n, auto& keep) -> void* {
         auto* r = static_cast<SetRecord*>(n.Block("record", 64, 1));
         std::memset(r, 0, sizeof *r);
         r->buffer = static_cast<uint8_t*>(n.Block("buffer", 128, 1));
         r->allocator = 1;
         return Keep(keep, TwoWords{r, 0});
       },
       {"buffer@1", "record@1"}},
      {"indirect buffer: buffer then header", JobId::IndirectBufferDisposeAltJob,
       [](Names& n, auto& keep) -> void* {
         void** header = static_cast<void**>(n.Block("header", 48, 3));
         *header = n.Block("buffer", 100, 3);
         return Keep(keep, TwoWords{header, 0x40003});
       },
       {"buffer@40003", "header@40003"}},
      {"null buffer: nothing", JobId::BufferDisposeJob,
       [](Names&, auto& keep) -> void* { return Keep(keep, TwoWords{nullptr, 3}); }, {}},
      {"buffer: whole handle", JobId::BufferDisposeJob,
       [](Names& n, auto& keep) -> void* { return Keep(keep, TwoWords{n.Block("buffer", 10, 3), 0x50003}); },
       {"buffer@50003"}},
      {"byte buffer: index alone", JobId::ByteBufferDisposeJob,
       [](Names& n, auto& keep) -> void* { return Keep(keep, TwoWords{n.Block("buffer", 10, 3), 0x50003}); },
       {"buffer@3"}},
      {"byte buffer of allocator 1: nothing", JobId::ByteBufferDisposeJob,
       [](Names& n, auto& keep) -> void* { return Keep(keep, TwoWords{n.Block("buffer", 10, 1), 0x50001}); }, {}},
  };
  for (const flare::VariantTable* v : Variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v->name) + ": " + c.what);
      Use(*v);
      Names names;
      std::vector<std::vector<uint64_t>> keep;
      void* data = c.setup(names, keep);
      const host::RunResult run = Single(c.job, data);
      ASSERT_TRUE(run.aborts.empty()) << run.aborts[0].what();
      EXPECT_EQ(names.Frees(), c.frees);
      ExpectCleanAllocators();
    }
  }
}

TEST_F(ContainerJobsTest, ListOfAllocatorOneFreesNothingAndClearsItsFields) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    uint64_t items[4];
    ListRecord list{items, 3, 4, 1, 0xABCD};
    ListRecord* job[1] = {&list};
    ASSERT_TRUE(Single(JobId::ListDisposeJob, job).aborts.empty());
    EXPECT_TRUE(JobHost::Instance().Frees().empty());
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.length, 0);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.allocator, 1u);  // only a freed list gets handle 0
  }
}

TEST_F(ContainerJobsTest, TableAllocatorsGetFreeRequestsWithEachJobsFields) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    JobHost::Instance().RegisterRecordingAllocator(70);
    void* items = std::aligned_alloc(64, 64);
    auto* list = static_cast<ListRecord*>(std::aligned_alloc(64, 64));
    *list = {items, 2, 16, 0x90046, 0};  // index 70, version 9
    ListRecord* job[1] = {list};
    ASSERT_TRUE(Single(JobId::ListDisposeJob, job).aborts.empty());
    const auto requests = JobHost::Instance().CustomRequests();
    ASSERT_EQ(requests.size(), 2u);
    struct Want {
      int32_t bytesPerItem, allocatedItems;
      uint8_t log2Alignment;
    } want[2] = {{4, 16, 2}, {24, 1, 3}};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(requests[i].items, 0);
      EXPECT_EQ(requests[i].index, 70);
      EXPECT_EQ(requests[i].version, 9);
      EXPECT_EQ(requests[i].bytesPerItem, want[i].bytesPerItem);
      EXPECT_EQ(requests[i].allocatedItems, want[i].allocatedItems);
      EXPECT_EQ(requests[i].log2Alignment, want[i].log2Alignment);
    }
    EXPECT_TRUE(JobHost::Instance().Frees().empty());
  }
}

TEST_F(ContainerJobsTest, DestroyedContainerAbortsWithItsTextAndFreesNothing) {
  const std::pair<JobId, const char*> cases[] = {
      {JobId::BitArrayDisposeJob, "UnsafeBitArray has yet to be created or has been destroyed!"},
      {JobId::TextDisposeJob, "UnsafeText has yet to be created or has been destroyed!"},
      {JobId::RingQueueDisposeJob, "UnsafeRingQueue has yet to be created or has been destroyed!"},
      {JobId::QueueDisposeJob, "UnsafeQueue has yet to be created or has been destroyed!"},
      {JobId::HashMapDisposeJob, "Hash based container has yet to be created or has been destroyed!"},
  };
  for (const flare::VariantTable* v : Variants()) {
    for (const auto& [job, message] : cases) {
      SCOPED_TRACE(std::string(v->name) + ": " + message);
      Use(*v);
      TwoWords data{nullptr, 5};
      const host::RunResult run = Single(job, &data);
      ASSERT_EQ(run.aborts.size(), 1u);
      EXPECT_EQ(run.aborts[0].type, "System.InvalidOperationException");
      EXPECT_EQ(run.aborts[0].message, message);
      EXPECT_TRUE(JobHost::Instance().Frees().empty());
      EXPECT_TRUE(JobHost::Instance().CustomRequests().empty());
    }
  }
}

// The block list's data record as the player lays it out.
struct BlockListData {
  uint16_t blockIndex, blockVersion;
  uint32_t unread;
  void** chains;
  int32_t chainCount, unread2;
  host::CustomAllocatorRequest ranges;
  int32_t rangeCount;
  uint8_t tail[4];
};
static_assert(offsetof(BlockListData, ranges) == 24 && offsetof(BlockListData, rangeCount) == 56);

TEST_F(ContainerJobsTest, BlockListDisposeFreesChainsRangesAndDescriptor) {
  for (JobId job : {JobId::BlockListDisposeJob, JobId::BlockListDisposeAltJob}) {
    for (const flare::VariantTable* v : Variants()) {
      SCOPED_TRACE(v->name);
      Use(*v);
      Names n;
      void** b2 = static_cast<void**>(n.Block("b2", 4096, 4));
      *b2 = nullptr;
      void** b1 = static_cast<void**>(n.Block("b1", 4096, 4));
      *b1 = b2;
      void** b3 = static_cast<void**>(n.Block("b3", 4096, 4));
      *b3 = nullptr;
      void* chains[3] = {b1, nullptr, b3};
      auto* data = static_cast<BlockListData*>(n.Block("data", 64, 3));
      std::memset(data, 0, sizeof *data);
      *data = {4, 2, 0, chains, 3, 0, {n.Block("ranges", 48, 5), 2, 5, 1, 24, 2, 6, {}}, 2, {}};
      host::CustomAllocatorRequest descriptor{data, 1, 3, 8, 64, 1, 6, {}};
      ASSERT_TRUE(Single(job, &descriptor).aborts.empty());
      EXPECT_EQ(n.Frees(), (std::vector<std::string>{"b1@20004", "b2@20004", "b3@20004", "ranges@5", "data@3"}));
      const host::CustomAllocatorRequest zero{};
      EXPECT_EQ(std::memcmp(&descriptor, &zero, sizeof zero), 0);
      ExpectCleanAllocators();
    }
  }
}

TEST_F(ContainerJobsTest, AllocateItemsMakesAZeroedRangeTableEvenForNone) {
  for (const flare::VariantTable* v : Variants()) {
    for (int32_t count : {0, 5}) {
      SCOPED_TRACE(std::string(v->name) + " count " + std::to_string(count));
      Use(*v);
      BlockListData data{};
      data.rangeCount = 99;
      struct {
        host::CustomAllocatorRequest descriptor;
        int32_t* count;
        uint64_t unread;
      } job{{&data, 0, 6, 3, 0, 0, 0, {}}, &count, 0};
      ASSERT_TRUE(Single(JobId::AllocateItemsJob, &job).aborts.empty());
      const auto allocations = JobHost::Instance().Allocations();
      ASSERT_EQ(allocations.size(), 1u);
      EXPECT_EQ(allocations[0].size, 24 * count);
      EXPECT_EQ(allocations[0].alignment, 64);
      EXPECT_EQ(allocations[0].allocator, 6);  // the index alone
      EXPECT_EQ(allocations[0].flag, 1);
      EXPECT_EQ(data.ranges.pointer, allocations[0].pointer);
      EXPECT_EQ(data.ranges.items, count);
      EXPECT_EQ(data.ranges.index, 6);
      EXPECT_EQ(data.ranges.version, 3);
      EXPECT_EQ(data.ranges.bytesPerItem, 24);
      EXPECT_EQ(data.ranges.allocatedItems, count);
      EXPECT_EQ(data.ranges.log2Alignment, 6);
      EXPECT_EQ(data.rangeCount, count);
      const std::vector<uint8_t> zeros(24 * count, 0);
      EXPECT_EQ(std::memcmp(data.ranges.pointer, zeros.data(), zeros.size()), 0);
    }
  }
}

TEST_F(ContainerJobsTest, AllocateItemsFromListTakesWhatATableAllocatorLeaves) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    JobHost::Instance().RegisterRecordingAllocator(64);
    BlockListData data{};
    ListRecord list{nullptr, 3, 0, 0, 0};
    struct {
      host::CustomAllocatorRequest descriptor;
      ListRecord* list;
      uint64_t unread;
    } job{{&data, 0, 64, 1, 0, 0, 0, {}}, &list, 0};
    ASSERT_TRUE(Single(JobId::AllocateItemsFromListAltJob, &job).aborts.empty());
    const auto requests = JobHost::Instance().CustomRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].items, 3);
    EXPECT_EQ(requests[0].bytesPerItem, 24);
    EXPECT_EQ(requests[0].allocatedItems, 0);
    EXPECT_EQ(requests[0].log2Alignment, 6);
    EXPECT_EQ(data.ranges.pointer, requests[0].pointer);
    EXPECT_EQ(data.ranges.items, 3);
    EXPECT_EQ(data.ranges.allocatedItems, 0);  // as the entry left it: nothing to zero
    EXPECT_EQ(data.rangeCount, 3);
    std::free(data.ranges.pointer);
  }
}

TEST_F(ContainerJobsTest, TrivialEntries) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    EXPECT_EQ(Body<int32_t (*)()>(JobId::ReturnOneJob)(), 1);
    EXPECT_EQ(Body<int32_t (*)()>(JobId::ReturnZeroJob)(), 0);
    EXPECT_TRUE(Single(JobId::EmptyJob, nullptr).aborts.empty());
  }
}

}  // namespace
}  // namespace rendertest
