/*
 * Decodes a file's audio into interleaved float PCM on a background thread and hands it out by
 * frame number. The thread asks the asynchronous Media Foundation reader for one sample at a time,
 * waits on the mailbox for the callback, holds each packet until its successor's timestamp is
 * known, then queues it. PullPcmWindow takes frames from that queue under the decoder's lock and
 * wakes the thread when room appears. A seek is a target plus a raised generation number, and
 * packets read under an older generation are dropped. Failures on the thread are kept as text and
 * rethrown by the calls that wait or pull.
 */
#include "AudioDecoder.h"

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "CounterWait.h"
#include "SampleMailbox.h"
#include "SessionStatus.h"

using Microsoft::WRL::ComPtr;

namespace {

const char kInvalidConfiguration[] = "invalid audio stream configuration";
const char kNegotiationTimeout[] = "audio format negotiation timeout";
const char kInvalidRate[] = "invalid native audio rate";
const char kNotNegotiated[] = "audio decoder did not negotiate the requested format";
const char kFlushTimeout[] = "audio flush timeout";
const char kCallbackTimeout[] = "audio decode callback timeout";
const char kFormatChanged[] = "audio format changed during decoding";
const char kBadPacket[] = "invalid or oversized decoded audio packet";
const char kNonFinite[] = "nonfinite decoded PCM";
const char kSeekSkipped[] = "audio seek skipped requested sample";
const char kNotRetained[] = "requested PCM not retained in queue";

// Media Foundation times count in units of 100 ns.
constexpr LONGLONG kUnitsPerSecond = 10000000;
constexpr double kFormatWaitSeconds = 5.0;
constexpr double kCallbackWaitSeconds = 3.0;
constexpr uint32_t kMaxRate = 384000;

// Samples are interleaved, one float per channel: 960 floats in stereo are 480 frames.
size_t FrameCount(const PcmPacket& p, uint32_t channels) { return p.samples.size() / channels; }

// Under the lock, with the decode thread's generation and target.
void PushPcmPacket(AudioDecoder& d, const AudioDecodeState& state, PcmPacket&& packet, LONGLONG sampleTime) {
  const int64_t end = PacketEndFrame(packet, d.channels);
  // With a target of 48000, a packet covering 46976 to 48000 is dropped, while one covering 47500
  // to 48524 is queued whole; PullPcmWindow skips the 500 frames in front.
  if (state.target >= end) return;  // wholly before the seek target
  // The first packet kept after a seek has to reach back to the target. If it starts later, the
  // requested frame was never decoded and playback would silently begin at the wrong place.
  if (d.pushedGeneration != state.handledGeneration && state.target < packet.first) throw std::runtime_error(kSeekSkipped);
  if (!d.queue.empty()) {
    const int64_t expected = PacketEndFrame(d.queue.back(), d.channels);
    if (expected != packet.first) {
      char text[200];
      snprintf(text, sizeof text, "decoded PCM timestamp gap or overlap: expected=%lld actual=%lld pts=%lld frames=%zu",
               (long long)expected, (long long)packet.first, (long long)sampleTime, FrameCount(packet, d.channels));
      throw std::runtime_error(text);
    }
  }
  d.queue.push_back(std::move(packet));
  // Tells PullPcmWindow that the queue now holds data for this seek.
  d.pushedGeneration = state.handledGeneration;
}

void RunAudioDecoder(AudioDecoder* d, std::basic_string<WCHAR> path) {
  // Starts as a failure, so that CoUninitialize at the end runs only if CoInitializeEx succeeded.
  HRESULT comInit = E_FAIL;
  ComPtr<IMFSourceReader> reader;
  try {
    comInit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CheckHresult(comInit, "audio decoder COM");

    ComPtr<IMFAttributes> attributes;
    CheckHresult(MFCreateAttributes(&attributes, 1), "audio reader attributes");
    // Registering the callback puts the reader in asynchronous mode: ReadSample and Flush return
    // at once, and their outcome arrives in the mailbox.
    CheckHresult(attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, d->mailbox), "audio callback");
    CheckHresult(MFCreateSourceReaderFromURL(path.c_str(), attributes.Get(), &reader), "open audio reader");
    CheckHresult(reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE), "disable audio reader streams");
    CheckHresult(reader->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE), "select audio stream");

    ComPtr<IMFMediaType> native;
    CheckHresult(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, &native), "native audio format");
    const uint32_t rate = MFGetAttributeUINT32(native.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
    if (rate < 1 || rate > kMaxRate) throw std::runtime_error(kInvalidRate);
    // Read without the lock, since StartAudioDecoder sets it before the thread exists.
    const uint32_t channels = d->channels;
    {
      std::lock_guard<std::mutex> g(d->lock);
      d->sourceRate = rate;
    }

    ComPtr<IMFMediaType> wanted;
    CheckHresult(MFCreateMediaType(&wanted), "audio media type");
    CheckHresult(wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio), "audio major type");
    CheckHresult(wanted->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float), "float audio type");
    // Asks for the file's own rate, so frame numbers here count in the source rate, which
    // WaitForAudioFormat hands to the caller.
    CheckHresult(wanted->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate), "audio sample rate");
    CheckHresult(wanted->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels), "audio channels");
    CheckHresult(wanted->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32), "audio bit depth");
    CheckHresult(wanted->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * 4), "audio alignment");
    CheckHresult(wanted->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, channels * rate * 4), "audio bytes per second");
    CheckHresult(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, wanted.Get()),
                 "decoded audio format");

    ComPtr<IMFMediaType> actual;
    // The accepted type is read back, because the rest of the loop computes sizes and frame
    // numbers from exactly this rate, channel count and 32-bit width.
    CheckHresult(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &actual), "actual audio format");
    if (MFGetAttributeUINT32(actual.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0) != rate ||
        MFGetAttributeUINT32(actual.Get(), MF_MT_AUDIO_NUM_CHANNELS, 0) != channels ||
        MFGetAttributeUINT32(actual.Get(), MF_MT_AUDIO_BITS_PER_SAMPLE, 0) != 32) {
      throw std::runtime_error(kNotNegotiated);
    }
    {
      std::lock_guard<std::mutex> g(d->lock);
      d->negotiated = 1;
    }
    d->condition.notify_all();

    AudioDecodeState state;
    while (!d->stop.load()) {
      if (d->seekGeneration.load() != state.handledGeneration) {
        // Cleared before the flush is requested; otherwise the flag from an earlier seek would end
        // the wait below at once.
        d->mailbox->ClearFlushed();
        CheckHresult(reader->Flush(MF_SOURCE_READER_FIRST_AUDIO_STREAM), "audio flush");
        if (!WaitOnCounter(*d->mailbox, kCallbackWaitSeconds,
                           [&] { return d->mailbox->Flushed() || d->stop.load() != 0; })) {
          throw std::runtime_error(kFlushTimeout);
        }
        // A sample delivered before the flush belongs to the old position. It is taken out and
        // released here, so the next read cannot mistake it for its own.
        SampleMailbox::Result left = d->mailbox->Take();
        if (left.sample) left.sample->Release();
        BeginAudioSeek(*d, state);
        PROPVARIANT position;
        PropVariantInit(&position);
        position.vt = VT_I8;
        position.hVal.QuadPart = AudioPreRollPosition(state.target, rate);
        CheckHresult(reader->SetCurrentPosition(GUID_NULL, position), "audio seek");
        // Back to the loop's top, so that a stop or a still newer seek is noticed before any read
        // from this position.
        continue;
      }
      {
        std::unique_lock<std::mutex> g(d->lock);
        // Sleeps while the queue is full or the stream has ended. A seek or a stop wakes it even
        // then, so reaching the end does not finish the thread.
        d->condition.wait(g, [&] {
          return d->stop.load() || d->seekGeneration.load() != state.handledGeneration ||
                 !(d->endOfStream || d->queue.size() >= kMaxQueuedPcmPackets);
        });
        if (d->stop.load() || d->seekGeneration.load() != state.handledGeneration) continue;
      }
      CheckHresult(reader->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, nullptr, nullptr, nullptr),
                   "audio read");
      const uint64_t readGeneration = state.handledGeneration;
      if (!WaitOnCounter(*d->mailbox, kCallbackWaitSeconds, [&] {
            return d->mailbox->Ready() || d->stop.load() != 0 || d->seekGeneration.load() != readGeneration;
          })) {
        throw std::runtime_error(kCallbackTimeout);
      }
      // A seek during the read leaves the request outstanding; the flush at the top of the loop
      // disposes of it.
      if (d->stop.load() || d->seekGeneration.load() != readGeneration) continue;

      SampleMailbox::Result result = d->mailbox->Take();
      ComPtr<IMFSample> sample;
      sample.Attach(result.sample);
      CheckHresult(result.status, "audio decode callback");
      if (result.streamFlags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) throw std::runtime_error(kFormatChanged);

      PcmPacket packet;
      if (sample) {
        ComPtr<IMFMediaBuffer> buffer;
        CheckHresult(sample->ConvertToContiguousBuffer(&buffer), "audio contiguous buffer");
        DWORD length = 0;
        CheckHresult(buffer->GetCurrentLength(&length), "audio buffer length");
        const uint64_t frameBytes = (uint64_t)channels * 4;
        // Accepts only whole frames and at most one second of them: for stereo at 48000 that is a
        // multiple of 8 bytes, up to 384000.
        if (length % frameBytes != 0 || length > frameBytes * rate) throw std::runtime_error(kBadPacket);
        BYTE* data = nullptr;
        CheckHresult(buffer->Lock(&data, nullptr, nullptr), "audio buffer lock");
        packet.samples.resize(length / 4);
        memcpy(packet.samples.data(), data, length);
        CheckHresult(buffer->Unlock(), "audio buffer unlock");
        for (float v : packet.samples)
          if (!std::isfinite(v)) throw std::runtime_error(kNonFinite);
        // Both start from the timestamp, but AcceptDecodedPacket may move first to close a
        // rounding gap, while timestampFrame keeps the original value for the next comparison.
        packet.timestampFrame = packet.first = FrameFromTime(result.timestamp, rate);
      }
      // Called even without a sample, because the end-of-stream flag may arrive alone.
      AcceptDecodedPacket(*d, state, std::move(packet), result.streamFlags, result.timestamp);
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> g(d->lock);
      d->error = e.what();
    }
    d->condition.notify_all();
  }
  // The reader is a COM object and has to be released before COM is shut down on this thread.
  reader.Reset();
  if (SUCCEEDED(comInit)) CoUninitialize();
}

}  // namespace

int64_t PacketEndFrame(const PcmPacket& packet, uint32_t channels) {
  // The end is exclusive: a stereo packet starting at 1000 with 960 floats ends at 1480, where the
  // next one should begin.
  return packet.first + (int64_t)(packet.samples.size() / channels);
}

int64_t FrameFromTime(LONGLONG time, uint32_t rate) {
  // Rounds to the nearest frame, since frame times seldom fall on whole 100 ns units: at 48000,
  // time 213333 gives 1023.9984 and so frame 1024.
  return (int64_t)llrint((double)rate / (double)kUnitsPerSecond * (double)time);
}

LONGLONG AudioPreRollPosition(int64_t target, uint32_t rate) {
  // Starts one second before the target, but not before zero, so that decoding reaches the target
  // from earlier data. Target 96000 at rate 48000 gives 10000000, which is 1 s; PushPcmPacket
  // discards the packets that end before the target.
  return std::max<int64_t>(target - (int64_t)rate, 0) * kUnitsPerSecond / (int64_t)rate;
}

AudioDecoder* StartAudioDecoder(const std::basic_string<WCHAR>& path, uint32_t channels) {
  if (channels < 1 || channels > 8) throw std::runtime_error(kInvalidConfiguration);
  auto* d = new AudioDecoder();
  d->channels = channels;
  d->mailbox = new SampleMailbox();
  try {
    d->thread = std::thread(RunAudioDecoder, d, path);
  } catch (...) {
    // If the thread cannot be created, nobody else will free the decoder, so both objects are let
    // go before the exception moves on.
    d->mailbox->Release();
    delete d;
    throw;
  }
  return d;
}

uint32_t WaitForAudioFormat(AudioDecoder& d) {
  std::unique_lock<std::mutex> g(d.lock);
  // The wait's result is not needed: the error and the flag are checked again under the lock, with
  // a worker's failure taking precedence over the timeout.
  WaitOnCounter(d.condition, g, kFormatWaitSeconds, [&] { return d.negotiated || !d.error.empty(); });
  if (!d.error.empty()) throw std::runtime_error(d.error);
  if (!d.negotiated) throw std::runtime_error(kNegotiationTimeout);
  return d.sourceRate;
}

// Copies n frames starting at frame a, or returns false without touching out when they are not
// decoded yet, so the caller can try again. On true the whole window is filled; count says how
// many frames are real, and the rest is silence at the end of the stream.
bool PullPcmWindow(AudioDecoder& d, int64_t a, size_t n, float* out, size_t* count) {
  std::unique_lock<std::mutex> g(d.lock);
  if (!d.error.empty()) throw std::runtime_error(d.error);
  const uint32_t ch = d.channels;
  if (d.seekGeneration.load() != d.pushedGeneration) {
    // Nothing has been queued for the latest seek. If the stream has ended all the same, the
    // target lay beyond the last frame, and the answer is pure silence with a count of zero.
    if (!d.endOfStream) return false;
    *count = 0;
    std::fill(out, out + n * ch, 0.0f);
    return true;
  }
  bool dropped = false;
  while (!d.queue.empty() && PacketEndFrame(d.queue.front(), ch) <= a) {
    d.queue.pop_front();
    dropped = true;
  }
  if (dropped) d.condition.notify_all();

  const int64_t want = a + (int64_t)n;
  int64_t c = a;
  for (const PcmPacket& p : d.queue) {
    if (c >= want) break;
    // A packet starting after the first frame still needed means that frame has already left the
    // queue; waiting could not bring it back.
    if (p.first > c) throw std::runtime_error(kNotRetained);
    c = std::max(c, PacketEndFrame(p, ch));
  }
  size_t available = n;
  if (c < want) {
    if (!d.endOfStream) return false;
    std::fill(out, out + n * ch, 0.0f);
    available = (size_t)(c - a);
  }
  const int64_t copiedEnd = a + (int64_t)available;
  for (const PcmPacket& p : d.queue) {
    // For a = 1000 and n = 480 with packets 512 to 1024 and 1024 to 2048, the first gives frames
    // 1000 to 1023 and the second 1024 to 1479. Afterwards the first is dropped and the second
    // stays for the next window.
    const int64_t from = std::max(a, p.first), to = std::min(copiedEnd, PacketEndFrame(p, ch));
    if (from >= copiedEnd) break;
    if (to <= from) continue;
    memcpy(out + (size_t)(from - a) * ch, p.samples.data() + (size_t)(from - p.first) * ch,
           (size_t)(to - from) * ch * sizeof(float));
  }
  dropped = false;
  while (!d.queue.empty() && PacketEndFrame(d.queue.front(), ch) <= copiedEnd) {
    d.queue.pop_front();
    dropped = true;
  }
  if (dropped) d.condition.notify_all();
  *count = available;
  return true;
}

void RequestAudioSeek(AudioDecoder& d, int64_t target) {
  {
    // Target and generation change under one lock, so BeginAudioSeek reads a matching pair. If
    // several seeks come in quickly, the thread may skip straight to the last.
    std::lock_guard<std::mutex> g(d.lock);
    d.seekTargetFrame = target;
    d.queue.clear();
    d.endOfStream = 0;
    ++d.seekGeneration;
  }
  d.condition.notify_all();
  // The thread may be waiting in either of two places, for queue room on the condition or for a
  // callback on the mailbox, so both are woken.
  d.mailbox->Wake();
}

void StopAudioDecoder(AudioDecoder* d) {
  if (!d) return;
  {
    std::lock_guard<std::mutex> g(d->lock);
    // Set under the lock although it is atomic; otherwise the thread could test it, miss the
    // change, and go to sleep just after the notification.
    d->stop = 1;
  }
  d->condition.notify_all();
  d->mailbox->Wake();
  // The thread uses the decoder until it returns, so it is joined before anything is freed.
  if (d->thread.joinable()) d->thread.join();
  d->queue.clear();
  d->mailbox->Release();
  delete d;
}

void BeginAudioSeek(AudioDecoder& d, AudioDecodeState& state) {
  std::lock_guard<std::mutex> g(d.lock);
  state.handledGeneration = d.seekGeneration.load();
  state.target = d.seekTargetFrame;
  d.queue.clear();
  d.endOfStream = 0;
  // The held packet comes from before the jump and must not be joined to the first one after it.
  state.pending = PcmPacket();
  state.hasPending = false;
}

void AcceptDecodedPacket(AudioDecoder& d, AudioDecodeState& state, PcmPacket packet, DWORD streamFlags,
                         LONGLONG sampleTime) {
  std::unique_lock<std::mutex> g(d.lock);
  // A seek came in after this packet was read. RequestAudioSeek has already emptied the queue for
  // the new position, so the old packet must not enter it.
  if (d.seekGeneration.load() != state.handledGeneration) return;
  const uint32_t ch = d.channels;
  if (!packet.samples.empty()) {
    if (state.hasPending) {
      PcmPacket& pending = state.pending;
      const int64_t p = (int64_t)FrameCount(pending, ch);
      const int64_t f = packet.first;
      if (pending.first == 0 && f >= 0 && f < p && d.pushedGeneration != state.handledGeneration) {
        // The stream's first packets overlap: keep only the frames before the next one starts.
        if (f > 0) {
          // If the held packet has 1024 frames and the next starts at 960, the first 64 are
          // removed and the remaining 960 end exactly where the next begins. With a next start of
          // 0 the held packet is dropped whole.
          pending.samples.erase(pending.samples.begin(), pending.samples.begin() + (ptrdiff_t)((p - f) * ch));
          PushPcmPacket(d, state, std::move(pending), sampleTime);
        }
      } else {
        // Compares the two timestamps as they were delivered and allows one frame of rounding
        // either way. If the held packet is stamped 1024 with 1024 frames, the next may be stamped
        // 2047 to 2049.
        const int64_t off = packet.timestampFrame - (pending.timestampFrame + p);
        if (off < -1 || off > 1) {
          char text[200];
          snprintf(text, sizeof text,
                   "audio packet timestamps are not contiguous: pendingFirst=%lld expected=%lld next=%lld nextFrames=%zu",
                   (long long)pending.first, (long long)PacketEndFrame(pending, ch), (long long)packet.timestampFrame,
                   FrameCount(packet, ch));
          throw std::runtime_error(text);
        }
        // Closes the gap or overlap of one frame, so queued packets join exactly, as PushPcmPacket
        // demands. This has to come before the push, which moves the held packet's samples away.
        packet.first = PacketEndFrame(pending, ch);
        PushPcmPacket(d, state, std::move(pending), sampleTime);
      }
    }
    state.pending = std::move(packet);
    state.hasPending = true;
  }
  if (streamFlags & MF_SOURCE_READERF_ENDOFSTREAM) {
    // The last packet has no successor to wait for. It is queued under the same lock that sets
    // endOfStream, so a reader cannot see the end without also seeing this packet.
    if (state.hasPending) PushPcmPacket(d, state, std::move(state.pending), sampleTime);
    state.pending = PcmPacket();
    state.hasPending = false;
    d.endOfStream = 1;
  }
  g.unlock();
  d.condition.notify_all();
}
