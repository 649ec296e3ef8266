// The callback object of an asynchronous source reader: a one-slot mailbox that Media Foundation
// fills from its own threads and that one decoder thread waits on and empties.
#pragma once
#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SampleMailbox final : public IMFSourceReaderCallback {
 public:
  // One read result, taken out of the mailbox; the sample carries the mailbox's reference.
  struct Result {
    IMFSample* sample = nullptr;
    LONGLONG timestamp = 0;
    DWORD streamFlags = 0;
    HRESULT status = S_OK;
  };

  SampleMailbox() = default;
  SampleMailbox(const SampleMailbox&) = delete;
  SampleMailbox& operator=(const SampleMailbox&) = delete;

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // IMFSourceReaderCallback
  STDMETHODIMP OnReadSample(HRESULT hrStatus, DWORD dwStreamIndex, DWORD dwStreamFlags, LONGLONG llTimestamp,
                            IMFSample* pSample) override;
  STDMETHODIMP OnFlush(DWORD dwStreamIndex) override;
  STDMETHODIMP OnEvent(DWORD dwStreamIndex, IMFMediaEvent* pEvent) override;

  // The decoder side.
  // Takes the waiting result and empties the slot.
  Result Take();
  // Waits until `predicate` holds or the time-out passes; the predicate runs with the mailbox's
  // mutex held and may read Ready() and Flushed(). Returns the predicate's last value.
  template <typename Predicate>
  bool Wait(std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, predicate);
  }
  // Only inside a Wait predicate (the mutex is held there).
  bool Ready() const { return ready_ != 0; }
  bool Flushed() const { return flushed_ != 0; }
  // Before a flush of the reader: forget the previous flush.
  void ClearFlushed();
  // Wakes every waiter so that it re-checks its predicate (stop and seek requests).
  void Wake();

 private:
  ~SampleMailbox();

  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::condition_variable condition_;
  IMFSample* sample_ = nullptr;
  LONGLONG timestamp_ = 0;
  DWORD streamFlags_ = 0;
  HRESULT status_ = S_OK;
  BYTE ready_ = 0;
  BYTE flushed_ = 0;
};
