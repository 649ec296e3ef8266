// The media engine (IMFMediaEngine) in frame-server mode over the area's source reader: Load opens
// the file on an engine thread, which also delivers every event to IMFMediaEngineNotify in order.
// The clock runs on the steady clock at the playback rate from the last SetCurrentTime; it stops at
// the duration (or wraps with loop). OnVideoStreamTick decodes forward to the frame whose time the
// clock has reached (seeking the reader when the clock went back), and TransferVideoFrame converts
// that frame with libswscale to BGRA at the destination rectangle's size into the texture through
// its device's immediate context, the rest of the texture filled with the border colour.
// Left out: rendering (window) mode, audio output (volume and mute are kept only), source
// elements, time ranges and IMFMediaError objects (E_NOTIMPL), protected content, preload (always
// automatic), the source rectangle other than the whole frame, and network sources.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include <d3d11.h>
#include <mfreadwrite.h>

#include "mf_internal.h"
#include "mfmediaengine.h"

namespace wincompat::mf {
namespace {

using Clock = std::chrono::steady_clock;

// One decoded picture: its presentation time and its NV12 planes, tightly packed.
struct Picture {
  // Negative means that no picture is held; OnVideoStreamTick and TransferVideoFrame test for this
  // instead of looking at the planes.
  LONGLONG time = -1;
  UINT32 width = 0, height = 0;
  std::vector<uint8_t> y, uv;
};

class MediaEngine final : public UnknownImpl<IMFMediaEngine> {
 public:
  MediaEngine(ComPtr<IMFMediaEngineNotify> notify, ComPtr<IMFDXGIDeviceManager> manager)
      : manager_(std::move(manager)), queue_(std::make_shared<EventQueue>()) {
    // The callback must be in the queue before the thread starts. The thread captures the queue
    // and not the engine, so it holds no pointer that could dangle once the engine is gone.
    queue_->notify = std::move(notify);
    events_ = std::thread([q = queue_] { EventLoop(q); });
  }
  ~MediaEngine() override {
    Stop();
    if (loader_.joinable()) loader_.join();
    if (events_.joinable()) {
      // A thread cannot join itself. When the last reference is released inside EventNotify, the
      // thread is detached; its own reference to the queue lets it see stop and return.
      if (events_.get_id() == std::this_thread::get_id()) events_.detach();
      else events_.join();
    }
  }

  STDMETHODIMP GetError(IMFMediaError** ppError) override {
    if (ppError) *ppError = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetErrorCode(MF_MEDIA_ENGINE_ERR) override { return E_NOTIMPL; }
  STDMETHODIMP SetSourceElements(IMFMediaEngineSrcElements*) override { return E_NOTIMPL; }
  STDMETHODIMP SetSource(BSTR pUrl) override {
    WINC_FAULT_HR("IMFMediaEngine::SetSource");
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (!pUrl) return E_INVALIDARG;
    url_ = std::u16string(reinterpret_cast<const char16_t*>(pUrl));
    return S_OK;
  }
  STDMETHODIMP GetCurrentSource(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP_(USHORT) GetNetworkState() override { return 0; }
  STDMETHODIMP_(MF_MEDIA_ENGINE_PRELOAD) GetPreload() override { return MF_MEDIA_ENGINE_PRELOAD_AUTOMATIC; }
  STDMETHODIMP SetPreload(MF_MEDIA_ENGINE_PRELOAD) override { return S_OK; }
  STDMETHODIMP GetBuffered(IMFMediaTimeRange**) override { return E_NOTIMPL; }
  STDMETHODIMP Load() override {
    WINC_FAULT_HR("IMFMediaEngine::Load");
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    // loader_ stays joinable from the first Load until Stop joins it, even after Open has finished
    // or failed, so an engine opens at most one source.
    if (loader_.joinable() || url_.empty()) return E_UNEXPECTED;
    std::u16string url = url_;
    // The thread uses the raw engine pointer without holding a reference; this works because Stop
    // and the destructor join it before the members go away.
    loader_ = std::thread([this, url] { Open(url); });
    return S_OK;
  }
  STDMETHODIMP CanPlayType(BSTR, MF_MEDIA_ENGINE_CANPLAY* answer) override {
    if (answer) *answer = MF_MEDIA_ENGINE_CANPLAY_MAYBE;
    return answer ? S_OK : E_POINTER;
  }
  STDMETHODIMP_(USHORT) GetReadyState() override {
    std::lock_guard<std::mutex> g(lock_);
    return reader_ ? 4 : 0;  // HAVE_ENOUGH_DATA once open, else HAVE_NOTHING
  }
  STDMETHODIMP_(BOOL) IsSeeking() override { return FALSE; }
  STDMETHODIMP_(double) GetCurrentTime() override {
    std::lock_guard<std::mutex> g(lock_);
    return Position();
  }
  // Moves only the clock. The next OnVideoStreamTick compares the new time with the picture it
  // holds and then seeks the reader or decodes forward.
  STDMETHODIMP SetCurrentTime(double seekTime) override {
    WINC_FAULT_HR("IMFMediaEngine::SetCurrentTime");
    {
      std::lock_guard<std::mutex> g(lock_);
      if (shutdown_) return MF_E_SHUTDOWN;
      if (!std::isfinite(seekTime)) return E_INVALIDARG;
      // Before the file is open the duration is NaN and only the lower bound applies. With a
      // duration of 10, a seek to 12 gives 10 and a seek to -3 gives 0.
      base_ = std::max(0.0, std::isnan(duration_) ? seekTime : std::min(seekTime, duration_));
      since_ = Clock::now();
    }
    Post(MF_MEDIA_ENGINE_EVENT_SEEKING);
    Post(MF_MEDIA_ENGINE_EVENT_SEEKED);
    return S_OK;
  }
  STDMETHODIMP_(double) GetStartTime() override { return 0; }
  STDMETHODIMP_(double) GetDuration() override {
    std::lock_guard<std::mutex> g(lock_);
    return duration_;
  }
  STDMETHODIMP_(BOOL) IsPaused() override {
    std::lock_guard<std::mutex> g(lock_);
    return paused_;
  }
  STDMETHODIMP_(double) GetDefaultPlaybackRate() override { return 1.0; }
  STDMETHODIMP SetDefaultPlaybackRate(double) override { return S_OK; }
  STDMETHODIMP_(double) GetPlaybackRate() override {
    std::lock_guard<std::mutex> g(lock_);
    return rate_;
  }
  STDMETHODIMP SetPlaybackRate(double rate) override {
    WINC_FAULT_HR("IMFMediaEngine::SetPlaybackRate");
    {
      std::lock_guard<std::mutex> g(lock_);
      if (shutdown_) return MF_E_SHUTDOWN;
      if (!std::isfinite(rate) || rate < 0) return MF_E_UNSUPPORTED_RATE_;
      // The time elapsed so far must be banked at the old rate. From base 10, 4 seconds at rate 1
      // give 14, and 3 more at rate 2 give 20; without this step all 7 seconds would count double
      // and give 24.
      Rebase();
      rate_ = rate;
    }
    Post(MF_MEDIA_ENGINE_EVENT_RATECHANGE);
    return S_OK;
  }
  STDMETHODIMP GetPlayed(IMFMediaTimeRange**) override { return E_NOTIMPL; }
  STDMETHODIMP GetSeekable(IMFMediaTimeRange**) override { return E_NOTIMPL; }
  STDMETHODIMP_(BOOL) IsEnded() override {
    std::lock_guard<std::mutex> g(lock_);
    // The >= test is met at the end because Position() stops exactly at duration_ when not
    // looping. An unknown duration never counts as ended.
    return !loop_ && std::isfinite(duration_) && Position() >= duration_;
  }
  STDMETHODIMP_(BOOL) GetAutoPlay() override { return FALSE; }
  STDMETHODIMP SetAutoPlay(BOOL) override { return S_OK; }
  STDMETHODIMP_(BOOL) GetLoop() override {
    std::lock_guard<std::mutex> g(lock_);
    return loop_;
  }
  STDMETHODIMP SetLoop(BOOL loop) override {
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    // Fixes the wrapped position before the mode changes. With duration 10 and 25 seconds run in a
    // loop the position is 5; without this, switching the loop off would jump to 10.
    Rebase();
    loop_ = loop != FALSE;
    return S_OK;
  }
  STDMETHODIMP Play() override { return SetPaused(false); }
  STDMETHODIMP Pause() override { return SetPaused(true); }
  STDMETHODIMP_(BOOL) GetMuted() override {
    std::lock_guard<std::mutex> g(lock_);
    return muted_;
  }
  STDMETHODIMP SetMuted(BOOL muted) override {
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    muted_ = muted != FALSE;
    return S_OK;
  }
  STDMETHODIMP_(double) GetVolume() override {
    std::lock_guard<std::mutex> g(lock_);
    return volume_;
  }
  STDMETHODIMP SetVolume(double volume) override {
    WINC_FAULT_HR("IMFMediaEngine::SetVolume");
    {
      std::lock_guard<std::mutex> g(lock_);
      if (shutdown_) return MF_E_SHUTDOWN;
      // NaN has to be refused separately, since std::clamp would pass it through; infinities are
      // simply clamped to 0 or 1.
      if (std::isnan(volume)) return E_INVALIDARG;
      volume_ = std::clamp(volume, 0.0, 1.0);
    }
    Post(MF_MEDIA_ENGINE_EVENT_VOLUMECHANGE);
    return S_OK;
  }
  STDMETHODIMP_(BOOL) HasVideo() override {
    std::lock_guard<std::mutex> g(lock_);
    return width_ > 0;
  }
  STDMETHODIMP_(BOOL) HasAudio() override { return FALSE; }
  STDMETHODIMP GetNativeVideoSize(DWORD* cx, DWORD* cy) override {
    WINC_FAULT_HR("IMFMediaEngine::GetNativeVideoSize");
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (width_ == 0) return E_FAIL;
    if (cx) *cx = width_;
    if (cy) *cy = height_;
    return S_OK;
  }
  STDMETHODIMP GetVideoAspectRatio(DWORD* cx, DWORD* cy) override { return GetNativeVideoSize(cx, cy); }
  STDMETHODIMP Shutdown() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (shutdown_) return MF_E_SHUTDOWN;
    }
    Stop();
    return S_OK;
  }
  STDMETHODIMP TransferVideoFrame(IUnknown* pDstSurf, const MFVideoNormalizedRect*, const RECT* pDst,
                                  const MFARGB* pBorderClr) override;
  STDMETHODIMP OnVideoStreamTick(LONGLONG* pPts) override;

 private:
  static constexpr HRESULT MF_E_UNSUPPORTED_RATE_ = (HRESULT)0xC00D3E97;

  // Seconds on the clock (lock_ held).
  double Position() const {
    double t = base_;
    if (!paused_) t += std::chrono::duration<double>(Clock::now() - since_).count() * rate_;
    // With duration 10, a raw time of 23.5 becomes 3.5 in a loop and 10 otherwise. The duration >
    // 0 test also keeps fmod from dividing by zero.
    if (std::isfinite(duration_) && duration_ > 0 && t > duration_) t = loop_ ? std::fmod(t, duration_) : duration_;
    return t;
  }
  // Makes the current position the new starting point (lock_ held). Call it before changing rate_,
  // loop_ or paused_, because Position() reads all three.
  void Rebase() {
    base_ = Position();
    since_ = Clock::now();
  }
  HRESULT SetPaused(bool paused) {
    WINC_FAULT_HR(paused ? "IMFMediaEngine::Pause" : "IMFMediaEngine::Play");
    {
      std::lock_guard<std::mutex> g(lock_);
      if (shutdown_) return MF_E_SHUTDOWN;
      // Repeating the current state is a success that posts no event.
      if (paused_ == paused) return S_OK;
      if (!paused && !loop_ && std::isfinite(duration_) && Position() >= duration_) base_ = 0;  // replay from the start
      // Must run while paused_ still has its old value: on a pause it adds the time played, and on
      // a play it leaves base_ alone and restarts since_, so the paused time is not counted.
      Rebase();
      paused_ = paused;
    }
    if (paused) {
      Post(MF_MEDIA_ENGINE_EVENT_PAUSE);
    } else {
      Post(MF_MEDIA_ENGINE_EVENT_PLAY);
      Post(MF_MEDIA_ENGINE_EVENT_PLAYING);
    }
    return S_OK;
  }

  // Runs on the loader thread. Everything is prepared in locals without lock_, so the getters stay
  // responsive during a slow open, and the members are published together at the end. After a
  // failure reader_ stays null and the ready state stays 0.
  void Open(const std::u16string& url) {
    ComPtr<IMFSourceReader> reader;
    ComPtr<IMFMediaType> native, wanted;
    UINT32 w = 0, h = 0;
    PROPVARIANT pv{};
    HRESULT hr = MFCreateSourceReaderFromURL(reinterpret_cast<LPCWSTR>(url.c_str()), nullptr, &reader);
    // All streams are switched off first so that only the first video stream is read; otherwise
    // the reader would also keep samples of streams nobody asks for.
    if (SUCCEEDED(hr)) hr = reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    if (SUCCEEDED(hr)) hr = reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);
    if (SUCCEEDED(hr)) hr = reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &native);
    if (SUCCEEDED(hr)) hr = MFGetAttributeSize(native.Get(), MF_MT_FRAME_SIZE, &w, &h);
    if (SUCCEEDED(hr)) hr = MFCreateMediaType(&wanted);
    if (SUCCEEDED(hr)) {
      wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      wanted->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
      hr = reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, wanted.Get());
    }
    // A missing duration is not an error: NaN stays in place, and the clock then neither stops nor
    // wraps.
    double duration = std::numeric_limits<double>::quiet_NaN();
    if (SUCCEEDED(hr) &&
        SUCCEEDED(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &pv)) &&
        pv.vt == VT_UI8) {
      // The attribute counts units of 100 ns, so 125,000,000 becomes 12.5 seconds.
      duration = (double)pv.uhVal.QuadPart / 1e7;
    }
    PropVariantClear(&pv);
    Post(MF_MEDIA_ENGINE_EVENT_LOADSTART);
    if (FAILED(hr)) {
      Post(MF_MEDIA_ENGINE_EVENT_ERROR, MF_MEDIA_ENGINE_ERR_SRC_NOT_SUPPORTED, (DWORD)hr);
      return;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      // Shutdown may have come during the open; the reader is then dropped with the local and no
      // further event is posted.
      if (shutdown_) return;
      reader_ = reader;
      width_ = w;
      height_ = h;
      duration_ = duration;
    }
    for (auto e : {MF_MEDIA_ENGINE_EVENT_DURATIONCHANGE, MF_MEDIA_ENGINE_EVENT_LOADEDMETADATA,
                   MF_MEDIA_ENGINE_EVENT_LOADEDDATA, MF_MEDIA_ENGINE_EVENT_CANPLAY,
                   MF_MEDIA_ENGINE_EVENT_CANPLAYTHROUGH}) {
      Post(e);
    }
  }

  // Reads the next picture into `out` (decode_ held); S_FALSE at the end of the stream.
  HRESULT ReadPicture(Picture* out) {
    for (;;) {
      DWORD flags = 0;
      LONGLONG ts = 0;
      ComPtr<IMFSample> sample;
      // reader_ and width_ are read here without lock_. Open sets them once, before a tick can see
      // the reader, and Stop needs decode_ before it resets the reader.
      HRESULT hr = reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &ts, &sample);
      if (FAILED(hr)) return hr;
      if (flags & MF_SOURCE_READERF_ENDOFSTREAM) return S_FALSE;
      // The reader may return success with no sample, for instance for a gap in the stream; that
      // is not the end, so ask again.
      if (!sample) continue;
      ComPtr<IMFMediaType> type;
      UINT32 storageW = 0, storageH = 0;
      // Asked again for each sample, because the decoder's storage size can differ from the native
      // size and may change during the stream.
      hr = reader_->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &type);
      if (SUCCEEDED(hr)) hr = MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &storageW, &storageH);
      ComPtr<IMFMediaBuffer> buffer;
      ComPtr<IMF2DBuffer> planes;
      if (SUCCEEDED(hr)) hr = sample->GetBufferByIndex(0, &buffer);
      if (SUCCEEDED(hr)) hr = buffer.As(&planes);
      BYTE* scan0 = nullptr;
      LONG pitch = 0;
      if (SUCCEEDED(hr)) hr = planes->Lock2D(&scan0, &pitch);
      if (FAILED(hr)) return hr;
      // `out` is first written here, after every step that can fail, so on an error or at the end
      // of the stream it keeps its negative time.
      out->time = ts;
      // Cuts off the decoder's padding, for example 1088 stored rows down to 1080 visible ones,
      // without reading past what is stored.
      out->width = std::min(width_, storageW);
      out->height = std::min(height_, storageH);
      out->y.resize((size_t)out->width * out->height);
      // Chroma has half the resolution, with U and V interleaved, so odd sizes round up: 1919 x
      // 1079 needs 1920 bytes per row and 540 rows.
      const UINT32 chromaW = (out->width + 1) & ~1u, chromaH = (out->height + 1) / 2;
      out->uv.resize((size_t)chromaW * chromaH);
      for (UINT32 r = 0; r < out->height; ++r) memcpy(&out->y[(size_t)r * out->width], scan0 + (size_t)r * pitch, out->width);
      // The chroma plane follows all the stored luma rows, not just the visible ones. With 1080
      // visible of 1088 stored rows it begins at pitch * 1088.
      const BYTE* uv = scan0 + (size_t)pitch * storageH;
      for (UINT32 r = 0; r < chromaH; ++r) memcpy(&out->uv[(size_t)r * chromaW], uv + (size_t)r * pitch, chromaW);
      planes->Unlock2D();
      return S_OK;
    }
  }

  // Shared by Shutdown and the destructor, so it must cope with running twice. It does not join
  // the event thread, since Shutdown may be called from a callback on that very thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      shutdown_ = true;
    }
    // Declared before the two guards below, so it is destroyed after them: the reference to the
    // callback is released with no engine lock held.
    ComPtr<IMFMediaEngineNotify> notify;
    {
      std::lock_guard<std::mutex> g(queue_->lock);
      queue_->stop = true;
      notify = std::move(queue_->notify);
    }
    queue_->wake.notify_all();
    // Joined without lock_ held, because Open takes lock_ to publish its results and would
    // otherwise deadlock with this wait.
    if (loader_.joinable() && loader_.get_id() != std::this_thread::get_id()) loader_.join();
    // Waits for a tick or transfer in progress before the reader goes. The order is decode_ before
    // lock_, as in OnVideoStreamTick and TransferVideoFrame; reversing it in one place could
    // deadlock.
    std::lock_guard<std::mutex> d(decode_);
    std::lock_guard<std::mutex> g(lock_);
    reader_.Reset();
  }

  struct Event {
    DWORD event;
    DWORD_PTR param1;
    DWORD param2;
  };
  // The engine thread's queue, shared with that thread: the last reference to the engine may go
  // inside a callback on the engine thread itself, which then ends without touching the engine.
  struct EventQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Event> events;
    bool stop = false;
    ComPtr<IMFMediaEngineNotify> notify;
  };

  // Callers release lock_ first, so lock_ and the queue's lock are not nested. Events posted after
  // Stop are dropped.
  void Post(DWORD event, DWORD_PTR param1 = 0, DWORD param2 = 0) {
    std::lock_guard<std::mutex> g(queue_->lock);
    if (queue_->stop) return;
    queue_->events.push_back({event, param1, param2});
    queue_->wake.notify_all();
  }
  // A single thread takes events from the front, so the callback sees them in the order posted and
  // one at a time.
  static void EventLoop(std::shared_ptr<EventQueue> q) {
    for (;;) {
      Event e;
      ComPtr<IMFMediaEngineNotify> notify;
      {
        std::unique_lock<std::mutex> g(q->lock);
        q->wake.wait(g, [&] { return q->stop || !q->events.empty(); });
        // Tested before the queue, so events still waiting at shutdown are discarded.
        if (q->stop) return;
        e = q->events.front();
        q->events.pop_front();
        // The copied reference keeps the callback alive during the call even if Stop clears the
        // queue's pointer. The call itself is made without the lock, so the callback may use
        // engine methods that post events.
        notify = q->notify;
      }
      if (notify) notify->EventNotify(e.event, e.param1, e.param2);
    }
  }

  std::mutex lock_;  // everything below up to the decoder
  ComPtr<IMFDXGIDeviceManager> manager_;
  std::u16string url_;
  bool shutdown_ = false;
  bool paused_ = true;
  bool loop_ = false;
  bool muted_ = false;
  double volume_ = 1.0;
  double rate_ = 1.0;
  // Position in seconds at the moment since_; the two are meaningful only as a pair and must
  // change together.
  double base_ = 0;
  Clock::time_point since_ = Clock::now();
  double duration_ = std::numeric_limits<double>::quiet_NaN();
  UINT32 width_ = 0, height_ = 0;
  ComPtr<IMFSourceReader> reader_;
  std::thread loader_;

  std::mutex decode_;  // the pictures and the reader's position
  // current_ is the picture shown; next_ is the one decoded ahead, needed to know when current_
  // has been superseded.
  Picture current_, next_;
  bool atEnd_ = false;
  // Time of the last picture announced by OnVideoStreamTick, so that each new one is announced
  // once.
  LONGLONG reported_ = -1;

  std::shared_ptr<EventQueue> queue_;
  std::thread events_;
};

STDMETHODIMP MediaEngine::OnVideoStreamTick(LONGLONG* pPts) {
  WINC_FAULT_HR("IMFMediaEngine::OnVideoStreamTick");
  if (!pPts) return E_POINTER;
  std::lock_guard<std::mutex> d(decode_);
  double position;
  {
    // lock_ is held just long enough to read the clock, so the getters do not wait for decoding;
    // decode_ stays held throughout and keeps the reader alive.
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (!reader_) return S_FALSE;
    position = Position();
  }
  const LONGLONG clock = (LONGLONG)std::llround(position * 1e7);
  // This is also how a loop restarts: once the clock wraps, it lies before the picture shown.
  if (current_.time < 0 || clock < current_.time) {
    // Back before the picture shown (or nothing decoded yet): start again from the key frame before.
    PROPVARIANT pv{};
    pv.vt = VT_I8;
    pv.hVal.QuadPart = clock;
    HRESULT hr = reader_->SetCurrentPosition(GUID_NULL, pv);
    if (FAILED(hr)) return hr;
    // Both pictures and the end mark belong to the old reader position; a leftover next_ or atEnd_
    // would mislead the loop below.
    current_ = Picture{};
    next_ = Picture{};
    atEnd_ = false;
    hr = ReadPicture(&current_);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) {
      atEnd_ = true;
      return S_FALSE;
    }
  }
  // Steps through pictures until the next one lies in the future, skipping those already overdue.
  // With pictures at 0, 400000 and 800000 and a clock of 500000, it moves to 400000 and stops
  // because 800000 is still ahead.
  for (;;) {
    if (next_.time < 0 && !atEnd_) {
      HRESULT hr = ReadPicture(&next_);
      if (FAILED(hr)) return hr;
      if (hr == S_FALSE) atEnd_ = true;
    }
    // At the end of the stream next_ stays empty, so the last picture remains current.
    if (next_.time < 0 || next_.time > clock) break;
    current_ = std::move(next_);
    next_ = Picture{};
  }
  // The same picture as last time gives S_FALSE and leaves *pPts untouched, telling the caller
  // that there is nothing new to transfer.
  if (current_.time == reported_) return S_FALSE;
  reported_ = current_.time;
  *pPts = current_.time;
  return S_OK;
}

// Composes the whole texture in memory and uploads it in one go. It uses the picture chosen by the
// last OnVideoStreamTick and does not advance the clock or decode.
STDMETHODIMP MediaEngine::TransferVideoFrame(IUnknown* pDstSurf, const MFVideoNormalizedRect*, const RECT* pDst,
                                             const MFARGB* pBorderClr) {
  WINC_FAULT_HR("IMFMediaEngine::TransferVideoFrame");
  if (!pDstSurf) return E_POINTER;
  ComPtr<ID3D11Texture2D> texture;
  if (FAILED(pDstSurf->QueryInterface(__uuidof(ID3D11Texture2D), (void**)&texture))) return E_NOINTERFACE;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) return E_INVALIDARG;
  RECT r = pDst ? *pDst : RECT{0, 0, (LONG)desc.Width, (LONG)desc.Height};
  // Clipping to the texture keeps the scaler, which writes straight into image, inside its bounds.
  r.left = std::max<LONG>(r.left, 0);
  r.top = std::max<LONG>(r.top, 0);
  r.right = std::min<LONG>(r.right, (LONG)desc.Width);
  r.bottom = std::min<LONG>(r.bottom, (LONG)desc.Height);
  std::lock_guard<std::mutex> d(decode_);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
  }
  if (current_.time < 0) return E_FAIL;  // no picture ticked yet
  const MFARGB border = pBorderClr ? *pBorderClr : MFARGB{0, 0, 0, 255};
  // Puts blue in the lowest byte, so that in little-endian memory the bytes run B, G, R, A. The
  // default opaque black becomes 0xFF000000.
  const uint32_t fill = (uint32_t)border.rgbBlue | (uint32_t)border.rgbGreen << 8 | (uint32_t)border.rgbRed << 16 |
                        (uint32_t)border.rgbAlpha << 24;
  std::vector<uint32_t> image((size_t)desc.Width * desc.Height, fill);
  const int outW = (int)(r.right - r.left), outH = (int)(r.bottom - r.top);
  // A rectangle that is empty or wholly outside the texture skips the scaler, and only the border
  // colour is uploaded.
  if (outW > 0 && outH > 0) {
    SwsContext* sws = sws_getContext((int)current_.width, (int)current_.height, AV_PIX_FMT_NV12, outW, outH,
                                     AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return E_OUTOFMEMORY;
    const uint8_t* src[4] = {current_.y.data(), current_.uv.data(), nullptr, nullptr};
    // These strides must match the packing done in ReadPicture, including the chroma row rounded
    // up to an even width.
    int srcLines[4] = {(int)current_.width, (int)((current_.width + 1) & ~1u), 0, 0};
    // Starts at the rectangle's top left pixel. The stride below is a full texture row, so each
    // output row lands under the one before and the border around it stays.
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(&image[(size_t)r.top * desc.Width + r.left]), nullptr, nullptr, nullptr};
    int dstLines[4] = {(int)(desc.Width * 4), 0, 0, 0};
    sws_scale(sws, src, srcLines, 0, (int)current_.height, dst, dstLines);
    sws_freeContext(sws);
  }
  ComPtr<ID3D11Device> device;
  texture->GetDevice(&device);
  if (!device) return E_FAIL;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  // A null box replaces all of subresource 0, which is why image covers the full texture and not
  // just the rectangle.
  context->UpdateSubresource(texture.Get(), 0, nullptr, image.data(), desc.Width * 4, 0);
  return S_OK;
}

class EngineFactory final : public UnknownImpl<IMFMediaEngineClassFactory> {
 public:
  STDMETHODIMP CreateInstance(DWORD, IMFAttributes* attr, IMFMediaEngine** ppPlayer) override {
    WINC_FAULT_HR("IMFMediaEngineClassFactory::CreateInstance");
    if (!ppPlayer) return E_POINTER;
    *ppPlayer = nullptr;
    if (!attr) return E_INVALIDARG;
    ComPtr<IMFMediaEngineNotify> notify;
    // The callback is required, since the engine reports the outcome of Load only through events.
    if (FAILED(attr->GetUnknown(MF_MEDIA_ENGINE_CALLBACK, __uuidof(IMFMediaEngineNotify), (void**)&notify))) {
      return E_INVALIDARG;
    }
    UINT32 format = 0;
    // Only frame-server mode: the output format must be given (window mode is not provided).
    if (FAILED(attr->GetUINT32(MF_MEDIA_ENGINE_VIDEO_OUTPUT_FORMAT, &format))) return E_INVALIDARG;
    ComPtr<IMFDXGIDeviceManager> manager;
    // The device manager is optional, so the result of this lookup is not checked.
    attr->GetUnknown(MF_MEDIA_ENGINE_DXGI_MANAGER, __uuidof(IMFDXGIDeviceManager), (void**)&manager);
    *ppPlayer = new MediaEngine(std::move(notify), std::move(manager));
    return S_OK;
  }
  STDMETHODIMP CreateTimeRange(IMFMediaTimeRange** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP CreateError(IMFMediaError** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
};

}  // namespace

void RegisterMediaEngine() {
  // The static initialiser runs once even when several threads call this together, so repeated
  // calls do not register the class again.
  static const bool once = [] {
    detail::RegisterComClass(CLSID_MFMediaEngineClassFactory, [](void* outer, const GUID& iid, void** ppv) -> int32_t {
      if (outer) return CLASS_E_NOAGGREGATION;
      auto* f = new EngineFactory();
      HRESULT hr = f->QueryInterface(iid, ppv);
      // Drops the reference held since creation. After a successful QueryInterface the caller's
      // reference remains; after a failed one this frees the factory.
      f->Release();
      return hr;
    });
    return true;
  }();
  (void)once;
}

}  // namespace wincompat::mf
