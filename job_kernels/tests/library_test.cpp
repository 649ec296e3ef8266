// The built FlareJobs library, loaded as the player loads it: its exports, initialisation with the
// job host's resolver, and every dispatcher reaching its own job.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/JobHost.h"
#include "host/PluginHost.h"
#include "job_kernels/frame/Abi.h"
#include "job_kernels/tests/JobTableText.h"

#include <fstream>
#include <set>

namespace {

using host::JobHost;

std::string LibraryPath() { return host::DeliverablePath("FlareJobs"); }

// The jobs whose bodies are built in: the FLARE_BODY lines of the registration file.
std::set<std::string> BuiltJobNames() {
  std::ifstream in(std::string(TEMBRIX_SOURCE_DIR) + "/job_kernels/frame/JobBodies.inc");
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("FLARE_BODY(", 0) == 0) names.insert(line.substr(11, line.find(')') - 11));
  return names;
}

bool ProcessorTakesAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("sse4.2");
}

TEST(FlareJobsLibrary, ExportsExactlyTheTablesNames) {
  auto names = host::ExportedNames(LibraryPath());
  std::sort(names.begin(), names.end());
  const auto expected = ExpectedExports(ReadJobTable());
  EXPECT_EQ(expected.size(), 1551u);
  EXPECT_EQ(names, expected);
}

// Calls a dispatcher of any form with zero arguments.
template <typename Form>
struct ZeroCall;
template <typename R, typename... A>
struct ZeroCall<R(A...)> {
  static void Run(void* fn) { reinterpret_cast<R (*)(A...)>(fn)(A{}...); }
};

void CallWithZeros(const std::string& entry, void* fn) {
  namespace f = flare::form;
  if (entry == "Entry" || entry == "Single") return ZeroCall<f::Entry>::Run(fn);
  if (entry == "Int0") return ZeroCall<f::Int0>::Run(fn);
  if (entry == "Void4") return ZeroCall<f::Void4>::Run(fn);
  if (entry == "Int4") return ZeroCall<f::Int4>::Run(fn);
  if (entry == "Void5") return ZeroCall<f::Void5>::Run(fn);
  if (entry == "Void6") return ZeroCall<f::Void6>::Run(fn);
  if (entry == "Int6") return ZeroCall<f::Int6>::Run(fn);
  if (entry == "FloatFloat6") return ZeroCall<f::FloatFloat6>::Run(fn);
  if (entry == "Bool10") return ZeroCall<f::Bool10>::Run(fn);
  FAIL() << "unknown entry form " << entry;
}

TEST(FlareJobsLibrary, InitialisesAndEveryDispatcherReachesItsOwnJob) {
  JobHost& host = JobHost::Instance();
  host.Reset();
  ASSERT_TRUE(host.LoadLibrary(LibraryPath())) << host.LibraryError();
  host.InitializeLibrary();
  // Only the player's 23 names are asked for, each of them at least once.
  const auto asked = host.ResolvedNames();
  for (const std::string& name : asked)
    EXPECT_NE(std::find(JobHost::ExternalNames().begin(), JobHost::ExternalNames().end(), name),
              JobHost::ExternalNames().end()) << name;
  for (const std::string& name : JobHost::ExternalNames())
    EXPECT_NE(std::find(asked.begin(), asked.end(), name), asked.end()) << name;
  EXPECT_EQ(host.SharedMemoryCalls().size(), 35u);
  // A second initialisation maps the same table again and changes nothing else.
  host.InitializeLibrary();
  ASSERT_EQ(host.SharedMemoryCalls().size(), 70u);
  EXPECT_EQ(host.SharedMemoryCalls().front().result, host.SharedMemoryCalls().back().result);

  // A job without a body says who it is through flare_abort, whose exception unwinds back through
  // the library's frames. A built parallel-for job, called with no ranges, has nothing to do and
  // returns; other built jobs need real records and are left to their own tests.
  const std::string variant = ProcessorTakesAvx2() ? "avx2" : "x64_sse2";
  const std::set<std::string> built = BuiltJobNames();
  for (const JobRow& row : ReadJobTable()) {
    void* dispatcher = host.Symbol(row.hash.c_str());
    ASSERT_NE(dispatcher, nullptr) << row.hash;
    if (built.count(row.name)) {
      if (row.entry == "Entry") {
        EXPECT_NO_THROW(CallWithZeros(row.entry, dispatcher)) << row.name;
      }
      continue;
    }
    try {
      CallWithZeros(row.entry, dispatcher);
      ADD_FAILURE() << row.name << " returned";
    } catch (const host::JobAbort& a) {
      EXPECT_EQ(a.type, "System.NotImplementedException");
      EXPECT_EQ(a.message, row.name + " (" + row.hash + ") is not built into FlareJobs (" + variant + ")");
    }
  }
}

TEST(FlareJobsLibrary, BinderAndStaticsExportsOfBothVariants) {
  JobHost& host = JobHost::Instance();
  host.Reset();
  ASSERT_TRUE(host.LoadLibrary(LibraryPath())) << host.LibraryError();
  const auto rows = ReadJobTable();
  for (const JobRow& row : rows) {
    std::vector<std::string> lists[2];
    int v = 0;
    for (const char* suffix : {"_x64_sse2", "_avx2"}) {
      auto binder = reinterpret_cast<void (*)(host::ResolverFn)>(
          host.Symbol(("flare.initialize.externals." + row.hash + suffix).c_str()));
      ASSERT_NE(binder, nullptr);
      host.ClearResolvedNames();
      binder(&JobHost::Resolve);
      lists[v++] = host.ResolvedNames();
    }
    EXPECT_EQ(lists[0], lists[1]) << row.name;
    EXPECT_EQ(lists[0].size(), row.binds.size()) << row.name;
  }
  // Statics initialisers after the binders: the allocator table is mapped under its key.
  for (const JobRow& row : rows) {
    if (row.statics != "Table") continue;
    auto statics = reinterpret_cast<void (*)(host::ResolverFn)>(
        host.Symbol(("flare.initialize.statics." + row.hash + "_x64_sse2").c_str()));
    const size_t before = host.SharedMemoryCalls().size();
    statics(&JobHost::Resolve);
    ASSERT_EQ(host.SharedMemoryCalls().size(), before + 1) << row.name;
    EXPECT_EQ(host.SharedMemoryCalls().back().result, static_cast<void*>(host.CustomAllocatorTable()));
  }
}

}  // namespace
