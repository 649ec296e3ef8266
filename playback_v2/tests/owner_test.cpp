#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "PlaybackOwner.h"
#include "PlaybackTestSupport.h"

namespace {

using playback_test::WaitFor;
using Ticket = PlaybackOwner::Ticket;

// Runs that block until the test opens their gate.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens every gate on the way out, so that a failing test does not leave the workers blocked.
struct OpenAll {
  Gate* gates;
  size_t count;
  ~OpenAll() {
    for (size_t i = 0; i < count; ++i) gates[i].Open();
  }
};

// A submission also fails while a worker holds the pool mutex for a moment, so the tests submit the
// way the session table's callers do: again, until it is taken.
std::shared_ptr<Ticket> SubmitWhenFree(PlaybackOwner& owner, PlaybackOwner::RunFunction run) {
  std::shared_ptr<Ticket> t;
  WaitFor([&] { return (t = owner.SubmitTicket(run)) != nullptr; });
  return t;
}

TEST(PlaybackOwner, SaturatedPoolRefusesUntilARunReturns) {
  Gate gates[PlaybackOwner::kSlotCount];
  PlaybackOwner owner;
  OpenAll release{gates, PlaybackOwner::kSlotCount};
  std::atomic<int> started{0};
  std::vector<std::shared_ptr<Ticket>> tickets;
  for (auto& gate : gates) {
    auto t = SubmitWhenFree(owner, [&](Ticket&) {
      ++started;
      gate.Wait();
    });
    ASSERT_TRUE(t);
    tickets.push_back(t);
  }
  ASSERT_TRUE(WaitFor([&] { return started.load() == 8; }));  // one worker per run

  std::weak_ptr<int> consumed;
  {
    auto marker = std::make_shared<int>(0);
    consumed = marker;
    EXPECT_FALSE(owner.SubmitTicket([marker](Ticket&) {}));
  }
  EXPECT_TRUE(consumed.expired());  // a refused run function is still consumed

  gates[3].Open();
  ASSERT_TRUE(WaitFor([&] { return tickets[3]->finished.load() == 1; }));
  EXPECT_EQ(tickets[3]->failed.load(), 0);
  std::atomic<bool> ranLater{false};
  auto later = SubmitWhenFree(owner, [&](Ticket&) { ranLater = true; });
  ASSERT_TRUE(later);
  ASSERT_TRUE(WaitFor([&] { return later->finished.load() == 1; }));
  EXPECT_TRUE(ranLater);
}

TEST(PlaybackOwner, HeldPoolMutexMakesSubmissionEmpty) {
  PlaybackOwner owner;
  {
    std::lock_guard<std::mutex> held(owner.PoolMutex());
    EXPECT_FALSE(owner.SubmitTicket([](Ticket&) {}));
  }
  auto t = SubmitWhenFree(owner, [](Ticket&) {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitFor([&] { return t->finished.load() == 1; }));
}

TEST(PlaybackOwner, FailedRunsMarkTheTicketAndTheWorkerLivesOn) {
  PlaybackOwner owner;
  struct Case {
    const char* name;
    PlaybackOwner::RunFunction run;
    uint8_t failed;
  } cases[] = {
      {"throws a runtime error", [](Ticket&) { throw std::runtime_error("boom"); }, 1},
      {"throws something else", [](Ticket&) { throw 42; }, 1},
      {"no function", nullptr, 1},
      {"returns", [](Ticket&) {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Always slot 0 once the previous run has left it, so the same worker serves every case.
    auto t = SubmitWhenFree(owner, c.run);
    ASSERT_TRUE(t);
    ASSERT_TRUE(WaitFor([&] { return t->finished.load() == 1; }));
    EXPECT_EQ(t->failed.load(), c.failed);
  }
}

TEST(PlaybackOwner, ShutdownCancelsTicketsAndRefusesSubmissions) {
  Gate gate;
  OpenAll release{&gate, 1};
  auto owner = std::make_unique<PlaybackOwner>();
  std::atomic<int32_t> seenState{-1};
  std::atomic<bool> entered{false};
  auto running = SubmitWhenFree(*owner, [&](Ticket& t) {
    entered = true;
    gate.Wait();
    seenState = t.state.load();
  });
  ASSERT_TRUE(running);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  owner->ShutdownPlaybackOwner();
  EXPECT_EQ(running->state.load(), PlaybackOwner::kTicketCancelled);
  EXPECT_FALSE(owner->SubmitTicket([](Ticket&) {}));
  gate.Open();
  owner.reset();  // joins the workers
  EXPECT_EQ(running->finished.load(), 1);
  EXPECT_EQ(seenState.load(), PlaybackOwner::kTicketCancelled);  // the run can see it and stop early
}

// With the address space capped just above what the process uses, the first worker's stack fits and
// a later one does not: construction joins the worker it started and raises a system error instead of
// ending the process, and a pool made once the cap is lifted starts normally.
TEST(PlaybackOwner, WorkerThatCannotStartFailsConstructionCleanly) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &original), 0);
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0u);
  const rlim_t inUse = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_AS, &limit); }
  } restore{original};
  rlimit capped = original;
  capped.rlim_cur = inUse + (12u << 20);  // room for one 8 MB thread stack, not for eight
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  bool raised = false;
  try {
    PlaybackOwner owner;
  } catch (const std::system_error& e) {
    raised = e.code() == std::errc::resource_unavailable_try_again;
  }
  setrlimit(RLIMIT_AS, &original);
  EXPECT_TRUE(raised);

  PlaybackOwner owner;
  auto t = SubmitWhenFree(owner, [](Ticket&) {});
  ASSERT_TRUE(t);
  EXPECT_TRUE(WaitFor([&] { return t->finished.load() == 1; }));
}

}  // namespace
