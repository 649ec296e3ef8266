// The playback worker pool: 8 threads with one slot each. A session's run ties up one worker for as
// long as the session plays; submission never blocks, so a busy or full pool just answers empty.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class PlaybackOwner {
 public:
  // Shared by the pool slot, the session and the run, so the run's end can be seen from outside.
  struct Ticket {
    std::atomic<int32_t> state{0};  // 0 pending, 3 cancelled at shutdown; the run reads it to stop early
    std::atomic<uint8_t> finished{0};
    std::atomic<uint8_t> failed{0};
  };
  using RunFunction = std::function<void(Ticket&)>;
  static constexpr size_t kSlotCount = 8;
  static constexpr int32_t kTicketCancelled = 3;

  // Starts the workers. A worker that cannot be started shuts the pool down, joins the others and
  // raises a system error (resource unavailable).
  PlaybackOwner();
  // Only pools made for a limited time (tests) are destroyed: shutdown, then join every worker.
  ~PlaybackOwner();
  PlaybackOwner(const PlaybackOwner&) = delete;
  PlaybackOwner& operator=(const PlaybackOwner&) = delete;

  // A ticket for the run, or empty when the pool mutex is held, the pool is stopping or every
  // slot is taken. The run function is consumed either way.
  std::shared_ptr<Ticket> SubmitTicket(RunFunction run);
  // Stops the pool: pending and running tickets go from state 0 to 3, and the workers return once
  // their slots are empty.
  void ShutdownPlaybackOwner();

  // The pool mutex, for tests that need it held.
  std::mutex& PoolMutex() { return mutex_; }

 private:
  struct Slot {
    std::shared_ptr<Ticket> ticket;
    RunFunction run;
  };
  static void RunWorker(PlaybackOwner* owner, size_t index);
  void JoinWorkers();

  Slot slots_[kSlotCount];
  std::thread workers_[kSlotCount];
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};
