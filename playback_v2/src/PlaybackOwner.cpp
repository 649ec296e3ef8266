#include "PlaybackOwner.h"

#include <system_error>

PlaybackOwner::PlaybackOwner() {
  size_t started = 0;
  try {
    for (; started < kSlotCount; ++started) workers_[started] = std::thread(&PlaybackOwner::RunWorker, this, started);
  } catch (...) {
    // Whatever stopped the thread (no resources for it, or no memory for its start), the workers
    // already running must be joined here: a constructor that throws runs no destructor, and a
    // joinable thread destroyed unjoined ends the process.
    ShutdownPlaybackOwner();
    JoinWorkers();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start playback worker");
  }
}

PlaybackOwner::~PlaybackOwner() {
  ShutdownPlaybackOwner();
  JoinWorkers();
}

void PlaybackOwner::JoinWorkers() {
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

std::shared_ptr<PlaybackOwner::Ticket> PlaybackOwner::SubmitTicket(RunFunction run) {
  RunFunction consumed = std::move(run);
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || stopping_) return {};
  for (auto& slot : slots_) {
    if (slot.ticket) continue;
    auto ticket = std::make_shared<Ticket>();
    slot.run = std::move(consumed);
    slot.ticket = ticket;
    wake_.notify_all();
    return ticket;
  }
  return {};
}

void PlaybackOwner::ShutdownPlaybackOwner() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (auto& slot : slots_) {
    if (!slot.ticket) continue;
    int32_t pending = 0;
    slot.ticket->state.compare_exchange_strong(pending, kTicketCancelled);
  }
  wake_.notify_all();
}

void PlaybackOwner::RunWorker(PlaybackOwner* owner, size_t index) {
  Slot& slot = owner->slots_[index];
  for (;;) {
    std::shared_ptr<Ticket> ticket;
    RunFunction run;
    {
      std::unique_lock<std::mutex> lock(owner->mutex_);
      owner->wake_.wait(lock, [&] { return owner->stopping_ || slot.ticket; });
      if (!slot.ticket) return;  // stopping with nothing left to run
      ticket = slot.ticket;
      run = std::move(slot.run);
      slot.run = nullptr;
    }
    if (ticket->state.load() == 0) {
      if (!run) {
        ticket->failed = 1;
      } else {
        try {
          run(*ticket);
        } catch (...) {
          ticket->failed = 1;  // the worker lives on; the ticket records the failure
        }
      }
    }
    run = nullptr;
    ticket->finished = 1;
    {
      std::lock_guard<std::mutex> lock(owner->mutex_);
      slot.ticket.reset();
    }
  }
}
