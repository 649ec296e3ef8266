// The player's side of the FlareJobs benchmarks: work ranges taken from one shared cursor and a
// pool of job workers started once, as a job system keeps them between jobs.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "job_kernels/frame/State.h"

namespace flarebench {

// A parallel-for job body as the library's body table holds it.
using JobFn = bool (*)(void*, void*, void*, flare::WorkStealingRanges*, int32_t);

// The player's side: workers take ranges of `chunk` indices from one shared cursor.
struct SharedRanges {
  uint8_t playerOwned[16];
  int32_t* pairs;
  std::atomic<int32_t> cursor;
  int32_t length, chunk;
};
inline bool NextRange(flare::WorkStealingRanges* ranges, int32_t, int32_t* begin, int32_t* end) {
  auto* r = reinterpret_cast<SharedRanges*>(ranges);
  const int32_t b = r->cursor.fetch_add(r->chunk, std::memory_order_relaxed);
  if (b >= r->length) return false;
  *begin = b;
  *end = std::min(b + r->chunk, r->length);
  return true;
}
// The player's job workers: started once, each run hands work(worker) to all of them (the calling
// thread is worker 0) and returns when every one has finished, as a job system does between jobs.
class WorkerPool {
 public:
  explicit WorkerPool(int workers) : workers_(workers) {
    for (int w = 1; w < workers; ++w) threads_.emplace_back([this, w] { Loop(w); });
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
      ++generation_;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Run(const std::function<void(int)>& work) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      work_ = &work;
      pending_ = workers_ - 1;
      ++generation_;
    }
    start_.notify_all();
    work(0);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return pending_ == 0; });
  }

 private:
  void Loop(int w) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      start_.wait(hold, [&] { return generation_ != seen; });
      seen = generation_;
      if (stop_) return;
      const std::function<void(int)>* work = work_;
      hold.unlock();
      (*work)(w);
      hold.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }
  const int workers_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* work_ = nullptr;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

}  // namespace flarebench
