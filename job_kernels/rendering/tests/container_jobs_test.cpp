// The allocate and dispose jobs of the player's containers: which blocks each one frees, with which
// allocator argument and request fields, and the abort of a destroyed container.
#include <malloc.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "rendering_fixture.h"

namespace rendertest {
namespace {

class ContainerJobsTest : public RenderingTest {};

// Blocks named by the test, from the host's tracking allocator below index 64 and from the heap
// (which the recording table allocator frees) above it; a job's frees come back as text.
struct Names {
  // Keyed by address, so if a block's address is handed out again the newer name replaces the
  // older one.
  std::map<void*, std::string> names;
  void* Block(const std::string& name, int64_t size, uint32_t allocator) {
    // The low 16 bits of a handle are the allocator's index and the high 16 its version; only the
    // index picks the source. The heap size is rounded up to a multiple of 64, so a 10-byte block
    // takes 64 bytes and a 100-byte block 128.
    void* p = (allocator & 0xFFFF) >= 64 ? _aligned_malloc((size + 63) / 64 * 64, 64)
                                         : HostBlock(size, static_cast<int32_t>(allocator & 0xFFFF));
    names[p] = name;
    return p;
  }
  std::string Name(void* p) const {
    auto it = names.find(p);
    // A pointer the test never handed out shows up as "?", so a stray free fails as a readable
    // text difference.
    return it == names.end() ? "?" : it->second;
  }
  // Host frees as "name@allocator argument".
  std::vector<std::string> Frees() const {
    std::vector<std::string> out;
    // The records are taken in the order the host lists them, and the tests compare whole vectors,
    // so the order of the frees is part of what is checked. The allocator argument is printed in
    // hex: handle 0x20007 gives "words@20007", its index alone "words@7".
    for (const host::FreeRecord& f : JobHost::Instance().Frees()) {
      char text[64];
      std::snprintf(text, sizeof text, "%s@%x", Name(f.pointer).c_str(), static_cast<unsigned>(f.allocator));
      out.push_back(text);
    }
    return out;
  }
  // Free requests to a table allocator as "name bytesPerItem/allocatedItems/log2Alignment @index.version".
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const host::CustomAllocatorRequest& r : JobHost::Instance().CustomRequests()) {
      char text[96];
      // A request with a non-zero item count gets the suffix "(not a free)". No expected text
      // contains it, so an allocation or resize request fails the comparison even when its other
      // fields match.
      std::snprintf(text, sizeof text, "%s %d/%d/%d @%u.%u%s", Name(r.pointer).c_str(), r.bytesPerItem,
                    r.allocatedItems, r.log2Alignment, r.index, r.version, r.items == 0 ? "" : " (not a free)");
      out.push_back(text);
    }
    return out;
  }
};

// The data of the dispose jobs: the container's record (or bare block) and the handle that frees
// it. The setups that pass 0 as the handle expect the record to be freed through the allocator
// stored inside the record itself.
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
// 8 + 4 + 20 bytes: the tail pads the record to the 32 bytes that its free request must report.
struct RingQueue {
  void* items;
  uint32_t allocator;
  uint8_t unread[20];
};
struct Queue {
  void* data;
  uint32_t allocator, unread;
};

// Keeps a job's data alive for the run.
using Keep = std::vector<std::vector<uint64_t>>;
// Copies the value into its own vector of 64-bit words, which gives it 8-byte alignment; the size
// is rounded up, so 16 bytes take 2 words and 17 would take 3. When the outer vector grows, the
// inner vectors are moved and keep their buffers, so pointers returned earlier stay valid until
// `keep` is destroyed.
template <typename T>
T* Kept(Keep& keep, const T& value) {
  keep.emplace_back((sizeof(T) + 7) / 8);
  std::memcpy(keep.back().data(), &value, sizeof(T));
  return reinterpret_cast<T*>(keep.back().data());
}

// One block freed by a dispose job: which allocator (the container's, a, or the job data's, a with
// its version one higher), whether a host allocator gets the index alone, and the request fields a
// table allocator gets.
struct Freed {
  const char* block;
  bool jobAllocator;
  bool indexAlone;
  // Used only when the allocator is a table entry; a host free is checked by name and allocator
  // argument alone.
  int32_t bytesPerItem, allocatedItems, log2Alignment;
};

TEST_F(ContainerJobsTest, DisposeJobsFreeTheirBlocksThroughHostAndTableAllocators) {
  struct Case {
    const char* what;
    JobId job;
    std::function<void*(Names&, Keep&, uint32_t a, uint32_t j)> setup;  // j: the job data's allocator
    std::vector<Freed> frees;
  };
  const Case cases[] = {
      {"bit array: its words, then the record through the job's allocator", JobId::BitArrayDisposeJob,
       [](Names& n, Keep& keep, uint32_t a, uint32_t j) -> void* {
         // The record comes from j and the words from a, so the two frees must show different
         // versions. Mixing up the two handles in the job would change the expected text.
         auto* r = static_cast<BitArray*>(n.Block("record", 24, j));
         *r = {n.Block("words", 8, a), 10, 0, a, 0};
         return Kept(keep, TwoWords{r, j});
       },
       {{"words", false, false, 8, 1, 6}, {"record", true, false, 24, 1, 6}}},
      {"list: items with the index alone, record with the index alone", JobId::ListDisposeJob,
       [](Names& n, Keep& keep, uint32_t a, uint32_t) -> void* {
         // Length 3 and capacity 16 differ on purpose of the check: the free must report the
         // capacity, 16 items of 4 bytes, which is the whole 64-byte block.
         auto* r = static_cast<ListRecord*>(n.Block("record", 24, a));
         *r = {n.Block("items", 64, a), 3, 16, a, 0};
         return Kept(keep, TwoWords{r, 0});
       },
       {{"items", false, true, 4, 16, 2}, {"record", false, true, 24, 1, 3}}},
      {"text: bytes with the index alone, record with the whole handle", JobId::TextDisposeJob,
       [](Names& n, Keep& keep, uint32_t a, uint32_t) -> void* {
         // As with the list, the request counts the capacity of 32 bytes and not the length of 5.
         auto* r = static_cast<Text*>(n.Block("record", 24, a));
         *r = {n.Block("bytes", 32, a), 5, 32, a, 0};
         return Kept(keep, TwoWords{r, 0});
       },
       {{"bytes", false, true, 1, 32, 0}, {"record", false, false, 24, 1, 6}}},
      {"ring queue", JobId::RingQueueDisposeJob,
       [](Names& n, Keep& keep, uint32_t a, uint32_t) -> void* {
         auto* r = static_cast<RingQueue*>(n.Block("record", 32, a));
         *r = {n.Block("items", 64, a), a, {}};
         return Kept(keep, TwoWords{r, 0});
       },
       {{"items", false, false, 4, 1, 6}, {"record", false, false, 32, 1, 6}}},
      {"queue: its blocks in chain order, the data, the record", JobId::QueueDisposeJob,
       [](Names& n, Keep& keep, uint32_t a, uint32_t) -> void* {
         // The chain is built from its end. The first word of each block points to the next one,
         // null ends it, and the first word of the data points to block1. The expected order
         // follows the links: block1, block2, then the data that held the head, then the record.
         void** second = static_cast<void**>(n.Block("block2", 16, a));
         *second = nullptr;
         void** first = static_cast<void**>(n.Block("block1", 16, a));
         *first = second;
         void** data = static_cast<void**>(n.Block("data", 32, a));
         *data = first;
         auto* r = static_cast<Queue*>(n.Block("record", 16, a));
         *r = {data, a, 0};
         return Kept(keep, TwoWords{r, 0});
       },
       {{"block1", false, false, 16, 1, 6}, {"block2", false, false, 16, 1, 6}, {"data", false, false, 32, 1, 6},
        {"record", false, false, 16, 1, 6}}},
      {"queue without blocks: the data and the record", JobId::QueueDisposeJob,
       [](Names& n, Keep& keep, uint32_t a, uint32_t) -> void* {
         // A null head means there is no chain to walk, yet the data and the record still have to
         // be freed.
         void** data = static_cast<void**>(n.Block("data", 32, a));
         *data = nullptr;
         auto* r = static_cast<Queue*>(n.Block("record", 16, a));
         *r = {data, a, 0};
         return Kept(keep, TwoWords{r, 0});
       },
       {{"data", false, false, 32, 1, 6}, {"record", false, false, 16, 1, 6}}},
      {"queue data through the job's allocator", JobId::QueueDataDisposeJob,
       [](Names& n, Keep& keep, uint32_t, uint32_t j) -> void* {
         // This job gets the queue's data directly, with no record around it, so the handle in the
         // job data is the only one it has for both the block and the data.
         void** block = static_cast<void**>(n.Block("block", 16, j));
         *block = nullptr;
         void** data = static_cast<void**>(n.Block("data", 32, j));
         *data = block;
         return Kept(keep, TwoWords{data, j});
       },
       {{"block", true, false, 16, 1, 6}, {"data", true, false, 32, 1, 6}}},
      {"hash container", JobId::HashMapDisposeJob,
       [](Names& n, Keep& keep, uint32_t a, uint32_t) -> void* {
         // Everything but the buffer and the allocator is zero, so the expected frees rest on
         // those two fields. The request for the 128-byte buffer is expected as 1/1/6: its size
         // fields do not follow the size of the block.
         auto* r = static_cast<SetRecord*>(n.Block("record", 64, a));
         std::memset(r, 0, sizeof *r);
         r->buffer = static_cast<uint8_t*>(n.Block("buffer", 128, a));
         r->allocator = a;
         return Kept(keep, TwoWords{r, 0});
       },
       {{"buffer", false, false, 1, 1, 6}, {"record", false, false, 64, 1, 6}}},
      {"indirect buffer: buffer then header", JobId::IndirectBufferDisposeAltJob,
       [](Names& n, Keep& keep, uint32_t, uint32_t j) -> void* {
         // The first word of the header is the buffer's address, so the job has to read it before
         // the header goes; the expected order is buffer, then header.
         void** header = static_cast<void**>(n.Block("header", 48, j));
         *header = n.Block("buffer", 100, j);
         return Kept(keep, TwoWords{header, j});
       },
       {{"buffer", true, false, 1, 1, 6}, {"header", true, false, 48, 1, 6}}},
      {"null buffer: nothing", JobId::BufferDisposeJob,
       [](Names&, Keep& keep, uint32_t, uint32_t j) -> void* { return Kept(keep, TwoWords{nullptr, j}); }, {}},
      {"buffer", JobId::BufferDisposeJob,
       [](Names& n, Keep& keep, uint32_t, uint32_t j) -> void* { return Kept(keep, TwoWords{n.Block("buffer", 10, j), j}); },
       {{"buffer", true, false, 1, 1, 6}}},
      {"byte buffer", JobId::ByteBufferDisposeJob,
       [](Names& n, Keep& keep, uint32_t, uint32_t j) -> void* { return Kept(keep, TwoWords{n.Block("buffer", 10, j), j}); },
       {{"buffer", true, true, 1, 1, 0}}},
  };
  const uint32_t allocators[] = {0x20007, 0x20046};  // index 7 (the host's), index 70 (a table entry)
  for (const flare::VariantTable* v : Variants()) {
    for (uint32_t a : allocators) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << v->name << " allocator " << std::hex << a << ": " << c.what);
        Use(*v);
        JobHost::Instance().RegisterRecordingAllocator(70);
        // Same index, version one higher: 0x20007 becomes 0x30007. Both handles reach the same
        // allocator, and only the version tells which of them the job passed.
        const uint32_t j = a + 0x10000;
        Names names;
        Keep keep;
        void* data = c.setup(names, keep, a, j);
        const host::RunResult run = Single(c.job, data);
        ASSERT_TRUE(run.aborts.empty()) << run.aborts[0].what();
        std::vector<std::string> want;
        for (const Freed& f : c.frees) {
          const uint32_t handle = f.jobAllocator ? j : a;
          char text[96];
          if ((a & 0xFFFF) < 64) {
            // With a = 0x20007, a free through the container's handle reads "record@20007",
            // through the job's handle "record@30007", and with the index alone "items@7".
            std::snprintf(text, sizeof text, "%s@%x", f.block, f.indexAlone ? handle & 0xFFFF : handle);
          } else {
            // A table entry is expected to get the version in every case, also where a host
            // allocator gets the index alone: 0x20046 gives "@70.2" and the job's 0x30046 gives
            // "@70.3".
            std::snprintf(text, sizeof text, "%s %d/%d/%d @%u.%u", f.block, f.bytesPerItem, f.allocatedItems,
                          f.log2Alignment, handle & 0xFFFF, handle >> 16);
          }
          want.push_back(text);
        }
        EXPECT_EQ((a & 0xFFFF) < 64 ? names.Frees() : names.Requests(), want);
        // The other channel must stay empty, so a block freed twice, once by each route, does not
        // pass.
        EXPECT_TRUE(((a & 0xFFFF) < 64 ? names.Requests() : names.Frees()).empty());
        ExpectCleanAllocators();
      }
    }
  }
}

// Allocator index 1 marks memory that the container does not own. The byte buffer case passes
// 0x50001, so the version must not hide the index; the hash container is the exception and frees
// through handle 1 all the same.
TEST_F(ContainerJobsTest, AllocatorOneOwnsNothing) {
  struct Case {
    const char* what;
    JobId job;
    std::function<void*(Names&, Keep&)> setup;
    std::vector<std::string> frees;
  };
  const Case cases[] = {
      {"bit array: words kept, record freed", JobId::BitArrayDisposeJob,
       [](Names& n, Keep& keep) -> void* {
         // The words carry allocator 1 and must be left alone, while the record came from
         // allocator 6 and is freed through the job data's handle.
         auto* r = static_cast<BitArray*>(n.Block("record", 24, 6));
         *r = {n.Block("words", 8, 1), 10, 0, 1, 0};
         return Kept(keep, TwoWords{r, 6});
       },
       {"record@6"}},
      {"hash container: still freed", JobId::HashMapDisposeJob,
       [](Names& n, Keep& keep) -> void* {
         auto* r = static_cast<SetRecord*>(n.Block("record", 64, 1));
         std::memset(r, 0, sizeof *r);
         r->buffer = static_cast<uint8_t*>(n.Block("buffer", 128, 1));
         r->allocator = 1;
         return Kept(keep, TwoWords{r, 0});
       },
       {"buffer@1", "record@1"}},
      {"byte buffer: nothing", JobId::ByteBufferDisposeJob,
       [](Names& n, Keep& keep) -> void* { return Kept(keep, TwoWords{n.Block("buffer", 10, 1), 0x50001}); }, {}},
  };
  for (const flare::VariantTable* v : Variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v->name) + ": " + c.what);
      Use(*v);
      Names names;
      Keep keep;
      ASSERT_TRUE(Single(c.job, c.setup(names, keep)).aborts.empty());
      EXPECT_EQ(names.Frees(), c.frees);
    }
  }
  // A list of allocator 1 frees nothing at all and clears its fields.
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    // The items live on the stack, so a free of them would hand the host a pointer it never
    // allocated.
    uint64_t items[4];
    ListRecord list{items, 3, 4, 1, 0xABCD};
    ListRecord* job[1] = {&list};
    ASSERT_TRUE(Single(JobId::ListDisposeJob, job).aborts.empty());
    EXPECT_TRUE(JobHost::Instance().Frees().empty());
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.length, 0);
    EXPECT_EQ(list.capacity, 0);
    EXPECT_EQ(list.allocator, 1u);  // only a list whose items were freed gets handle 0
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
      // The null pointer stands for a destroyed container. Handle 5 is a plain host index, so a
      // job that went on past its check would show up in the recorded frees.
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
  // The range table's own allocation descriptor, 32 bytes from offset 24 to 56. It carries the
  // index, version and sizes with which the table is freed.
  host::CustomAllocatorRequest ranges;
  int32_t rangeCount;
  uint8_t tail[4];
};
// The job reads this record as raw memory, so a shifted field would make it take wrong pointers
// and counts; the check stops the build instead.
static_assert(offsetof(BlockListData, ranges) == 24 && offsetof(BlockListData, rangeCount) == 56);

TEST_F(ContainerJobsTest, BlockListDisposeFreesChainsRangesAndDescriptor) {
  // Allocator indices of the blocks, the range table and the list's data: the host's, or table
  // entries (which get the range and list descriptors themselves).
  struct Case {
    // Indices only. The versions are set below and differ: 2 for the blocks, 1 for the ranges, 8
    // for the data, so each expected text shows which descriptor the free used. On the host route
    // only the blocks carry their version: "b1@20004", but "ranges@5" and "data@3".
    uint16_t blocks, ranges, data;
    std::vector<std::string> frees, requests;
  } cases[] = {
      {4, 5, 3, {"b1@20004", "b2@20004", "b3@20004", "ranges@5", "data@3"}, {}},
      {70, 70, 70, {},
       {"b1 1/4096/6 @70.2", "b2 1/4096/6 @70.2", "b3 1/4096/6 @70.2", "ranges 24/2/6 @70.1", "data 64/1/6 @70.8"}},
  };
  for (JobId job : {JobId::BlockListDisposeJob, JobId::BlockListDisposeAltJob}) {
    for (const flare::VariantTable* v : Variants()) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << v->name << " allocators " << c.blocks);
        Use(*v);
        JobHost::Instance().RegisterRecordingAllocator(70);
        Names n;
        // Chain 0 is b1 to b2, chain 1 is empty and chain 2 is b3 alone, which gives the expected
        // order b1, b2, b3. The empty chain in the middle must be skipped without ending the walk.
        void** b2 = static_cast<void**>(n.Block("b2", 4096, c.blocks));
        *b2 = nullptr;
        void** b1 = static_cast<void**>(n.Block("b1", 4096, c.blocks));
        *b1 = b2;
        void** b3 = static_cast<void**>(n.Block("b3", 4096, c.blocks));
        *b3 = nullptr;
        // The array of chain heads is on the stack and appears in no expected free; only the
        // blocks it leads to are released.
        void* chains[3] = {b1, nullptr, b3};
        auto* data = static_cast<BlockListData*>(n.Block("data", 64, c.data));
        std::memset(data, 0, sizeof *data);
        *data = {c.blocks, 2, 0, chains, 3, 0, {n.Block("ranges", 48, c.ranges), 2, c.ranges, 1, 24, 2, 6, {}}, 2, {}};
        // The data was allocated as one item of 64 bytes. The stored descriptors hold item counts
        // of 1 and 2, but the requests must arrive with 0 items, or their texts gain "(not a
        // free)".
        host::CustomAllocatorRequest descriptor{data, 1, c.data, 8, 64, 1, 6, {}};
        ASSERT_TRUE(Single(job, &descriptor).aborts.empty());
        EXPECT_EQ(n.Frees(), c.frees);
        EXPECT_EQ(n.Requests(), c.requests);
        const host::CustomAllocatorRequest zero{};
        // All bytes of the caller's descriptor must be zero afterwards, not just the pointer, so
        // nothing of the freed list remains in it.
        EXPECT_EQ(std::memcmp(&descriptor, &zero, sizeof zero), 0);
        ExpectCleanAllocators();
      }
    }
  }
}

TEST_F(ContainerJobsTest, AllocateItemsMakesAZeroedRangeTableEvenForNone) {
  for (const flare::VariantTable* v : Variants()) {
    for (int32_t count : {0, 5}) {
      SCOPED_TRACE(std::string(v->name) + " count " + std::to_string(count));
      Use(*v);
      BlockListData data{};
      // A planted value: with a count of 0 the job still has to write the field for the check
      // below to hold.
      data.rangeCount = 99;
      struct {
        host::CustomAllocatorRequest descriptor;
        // The job gets the address of the count and not its value, so the count is read when the
        // job runs.
        int32_t* count;
        uint64_t unread;
      } job{{&data, 0, 6, 3, 0, 0, 0, {}}, &count, 0};
      ASSERT_TRUE(Single(JobId::AllocateItemsJob, &job).aborts.empty());
      const auto allocations = JobHost::Instance().Allocations();
      ASSERT_EQ(allocations.size(), 1u);
      // Each range takes 24 bytes: 5 ranges make 120, and a count of 0 still makes one allocation
      // of size 0.
      EXPECT_EQ(allocations[0].size, 24 * count);
      EXPECT_EQ(allocations[0].alignment, 64);
      EXPECT_EQ(allocations[0].allocator, 6);  // the index alone
      EXPECT_EQ(allocations[0].flag, 1);
      EXPECT_EQ(data.ranges.pointer, allocations[0].pointer);
      EXPECT_EQ(data.ranges.items, count);
      // Index and version are copied from the list's descriptor, so the table can later be freed
      // through the same allocator, although the host call above got the index alone.
      EXPECT_EQ(data.ranges.index, 6);
      EXPECT_EQ(data.ranges.version, 3);
      EXPECT_EQ(data.ranges.bytesPerItem, 24);
      EXPECT_EQ(data.ranges.allocatedItems, count);
      EXPECT_EQ(data.ranges.log2Alignment, 6);
      EXPECT_EQ(data.rangeCount, count);
      const std::vector<uint8_t> zeros(24 * count, 0);
      if (count) EXPECT_EQ(std::memcmp(data.ranges.pointer, zeros.data(), zeros.size()), 0);
    }
  }
}

TEST_F(ContainerJobsTest, AllocateItemsFromListTakesWhatATableAllocatorLeaves) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    // Index 64 is the lowest that goes to the allocator table, so this also checks the boundary.
    JobHost::Instance().RegisterRecordingAllocator(64);
    BlockListData data{};
    // Only the length is of use here: the items pointer is null, so the job must take its count of
    // 3 without touching the items.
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
    // No dispose job runs in this test, so the heap block behind the table has to be released
    // here.
    _aligned_free(data.ranges.pointer);
  }
}

TEST_F(ContainerJobsTest, TrivialEntries) {
  for (const flare::VariantTable* v : Variants()) {
    Use(*v);
    EXPECT_EQ(Body<int32_t (*)()>(JobId::ReturnOneJob)(), 1);
    EXPECT_EQ(Body<int32_t (*)()>(JobId::ReturnZeroJob)(), 0);
    // Runs with null job data, so the job must not read any.
    EXPECT_TRUE(Single(JobId::EmptyJob, nullptr).aborts.empty());
  }
}

}  // namespace
}  // namespace rendertest
