// The simulated Core Audio render endpoint: one default render device with a settable mix
// format, shared-mode streams that the device consumes in passes of one device period on the
// performance counter, period events, a device clock in that same time base, and a record of
// every frame each stream played (wincompat/audio_testing.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audioclient.h"
#include "ksmedia.h"
#include "mmdeviceapi.h"
#include "windows.h"
#include "wincompat/audio_testing.h"
#include "wincompat/com_object.h"
#include "wincompat/layer.h"
#include "wincompat/testing.h"

namespace wincompat::audio {
namespace {

// Plays audio into memory at the pace of the performance counter. An enumerator gives out a
// device, the device a client, and the client one Stream that its render and clock services share.
// Frames go from the staging area into the ring at ReleaseBuffer, and CatchUp takes them out
// again, one period at a time, into a Record that tests can read. CatchUp is driven by a
// background thread, by client calls that need current figures and by StepAudioDevice. A stream's
// mutex is taken before the engine's or the record's, and must not be requested while either of
// those is held.
constexpr int64_t kTicksPerSecond = 10000000;  // the performance counter's 10 MHz, 100 ns units
constexpr REFERENCE_TIME kDevicePeriod = 100000;   // 10 ms, the shared-mode engine's period
constexpr REFERENCE_TIME kMinimumPeriod = 30000;   // 3 ms
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kMaxRate = 384000;
constexpr DWORD kKnownStreamFlags = AUDCLNT_STREAMFLAGS_CROSSPROCESS | AUDCLNT_STREAMFLAGS_LOOPBACK |
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                                    AUDCLNT_STREAMFLAGS_RATEADJUST | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);  // E_NOTFOUND
const HRESULT kExclusiveNotAllowed = AUDCLNT_ERR(0x00e);         // AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED

int64_t NowTicks() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

// Shared between a stream and the engine's list, so the figures outlive the stream. It has its own
// lock so that a reader can copy them without touching the stream's mutex.
struct Record {
  std::mutex lock;
  testing::AudioStreamRecord r;
};

class Stream;

// Process-wide state of the device and the thread that makes the passes in real time.
struct Engine {
  // Guards the plain fields below. The two atomics are read and written without it, which lets
  // code that already holds a stream's mutex check them cheaply.
  std::mutex lock;
  std::condition_variable wake;
  testing::AudioMixFormat mix;
  bool missing = false;
  std::atomic<bool> capture{true};
  // A generation number: streams and devices note it when they are made and count as invalid once
  // it differs. After one invalidation it goes from 0 to 1, so an object born at 0 is dead while
  // one made afterwards is born at 1 and works.
  std::atomic<uint64_t> invalidations{0};
  // Weak references, so that being in this list does not keep a stream alive after its client and
  // services are gone.
  std::vector<std::weak_ptr<Stream>> running;
  std::vector<std::shared_ptr<Record>> records;
  bool threadOn = false;
};
Engine& E() {
  static Engine* e = new Engine;  // the pass thread may outlive static destruction
  return *e;
}

// Returns a copy, so the caller compares rate and channels from one consistent format even if a
// test sets another in the meantime.
testing::AudioMixFormat CurrentMix() {
  std::lock_guard<std::mutex> g(E().lock);
  return E().mix;
}

struct Format {
  WORD channels = 0;
  DWORD rate = 0;
  WORD bits = 0;
  bool isFloat = false;
  UINT32 block = 0;
};

// Reduces a wave format to the few values the stream needs. The output is written only on success,
// and the sample types accepted here must stay in step with the branches in Capture.
HRESULT ParseFormat(const WAVEFORMATEX* f, Format* out) {
  bool isFloat;
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The extensible form adds 22 bytes after the basic header: 2 for valid bits, 4 for the
    // channel mask and 16 for the sub-format id. A smaller size means SubFormat may lie beyond the
    // caller's memory, so this check has to come before the cast.
    if (f->cbSize < 22) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->SubFormat;
    if (sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
      isFloat = true;
    } else if (sub == KSDATAFORMAT_SUBTYPE_PCM) {
      isFloat = false;
    } else {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
  } else if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT || f->wFormatTag == WAVE_FORMAT_PCM) {
    isFloat = f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  } else {
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  const bool bitsOk = isFloat ? f->wBitsPerSample == 32 : (f->wBitsPerSample == 16 || f->wBitsPerSample == 32);
  if (!bitsOk || f->nChannels < 1 || f->nChannels > kMaxChannels || f->nSamplesPerSec < 1 ||
      f->nSamplesPerSec > kMaxRate) {
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  const UINT32 block = (UINT32)f->nChannels * f->wBitsPerSample / 8;
  // The redundant fields must agree with the basic ones. Stereo 32-bit float at 48000 Hz needs a
  // block of 2 * 32 / 8 = 8 bytes and 384000 bytes per second. The range checks above keep the
  // product well inside 32 bits.
  if (f->nBlockAlign != block || f->nAvgBytesPerSec != block * f->nSamplesPerSec) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  *out = Format{f->nChannels, f->nSamplesPerSec, f->wBitsPerSample, isFloat, block};
  return S_OK;
}

void EnsurePassThread();

// One shared-mode stream: a ring of bufferFrames frames that the client fills through
// GetBuffer/ReleaseBuffer and the device drains, one period per pass, while running.
class Stream {
 public:
  // Guards the fields below, apart from born, which is constant; that is why Invalid may be called
  // without it.
  std::mutex m;
  const uint64_t born = E().invalidations.load();
  bool initialized = false, eventDriven = false, running = false, bufferOut = false;
  Format fmt;
  UINT32 bufferFrames = 0;
  // Both hold bufferFrames whole frames. The client writes to staging, which is one straight run
  // of memory, so it need not know where the ring wraps.
  std::vector<BYTE> ring, staging;
  // readPos stays below bufferFrames and padding never exceeds it. The write position is not
  // stored but derived as (readPos + padding) % bufferFrames.
  UINT32 readPos = 0, padding = 0, requested = 0;
  // Borrowed from the client: it is neither duplicated nor closed here, so it must stay open while
  // the stream can still signal it.
  HANDLE event = nullptr;
  // Counts frames really taken from the ring. A starved pass advances it by less than a full
  // period, or not at all.
  UINT64 positionFrames = 0;
  // Pass k of a run belongs to the time runBase + k * kDevicePeriod, however late it is actually
  // made.
  int64_t runBase = 0, lastPass = 0;
  uint64_t passesDone = 0;
  std::shared_ptr<Record> record;

  bool Invalid() const { return E().invalidations.load() != born; }

  // Makes every pass due by `now` (caller holds m).
  void CatchUp(int64_t now) {
    if (!running) return;
    // An invalidation is noticed here at the next call. The stream stops without making the passes
    // that were due and without signalling its event.
    if (Invalid()) {
      running = false;
      std::lock_guard<std::mutex> g(record->lock);
      record->r.running = false;
      return;
    }
    // Whole periods since the start: 25 ms gives 250000 / 100000 = 2 passes due, and if one is
    // already done the loop makes just the second. A time before runBase would turn into a huge
    // unsigned number, hence the guard.
    const uint64_t due = now > runBase ? (uint64_t)((now - runBase) / kDevicePeriod) : 0;
    if (due <= passesDone) return;
    const bool keep = E().capture.load();
    std::lock_guard<std::mutex> g(record->lock);
    for (uint64_t k = passesDone + 1; k <= due; ++k) {
      // Taking the difference of two running totals keeps rounding from piling up. At 22050 Hz a
      // period is 220.5 frames; the totals are 220 and 441, so the passes take 220 and 221.
      const UINT32 frames = (UINT32)(FramesAt(k) - FramesAt(k - 1));
      // With 480 frames wanted and 300 queued, 300 are played and 180 are counted as starved.
      const UINT32 take = std::min(frames, padding);
      // Has to run before readPos moves, because it reads the frames starting there.
      if (keep) Capture(take);
      readPos = (readPos + take) % bufferFrames;
      padding -= take;
      positionFrames += take;
      record->r.starvedFrames += frames - take;
      ++record->r.passes;
    }
    passesDone = due;
    // The time of the last due pass, not of this call, so that a clock reading pairs the position
    // with the moment it became true.
    lastPass = runBase + (int64_t)due * kDevicePeriod;
    record->r.padding = padding;
    // Signalled once per call even when several passes were made up, so a client must ask for the
    // padding to learn how much room there is instead of assuming one period.
    if (eventDriven && event) SetEvent(event);
  }

 private:
  // Multiplies before dividing so that the fraction of a frame is lost only once, in the total.
  uint64_t FramesAt(uint64_t pass) const { return pass * (uint64_t)kDevicePeriod * fmt.rate / kTicksPerSecond; }

  // Appends interleaved samples as floats, frames times channels of them. The caller holds both
  // the stream's mutex and the record's lock.
  void Capture(UINT32 frames) {
    std::vector<float>& out = record->r.played;
    for (UINT32 i = 0; i < frames; ++i) {
      const BYTE* p = &ring[(size_t)((readPos + i) % bufferFrames) * fmt.block];
      for (UINT32 c = 0; c < fmt.channels; ++c) {
        float v;
        if (fmt.isFloat) {
          memcpy(&v, p + c * 4, 4);
        } else if (fmt.bits == 16) {
          int16_t s;
          memcpy(&s, p + c * 2, 2);
          // Full scale maps to -1 up to just under 1: -32768 gives -1.0 and 16384 gives 0.5.
          v = (float)s / 32768.0f;
        } else {
          int32_t s;
          memcpy(&s, p + c * 4, 4);
          v = (float)((double)s / 2147483648.0);
        }
        out.push_back(v);
      }
    }
  }
};

// Each round copies strong references under the engine's lock, lets it go, and only then locks the
// streams one by one. Holding it across CatchUp would reverse the lock order that Initialize uses
// and could deadlock.
void PassThread() {
  for (;;) {
    std::vector<std::shared_ptr<Stream>> live;
    {
      std::lock_guard<std::mutex> g(E().lock);
      auto& r = E().running;
      r.erase(std::remove_if(r.begin(), r.end(), [](const std::weak_ptr<Stream>& w) { return w.expired(); }), r.end());
      if (r.empty()) {
        // Cleared under the same lock that found the list empty. A stream added afterwards
        // therefore finds the flag off in EnsurePassThread and gets a new thread.
        E().threadOn = false;
        return;
      }
      for (auto& w : r)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) {
      std::lock_guard<std::mutex> g(s->m);
      s->CatchUp(NowTicks());
    }
    // Drops the strong references before sleeping, so the thread does not prolong the life of a
    // stream whose client has gone.
    live.clear();
    std::unique_lock<std::mutex> g(E().lock);
    // Polls at a fifth of the 10 ms period. Waking early or late does no harm, since CatchUp works
    // out the passes due from the counter and not from the number of wake-ups.
    E().wake.wait_for(g, std::chrono::milliseconds(2));
  }
}

void EnsurePassThread() {
  std::lock_guard<std::mutex> g(E().lock);
  if (E().threadOn) return;
  E().threadOn = true;
  std::thread(PassThread).detach();
}

// Removes every entry for this stream, and expired ones along the way. The engine's lock is not
// recursive, so the caller must not hold it.
void ForgetRunning(Stream* s) {
  std::lock_guard<std::mutex> g(E().lock);
  auto& r = E().running;
  r.erase(std::remove_if(r.begin(), r.end(),
                         [s](const std::weak_ptr<Stream>& w) {
                           auto p = w.lock();
                           return !p || p.get() == s;
                         }),
          r.end());
}

// Returns from the enclosing method, so it fits only in functions that return an HRESULT.
#define WINC_AUDIO_VALID(stream) \
  if ((stream)->Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED

// Left out: other streams' mixing, device latency, volume, sessions, the loopback and exclusive
// modes; the device rate conversion that AUTOCONVERTPCM asks for is not done, so the record keeps
// each stream at its own rate.
class RenderClient final : public ComObject<IAudioRenderClient> {
 public:
  explicit RenderClient(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  // The frames come from a staging area and are copied into the ring at release.
  STDMETHODIMP GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) override {
    WINC_FAULT_HR("IAudioRenderClient::GetBuffer");
    if (!ppData) return E_POINTER;
    *ppData = nullptr;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (s_->bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    // Brings the ring up to date first, so that frames already due for playing count as free room.
    // With a buffer of 960 frames and 480 still queued, up to 480 may then be requested.
    s_->CatchUp(NowTicks());
    if (NumFramesRequested > s_->bufferFrames - s_->padding) return AUDCLNT_E_BUFFER_TOO_LARGE;
    // An empty request succeeds with a null pointer and leaves no buffer out; the matching release
    // of 0 frames is accepted too.
    if (NumFramesRequested == 0) return S_OK;
    s_->bufferOut = true;
    s_->requested = NumFramesRequested;
    *ppData = s_->staging.data();
    return S_OK;
  }
  STDMETHODIMP ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) override {
    WINC_FAULT_HR("IAudioRenderClient::ReleaseBuffer");
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (!s_->bufferOut) return NumFramesWritten == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    // This and the next refusal leave the buffer out, so the client can repeat the release with
    // correct arguments.
    if (NumFramesWritten > s_->requested) return AUDCLNT_E_INVALID_SIZE;
    if (dwFlags & ~(DWORD)(AUDCLNT_BUFFERFLAGS_SILENT)) return E_INVALIDARG;
    Stream& s = *s_;
    const UINT32 block = s.fmt.block;
    // The client need not have written anything when it passes this flag. Zero bytes are silence
    // in each of the accepted sample types.
    if (dwFlags & AUDCLNT_BUFFERFLAGS_SILENT) memset(s.staging.data(), 0, (size_t)NumFramesWritten * block);
    // With 960 frames in the ring, readPos 720 and padding 480, writing starts at 1200 % 960 =
    // 240.
    UINT32 write = (s.readPos + s.padding) % s.bufferFrames;
    for (UINT32 done = 0; done < NumFramesWritten;) {
      // Splits the copy where the ring ends: 320 frames written from 800 in a ring of 960 go in as
      // 160 at the end and 160 at the start.
      const UINT32 run = std::min(NumFramesWritten - done, s.bufferFrames - write);
      memcpy(&s.ring[(size_t)write * block], &s.staging[(size_t)done * block], (size_t)run * block);
      done += run;
      write = (write + run) % s.bufferFrames;
    }
    // Cannot pass bufferFrames: the room was checked in GetBuffer, and since then passes can only
    // have lowered the padding.
    s.padding += NumFramesWritten;
    s.bufferOut = false;
    s.requested = 0;
    std::lock_guard<std::mutex> r(s.record->lock);
    s.record->r.padding = s.padding;
    return S_OK;
  }

 private:
  std::shared_ptr<Stream> s_;
};

// The position is in bytes of the stream's format, at its byte rate; the counter position is
// the performance counter (100 ns) at the pass that made the position true.
class Clock final : public ComObject<IAudioClock> {
 public:
  explicit Clock(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  // Dividing a position by this value gives seconds. For stereo float at 48000 Hz it is 384000, so
  // position 192000 means half a second.
  STDMETHODIMP GetFrequency(UINT64* pu64Frequency) override {
    WINC_FAULT_HR("IAudioClock::GetFrequency");
    if (!pu64Frequency) return E_POINTER;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    *pu64Frequency = (UINT64)s_->fmt.block * s_->fmt.rate;
    return S_OK;
  }
  // An injected success code (S_FALSE) is returned with the position filled in.
  STDMETHODIMP GetPosition(UINT64* pu64Position, UINT64* pu64QPCPosition) override {
    uint32_t injected = 0;
    const bool fails = detail::CallFails("IAudioClock::GetPosition", &injected);
    if (fails && FAILED((HRESULT)injected)) return (HRESULT)injected;
    if (!pu64Position) return E_POINTER;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    const int64_t now = NowTicks();
    s_->CatchUp(now);
    *pu64Position = s_->positionFrames * s_->fmt.block;
    // While stopped the position stands still and is as true now as at the last pass, so the
    // current time is reported.
    if (pu64QPCPosition) *pu64QPCPosition = (UINT64)(s_->running ? s_->lastPass : now);
    return fails ? (HRESULT)injected : S_OK;
  }
  STDMETHODIMP GetCharacteristics(DWORD* pdwCharacteristics) override {
    if (!pdwCharacteristics) return E_POINTER;
    *pdwCharacteristics = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<Stream> s_;
};

// The memory comes from the COM task allocator and passes to the caller, who frees it with
// CoTaskMemFree. Null means the allocation failed.
WAVEFORMATEX* NewMixFormat(const testing::AudioMixFormat& mix) {
  const bool ext = mix.formatTag == WAVE_FORMAT_EXTENSIBLE;
  // A plain format gets only the shorter block, so fields beyond Format may be touched only when
  // ext is set.
  auto* f = (WAVEFORMATEXTENSIBLE*)CoTaskMemAlloc(ext ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
  if (!f) return nullptr;
  memset(f, 0, ext ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
  WAVEFORMATEX& w = f->Format;
  w.wFormatTag = mix.formatTag;
  w.nChannels = mix.channels;
  w.nSamplesPerSec = mix.sampleRate;
  w.wBitsPerSample = mix.bitsPerSample;
  w.nBlockAlign = (WORD)(mix.channels * mix.bitsPerSample / 8);
  w.nAvgBytesPerSec = w.nBlockAlign * mix.sampleRate;
  if (ext) {
    w.cbSize = 22;
    f->Samples.wValidBitsPerSample = mix.bitsPerSample;
    // Indexed by channel count; the first entry just fills the place for zero channels.
    static const DWORD kMasks[] = {0, KSAUDIO_SPEAKER_MONO, KSAUDIO_SPEAKER_STEREO, KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER,
                                   KSAUDIO_SPEAKER_QUAD, KSAUDIO_SPEAKER_QUAD | SPEAKER_FRONT_CENTER,
                                   KSAUDIO_SPEAKER_5POINT1, KSAUDIO_SPEAKER_5POINT1 | SPEAKER_BACK_CENTER,
                                   KSAUDIO_SPEAKER_7POINT1_SURROUND};
    f->dwChannelMask = mix.channels <= 8 ? kMasks[mix.channels] : 0;
    f->SubFormat = mix.floatSubFormat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  }
  return &f->Format;
}

// Left out: IsFormatSupported's closest match beyond the mix format, stream latency beyond one
// period, and the exclusive and loopback modes.
class Client final : public ComObject<IAudioClient> {
 public:
  Client() : s_(std::make_shared<Stream>()) {}
  ~Client() override {
    {
      std::lock_guard<std::mutex> g(s_->m);
      // Render and clock objects may keep the stream alive after its client. Clearing the flag
      // makes CatchUp do nothing for them from here on.
      s_->running = false;
    }
    ForgetRunning(s_.get());
  }

  // Makes all its checks before changing the stream, so a refused call leaves it uninitialized and
  // may be repeated with other arguments.
  STDMETHODIMP Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                          REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat, LPCGUID) override {
    WINC_FAULT_HR("IAudioClient::Initialize");
    if (!pFormat) return E_POINTER;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) return kExclusiveNotAllowed;
    if (ShareMode != AUDCLNT_SHAREMODE_SHARED || (StreamFlags & ~kKnownStreamFlags) || hnsBufferDuration < 0 ||
        hnsPeriodicity != 0) {
      return E_INVALIDARG;
    }
    if (StreamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    Format f;
    HRESULT hr = ParseFormat(pFormat, &f);
    if (FAILED(hr)) return hr;
    const testing::AudioMixFormat mix = CurrentMix();
    // Without conversion the stream must run at the engine's rate and channel count.
    if (!(StreamFlags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && (f.rate != mix.sampleRate || f.channels != mix.channels)) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // At least the duration asked for, and never less than two device periods.
    const REFERENCE_TIME duration = std::max<REFERENCE_TIME>(hnsBufferDuration, 2 * kDevicePeriod);
    // Rounds up so that the buffer is not shorter than the duration. At 48000 Hz, 200000 ticks
    // give exactly 960 frames, while 200001 ticks give 961.
    s_->bufferFrames = (UINT32)((duration * (int64_t)f.rate + kTicksPerSecond - 1) / kTicksPerSecond);
    s_->fmt = f;
    s_->eventDriven = (StreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    s_->ring.assign((size_t)s_->bufferFrames * f.block, 0);
    s_->staging.assign((size_t)s_->bufferFrames * f.block, 0);
    s_->initialized = true;
    s_->record = std::make_shared<Record>();
    testing::AudioStreamRecord& r = s_->record->r;
    r.shareMode = (uint32_t)ShareMode;
    r.streamFlags = StreamFlags;
    r.bufferDuration = hnsBufferDuration;
    r.periodicity = hnsPeriodicity;
    r.formatTag = pFormat->wFormatTag;
    r.channels = f.channels;
    r.sampleRate = f.rate;
    r.bitsPerSample = f.bits;
    r.isFloat = f.isFloat;
    r.bufferFrames = s_->bufferFrames;
    // The record is filled in before it joins the list. Until then no other thread can reach it,
    // so its own lock is not needed above.
    std::lock_guard<std::mutex> e(E().lock);
    E().records.push_back(s_->record);
    return S_OK;
  }
  STDMETHODIMP GetBufferSize(UINT32* pNumBufferFrames) override {
    WINC_FAULT_HR("IAudioClient::GetBufferSize");
    if (!pNumBufferFrames) return E_POINTER;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    *pNumBufferFrames = s_->bufferFrames;
    return S_OK;
  }
  STDMETHODIMP GetStreamLatency(REFERENCE_TIME* phnsLatency) override {
    if (!phnsLatency) return E_POINTER;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    *phnsLatency = kDevicePeriod;
    return S_OK;
  }
  STDMETHODIMP GetCurrentPadding(UINT32* pNumPaddingFrames) override {
    WINC_FAULT_HR("IAudioClient::GetCurrentPadding");
    if (!pNumPaddingFrames) return E_POINTER;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    // Without this the answer would depend on when the background thread last ran.
    s_->CatchUp(NowTicks());
    *pNumPaddingFrames = s_->padding;
    return S_OK;
  }
  STDMETHODIMP IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                 WAVEFORMATEX** ppClosestMatch) override {
    if (ppClosestMatch) *ppClosestMatch = nullptr;
    if (!pFormat) return E_POINTER;
    if (s_->Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (ShareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    Format f;
    if (FAILED(ParseFormat(pFormat, &f))) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const testing::AudioMixFormat mix = CurrentMix();
    if (f.rate == mix.sampleRate && f.channels == mix.channels) return S_OK;
    // The caller owns the suggested format and frees it with CoTaskMemFree.
    if (ppClosestMatch) *ppClosestMatch = NewMixFormat(mix);
    return S_FALSE;
  }
  STDMETHODIMP GetMixFormat(WAVEFORMATEX** ppDeviceFormat) override {
    WINC_FAULT_HR("IAudioClient::GetMixFormat");
    if (!ppDeviceFormat) return E_POINTER;
    *ppDeviceFormat = nullptr;
    WINC_AUDIO_VALID(s_);
    const testing::AudioMixFormat mix = CurrentMix();
    *ppDeviceFormat = NewMixFormat(mix);
    return *ppDeviceFormat ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod, REFERENCE_TIME* phnsMinimumDevicePeriod) override {
    if (!phnsDefaultDevicePeriod && !phnsMinimumDevicePeriod) return E_POINTER;
    WINC_AUDIO_VALID(s_);
    if (phnsDefaultDevicePeriod) *phnsDefaultDevicePeriod = kDevicePeriod;
    if (phnsMinimumDevicePeriod) *phnsMinimumDevicePeriod = kMinimumPeriod;
    return S_OK;
  }
  STDMETHODIMP Start() override {
    WINC_FAULT_HR("IAudioClient::Start");
    {
      std::lock_guard<std::mutex> g(s_->m);
      WINC_AUDIO_VALID(s_);
      if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
      if (s_->running) return AUDCLNT_E_NOT_STOPPED;
      if (s_->eventDriven && !s_->event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
      s_->running = true;
      // Starts a fresh grid of passes at this moment. Padding and position are kept, so a stream
      // stopped and started again goes on where it left off unless Reset came between.
      s_->runBase = s_->lastPass = NowTicks();
      s_->passesDone = 0;
      std::lock_guard<std::mutex> r(s_->record->lock);
      s_->record->r.running = true;
    }
    {
      std::lock_guard<std::mutex> e(E().lock);
      E().running.push_back(s_);
    }
    // Comes after the stream is in the list, because a thread that finds the list empty ends at
    // once.
    EnsurePassThread();
    return S_OK;
  }
  STDMETHODIMP Stop() override {
    WINC_FAULT_HR("IAudioClient::Stop");
    {
      std::lock_guard<std::mutex> g(s_->m);
      WINC_AUDIO_VALID(s_);
      if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
      if (!s_->running) return S_FALSE;
      // Must precede clearing the flag, since CatchUp does nothing for a stopped stream. Stopping
      // after 25 ms plays two periods; the remaining 5 ms are dropped, as the next Start begins a
      // new grid.
      s_->CatchUp(NowTicks());
      s_->running = false;
      std::lock_guard<std::mutex> r(s_->record->lock);
      s_->record->r.running = false;
    }
    ForgetRunning(s_.get());
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    WINC_FAULT_HR("IAudioClient::Reset");
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->running) return AUDCLNT_E_NOT_STOPPED;
    if (s_->bufferOut) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    // The old bytes may stay in the ring: with no padding they are overwritten before they can be
    // read. The record's played samples are kept as well.
    s_->padding = 0;
    s_->readPos = 0;
    s_->positionFrames = 0;
    std::lock_guard<std::mutex> r(s_->record->lock);
    s_->record->r.padding = 0;
    return S_OK;
  }
  STDMETHODIMP SetEventHandle(HANDLE eventHandle) override {
    WINC_FAULT_HR("IAudioClient::SetEventHandle");
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    // A handle is accepted only on a stream initialized with the event flag, and Start refuses
    // such a stream until it has one. The order is therefore Initialize, SetEventHandle, Start.
    if (!s_->eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (!eventHandle) return E_INVALIDARG;
    s_->event = eventHandle;
    return S_OK;
  }
  STDMETHODIMP GetService(REFIID riid, void** ppv) override {
    WINC_FAULT_HR("IAudioClient::GetService");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard<std::mutex> g(s_->m);
    WINC_AUDIO_VALID(s_);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (riid == __uuidof(IAudioRenderClient)) {
      *ppv = static_cast<IAudioRenderClient*>(new RenderClient(s_));
      return S_OK;
    }
    if (riid == __uuidof(IAudioClock)) {
      *ppv = static_cast<IAudioClock*>(new Clock(s_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  std::shared_ptr<Stream> s_;
};

// Left out: the property store and the device id's real form.
class Device final : public ComObject<IMMDevice> {
 public:
  STDMETHODIMP Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override {
    WINC_FAULT_HR("IMMDevice::Activate");
    if (!ppInterface) return E_POINTER;
    *ppInterface = nullptr;
    // A device from before an invalidation cannot open new clients; the caller has to fetch the
    // endpoint again.
    if (E().invalidations.load() != born_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (iid != __uuidof(IAudioClient)) return E_NOINTERFACE;
    *ppInterface = static_cast<IAudioClient*>(new Client());
    return S_OK;
  }
  STDMETHODIMP OpenPropertyStore(DWORD, IPropertyStore** ppProperties) override {
    if (ppProperties) *ppProperties = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetId(LPWSTR* ppstrId) override {
    if (!ppstrId) return E_POINTER;
    static const char kId[] = "{0.0.0.00000000}.{simulated-render-endpoint}";
    auto* w = (WCHAR*)CoTaskMemAlloc(sizeof kId * sizeof(WCHAR));
    if (!w) return E_OUTOFMEMORY;
    // The size includes the terminating zero, so the copy ends properly.
    for (size_t i = 0; i < sizeof kId; ++i) w[i] = (WCHAR)kId[i];
    *ppstrId = w;
    return S_OK;
  }
  STDMETHODIMP GetState(DWORD* pdwState) override {
    if (!pdwState) return E_POINTER;
    *pdwState = E().invalidations.load() != born_ ? DEVICE_STATE_NOTPRESENT : DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  const uint64_t born_ = E().invalidations.load();
};

// Left out: device collections, look-up by id, notifications and capture devices.
class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  STDMETHODIMP EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection** ppDevices) override {
    if (ppDevices) *ppDevices = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override {
    WINC_FAULT_HR("IMMDeviceEnumerator::GetDefaultAudioEndpoint");
    if (!ppEndpoint) return E_POINTER;
    *ppEndpoint = nullptr;
    if (dataFlow > eAll || role >= ERole_enum_count) return E_INVALIDARG;
    // Capture and the combined flow are valid arguments but have no endpoint here, so they get
    // "not found" and not "invalid argument".
    if (dataFlow != eRender) return kNotFound;
    {
      std::lock_guard<std::mutex> g(E().lock);
      if (E().missing) return kNotFound;
    }
    *ppEndpoint = new Device();
    return S_OK;
  }
  STDMETHODIMP GetDevice(LPCWSTR, IMMDevice** ppDevice) override {
    if (ppDevice) *ppDevice = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
  STDMETHODIMP UnregisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
};

// Registers the class from the constructor of a static object, during static initialization.
struct Registration {
  Registration() {
    detail::RegisterComClass(CLSID_MMDeviceEnumerator, [](void* outer, const GUID& iid, void** ppv) -> int32_t {
      if (outer) return CLASS_E_NOAGGREGATION;
      auto* e = new Enumerator();
      HRESULT hr = e->QueryInterface(iid, ppv);
      // Gives up the reference held since creation. If the query succeeded the caller's reference
      // remains; if it failed, this destroys the object.
      e->Release();
      return hr;
    });
  }
} g_registration;

}  // namespace
}  // namespace wincompat::audio

namespace wincompat::testing {

using namespace wincompat::audio;

// Affects later format queries and Initialize calls; streams already initialized keep their own
// format.
void SetAudioMixFormat(const AudioMixFormat& format) {
  std::lock_guard<std::mutex> g(E().lock);
  E().mix = format;
}

// Consulted only when the default endpoint is requested, so devices and streams already handed out
// go on working.
void SetAudioDeviceMissing(bool missing) {
  std::lock_guard<std::mutex> g(E().lock);
  E().missing = missing;
}

void InvalidateAudioDevice() { ++E().invalidations; }

// Copies the list under the engine's lock and then each record under its own. The result is a
// snapshot per stream, not one instant across all of them.
std::vector<AudioStreamRecord> AudioStreams() {
  std::vector<std::shared_ptr<Record>> records;
  {
    std::lock_guard<std::mutex> g(E().lock);
    records = E().records;
  }
  std::vector<AudioStreamRecord> out;
  for (auto& r : records) {
    std::lock_guard<std::mutex> g(r->lock);
    out.push_back(r->r);
  }
  return out;
}

void SetAudioCapture(bool on) { E().capture = on; }

// Makes the due passes on the calling thread, so the results are there on return. The background
// thread may be at work too, but passesDone, guarded by the stream's mutex, keeps a pass from
// being made twice.
void StepAudioDevice(int64_t ticks) {
  AdvancePerformanceCounter(ticks);
  std::vector<std::shared_ptr<Stream>> live;
  {
    std::lock_guard<std::mutex> g(E().lock);
    for (auto& w : E().running)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    std::lock_guard<std::mutex> g(s->m);
    s->CatchUp(NowTicks());
  }
}

// Leaves the invalidation counter alone: setting it back could make objects from an earlier
// generation count as valid again. Streams still alive keep their own record but no longer appear
// in AudioStreams.
void ResetAudioEndpoint() {
  std::lock_guard<std::mutex> g(E().lock);
  E().mix = AudioMixFormat{};
  E().missing = false;
  E().capture = true;
  E().records.clear();
}

}  // namespace wincompat::testing
