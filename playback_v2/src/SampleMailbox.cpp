/*
 * Holds at most one read result under one mutex: a completed read fills the slot and wakes the
 * waiters, and Take moves the sample out. A flush empties the slot and raises a flag that stays
 * set until ClearFlushed, so a wait for a new flush would end at once if the old flag were left.
 */
#include "SampleMailbox.h"

SampleMailbox::~SampleMailbox() {
  if (sample_) sample_->Release();
}

STDMETHODIMP SampleMailbox::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFSourceReaderCallback)) {
    *ppv = static_cast<IMFSourceReaderCallback*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) SampleMailbox::AddRef() { return ++refs_; }

STDMETHODIMP_(ULONG) SampleMailbox::Release() {
  ULONG count = --refs_;
  if (count == 0) delete this;
  return count;
}

STDMETHODIMP SampleMailbox::OnReadSample(HRESULT hrStatus, DWORD, DWORD dwStreamFlags, LONGLONG llTimestamp,
                                         IMFSample* pSample) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An untaken sample is released when another replaces it. If the same pointer arrives again, the
  // reference already held is enough.
  if (pSample != sample_) {
    if (pSample) pSample->AddRef();
    if (sample_) sample_->Release();
    sample_ = pSample;
  }
  timestamp_ = llTimestamp;
  streamFlags_ = dwStreamFlags;
  status_ = hrStatus;
  ready_ = 1;
  condition_.notify_all();
  return S_OK;
}

STDMETHODIMP SampleMailbox::OnFlush(DWORD) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sample_) {
    sample_->Release();
    sample_ = nullptr;
  }
  ready_ = 0;
  flushed_ = 1;
  condition_.notify_all();
  return S_OK;
}

STDMETHODIMP SampleMailbox::OnEvent(DWORD, IMFMediaEvent*) { return S_OK; }

SampleMailbox::Result SampleMailbox::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  Result result;
  // The reference moves to the caller, who must release it. The sample can be null, so status and
  // flags need checking too.
  result.sample = sample_;
  result.timestamp = timestamp_;
  result.streamFlags = streamFlags_;
  result.status = status_;
  sample_ = nullptr;
  ready_ = 0;
  return result;
}

void SampleMailbox::ClearFlushed() {
  std::lock_guard<std::mutex> lock(mutex_);
  flushed_ = 0;
}

void SampleMailbox::Wake() {
  // Taking the mutex keeps the notification from falling between a waiter's predicate check and
  // its sleep.
  std::lock_guard<std::mutex> lock(mutex_);
  condition_.notify_all();
}
