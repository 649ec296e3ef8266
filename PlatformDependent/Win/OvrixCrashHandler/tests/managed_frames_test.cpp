// Managed frames through a stand-in Mono runtime library: the JIT tables read out of the inspected
// process, the Mono status, the function-entry lookup and the frames' names and PDB identities.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CrashStackWalker.h"
#include "PeBuilder.h"
#include "WideText.h"

namespace {

struct Descriptor {
  uint64_t next, begin, end, entries, count, valid;
};
struct Details {
  uint64_t begin, end;
  char klass[256], method[256], image[256];
};

std::string Beside(const std::string& name) {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? (size_t)n : 0);
  return self.substr(0, self.rfind('/') + 1) + name;
}

uint64_t At(const void* p) { return (uint64_t)(uintptr_t)p; }

class ManagedFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_[0] = {0x10, 0x20, 0};
    entries_[1] = {0x40, 0x80, 0};
    // Three tables: one the runtime reports nothing for, and two with code.
    tables_[0] = {At(&tables_[1]), 0, 0, 0, 0, 0};
    tables_[1] = {At(&tables_[2]), 0x500000, 0x501000, At(entries_), 2, 1};
    tables_[2] = {0, 0x600000, 0x600100, 0, 0, 1};
  }
  int Attach(const char* library, uint64_t monoData = 0) {
    HMODULE module = LoadLibraryW(Utf8ToWide(Beside(library)).c_str());
    EXPECT_NE(module, nullptr) << library;
    frames_.reset(new MonoManagedFrames);
    return frames_->Attach(module, GetProcAddress(module, "mono_ovrix_oop_init"), GetCurrentProcess(), monoData,
                           At(&tables_[0]));
  }
  RUNTIME_FUNCTION entries_[2];
  Descriptor tables_[3];
  std::unique_ptr<MonoManagedFrames> frames_;
};

TEST_F(ManagedFramesTest, MonoStatusAndTheTablesRead) {
  ASSERT_EQ(Attach("ovrix_fake_mono.so"), 0);
  const OutOfProcessMonoTables& tables = frames_->Inspector()->tables;
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].begin, 0x500000u);
  ASSERT_EQ(tables[0].entries.size(), 2u);
  EXPECT_EQ(tables[0].entries[1].EndAddress, 0x80u);
  EXPECT_TRUE(tables[1].entries.empty());

  EXPECT_EQ(Attach("ovrix_fake_mono_notables.so"), 4);
  EXPECT_TRUE(frames_->Inspector()->tables.empty());

  // The second table's entries cannot be read: the first table stays.
  tables_[2].entries = 8;
  tables_[2].count = 3;
  EXPECT_EQ(Attach("ovrix_fake_mono.so"), 5);
  EXPECT_EQ(frames_->Inspector()->tables.size(), 1u);
  // A count whose byte size does not fit is cut to the cap before anything is read.
  tables_[2].count = 0x2000000000000000ull;
  EXPECT_EQ(Attach("ovrix_fake_mono.so"), 5);
  // A descriptor that cannot be read at all.
  tables_[0].next = 16;
  EXPECT_EQ(Attach("ovrix_fake_mono.so"), 5);
}

TEST_F(ManagedFramesTest, FunctionEntryLookup) {
  ASSERT_EQ(Attach("ovrix_fake_mono.so"), 0);
  const ULONG64 context = At(frames_->Inspector());
  const struct {
    uint64_t address;
    int entry;  // -1: none
  } cases[] = {{0x500010, 0}, {0x50001F, 0}, {0x500020, -1}, {0x500040, 1}, {0x500900, -1}, {0x600010, -1},
               {0x700000, -1}};
  for (const auto& c : cases) {
    auto* found = static_cast<RUNTIME_FUNCTION*>(LookupJitFunctionEntry(GetCurrentProcess(), c.address, context));
    const RUNTIME_FUNCTION* expected = c.entry < 0 ? nullptr : &frames_->Inspector()->tables[0].entries[c.entry];
    EXPECT_EQ(found, expected) << std::hex << c.address;
  }
}

TEST_F(ManagedFramesTest, FramesNamedByTheRuntimeOrByTheTables) {
  const std::string image = ::testing::TempDir() + "managed_" + std::to_string(getpid()) + ".dll";
  std::vector<uint8_t> pe = PeFile().Bytes();
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(pe.data()), (std::streamsize)pe.size());
  Details details = {};
  details.begin = 0x500000;
  details.end = 0x500030;
  strcpy(details.klass, "Game.Player");
  strcpy(details.method, "Update");
  strcpy(details.image, image.c_str());
  ASSERT_EQ(Attach("ovrix_fake_mono.so", At(&details)), 0);
  CrashStackWalker walker(GetCurrentProcess(), GetCurrentProcessId(), frames_->Inspector());
  auto frame = std::make_unique<CallstackFrame>();
  struct Case {
    uint64_t address;
    int resolved;
    const char* name;
  };
  const Case cases[] = {
      {0x500010, 1, "Game.Player.Update"},                  // by the runtime
      {0x500040, 1, "<unknown class>.<unknown method>"},    // by the tables only
      {0x500100, 0, ""},                                    // in a table, in no entry
  };
  for (const Case& c : cases) {
    memset(frame.get(), 0, sizeof *frame);
    EXPECT_EQ(walker.ResolveExtraFrame(c.address, *frame), c.resolved);
    EXPECT_STREQ(frame->name, c.name);
    EXPECT_EQ(frame->managed, (uint32_t)c.resolved);
    if (c.resolved) EXPECT_STREQ(frame->moduleName, "Mono JIT Code");
  }
  memset(frame.get(), 0, sizeof *frame);
  ASSERT_EQ(walker.ResolveExtraFrame(0x500010, *frame), 1);
  EXPECT_STREQ(frame->imagePath, image.c_str());
  EXPECT_STREQ(frame->pdbPath, "C:\\build\\Player.pdb");
  EXPECT_STREQ(frame->debugId, "123456789ABCDEF00123456789ABCDEF2a");

  // A method name that fills the runtime's whole buffer still ends with a NUL.
  memset(details.method, 'M', sizeof details.method);
  memset(frame.get(), 0, sizeof *frame);
  ASSERT_EQ(walker.ResolveExtraFrame(0x500010, *frame), 1);
  EXPECT_EQ(std::string(frame->name), "Game.Player." + std::string(1024, 'M'));
  remove(image.c_str());
}

// A runtime read failure thrown out of a walk leaves the debugging help lock free.
TEST_F(ManagedFramesTest, ReadFailureEndsTheWalkAndFreesTheLock) {
  ASSERT_EQ(Attach("ovrix_fake_mono.so", 8), 0);  // frame details at an address that cannot be read
  CrashStackWalker walker(GetCurrentProcess(), GetCurrentProcessId(), frames_->Inspector());
  EXPECT_THROW(walker.WalkThread(GetCurrentThread()), OutOfProcessMono::ReadException);
  bool locked = false;
  std::thread other([&] {
    locked = DbgHelpMutex().TryLock();
    if (locked) DbgHelpMutex().Unlock();
  });
  other.join();
  EXPECT_TRUE(locked);
}

}  // namespace
