/*
 * Decodes the video of one file on its own thread with an asynchronous Media Foundation source
 * reader and keeps a short queue of timed frames. StartVideoDecoder resets the shared state and
 * starts the thread, TakeFrameForTime picks the frame that covers a time, SeekVideoDecoder asks
 * for a new position and StopVideoDecoder joins the thread. Reader results arrive through the
 * mailbox, and the decode loop turns them into queue entries under the decoder's lock. A seek
 * raises seekGeneration, and results that belong to an older generation are dropped. A hardware
 * run that fails in certain ways is repeated in software.
 */
#include "VideoDecoder.h"

#include <mferror.h>
#include <objbase.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "Mp4Probe.h"
#include "SessionStatus.h"

using Microsoft::WRL::ComPtr;

namespace {

// Media Foundation times count units of 100 ns, so this is one second.
constexpr int64_t kHnsPerSecond = 10000000;
constexpr int64_t kPreRoll = 10000000;  // one second before the target
// About 33.3 ms, one frame at 30 per second; it serves until the file's frame rate or the samples
// give a better value.
constexpr int64_t kFallbackFrameDuration = 333333;
// Bounds the wait for a flush and the wait for one sample; running past it ends the run with an
// error.
constexpr auto kMailboxTimeout = std::chrono::seconds(3);

const char kRetryInPlaceLine[] = "[NativePlaybackV2] Retrying video with a software decoder\n";
const char kRetrySoftwareLine[] = "[NativePlaybackV2] Hardware video failed; retrying software: %s\n";
const char kInvalidMetadata[] = "invalid video metadata";
const char kFlushTimeout[] = "flush timeout";
const char kCallbackTimeout[] = "decode callback timeout";
const char kUnsupportedFormat[] = "Unsupported decoded video format";
const char kSkippedSample[] = "seek skipped containing sample: target=%.9f firstPTS=%.9f";

struct ColourTags {
  uint32_t matrix = MFVideoTransferMatrix_BT709;
  uint32_t nominalRange = MFNominalRange_16_235;
  uint32_t transferFunction = MFVideoTransFunc_709;
  uint32_t primaries = MFVideoPrimaries_BT709;
  uint8_t tenBit = 0;
};

bool IsHdrTransfer(uint32_t transfer) {
  return transfer == MFVideoTransFunc_2084 || transfer == MFVideoTransFunc_HLG;
}

// The native type's tags, with the defaults of an SDR or HDR source where one is missing.
ColourTags NativeColourTags(IMFMediaType* type) {
  ColourTags tags;
  UINT32 v = 0;
  // The transfer function is read first because it decides which defaults the matrix and primaries
  // get.
  if (SUCCEEDED(type->GetUINT32(MF_MT_TRANSFER_FUNCTION, &v))) tags.transferFunction = v;
  const bool hdr = IsHdrTransfer(tags.transferFunction);
  tags.matrix = hdr ? MFVideoTransferMatrix_BT2020_10 : MFVideoTransferMatrix_BT709;
  tags.primaries = hdr ? MFVideoPrimaries_BT2020 : MFVideoPrimaries_BT709;
  if (SUCCEEDED(type->GetUINT32(MF_MT_YUV_MATRIX, &v))) tags.matrix = v;
  if (SUCCEEDED(type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &v))) tags.nominalRange = v;
  if (SUCCEEDED(type->GetUINT32(MF_MT_VIDEO_PRIMARIES, &v))) tags.primaries = v;
  // This picks the output format asked for in NegotiateOutput; after a type change the flag
  // follows the actual subtype instead.
  tags.tenBit = hdr ? 1 : 0;
  return tags;
}

// A changed output type's tags: what it leaves out keeps the previous value.
void ReadChangedColourTags(IMFMediaType* type, ColourTags* tags) {
  UINT32 v = 0;
  if (SUCCEEDED(type->GetUINT32(MF_MT_YUV_MATRIX, &v))) tags->matrix = v;
  if (SUCCEEDED(type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &v))) tags->nominalRange = v;
  if (SUCCEEDED(type->GetUINT32(MF_MT_TRANSFER_FUNCTION, &v))) tags->transferFunction = v;
  if (SUCCEEDED(type->GetUINT32(MF_MT_VIDEO_PRIMARIES, &v))) tags->primaries = v;
}

// With a start position of 0, rfind can only match at the very beginning, so the rest of the text
// is not searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The reader and its types for one run of the decode thread; released together when it ends.
struct ReaderSet {
  ComPtr<IMFAttributes> attributes;
  ComPtr<IMFSourceReader> reader;
  ComPtr<IMFMediaType> nativeType;
  ComPtr<IMFMediaType> outputType;
  ComPtr<IMFMediaType> currentType;
};

// One attempt at decoding the file, either with hardware allowed or in software. The object lives
// on the decode thread and its own fields are used only there; what it shares with other threads
// sits in the VideoDecoder and is guarded by that object's lock or is atomic.
class DecodeRun {
 public:
  DecodeRun(VideoDecoder& decoder, const std::basic_string<WCHAR>& path, bool software)
      : d_(decoder), path_(path), software_(software) {}

  // Returns true when the run failed in a way that a software run may mend.
  bool Run();

 private:
  void OpenReader();
  void PublishMetadata();
  void NegotiateOutput();
  void Decode();
  void Seek();
  void ChangeType();
  void Deliver(const SampleMailbox::Result& result);
  void Queue(DecodedFrame frame);

  VideoDecoder& d_;
  // Only a reference: DecodeThread holds the string by value for as long as its runs last.
  const std::basic_string<WCHAR>& path_;
  // Can turn true during a run, when NegotiateOutput falls back in place; Run then no longer asks
  // for a second attempt.
  bool software_;
  ReaderSet r_;
  // Reader time minus this offset is the time callers see; seeks add it back.
  int64_t startOffset_ = 0;
  uint32_t nativeWidth_ = 0, nativeHeight_ = 0;
  uint32_t storageWidth_ = 0, storageHeight_ = 0;
  uint32_t displayWidth_ = 0, displayHeight_ = 0;
  ColourTags tags_;
  int64_t defaultDuration_ = kFallbackFrameDuration;
  // Seek and read state of the current generation.
  uint64_t generation_ = 0;
  int64_t target_ = 0;
  bool haveLastTime_ = false;
  int64_t lastTime_ = 0;
  // At most one ReadSample request is in flight at a time.
  bool readOutstanding_ = false;
  // True from a seek until the frame containing the target has been found.
  bool preRoll_ = false;
  bool snapToZero_ = false;
  bool haveCandidate_ = false;
  DecodedFrame candidate_;
};

bool DecodeRun::Run() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool retry = false;
  try {
    CheckHresult(com, "decoder COM");
    OpenReader();
    PublishMetadata();
    NegotiateOutput();
    Decode();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    std::lock_guard<std::mutex> lock(d_.lock);
    // The prefixes are the step texts of the CheckHresult calls in Decode and OpenReader, so
    // changing those words there would switch this retry off. Other failures, and any failure of a
    // software run, end up in errorText, which TakeFrameForTime throws to its caller.
    if (!software_ && !d_.stop.load() &&
        (StartsWith(message, "decoded callback:") || StartsWith(message, "open async reader:"))) {
      fprintf(stderr, kRetrySoftwareLine, message.c_str());
      // The second run starts where playback last asked to be, not at the older seek position.
      d_.seekTarget = d_.latestRequestedTime;
      d_.queue.clear();
      d_.queuedGeneration = 0;
      d_.endOfStream = 0;
      retry = true;
    } else {
      d_.errorText = message;
    }
    d_.queueChanged.notify_all();
  }
  // The sample and the reader objects must be released before CoUninitialize. That call is made
  // only if CoInitializeEx succeeded, S_FALSE included, to keep the two balanced.
  candidate_ = DecodedFrame();
  r_ = ReaderSet();
  if (SUCCEEDED(com)) CoUninitialize();
  return retry;
}

void DecodeRun::OpenReader() {
  startOffset_ = ProbeVideoStartOffset(path_);
  CheckHresult(MFCreateAttributes(&r_.attributes, 3), "reader attributes");
  CheckHresult(r_.attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, d_.mailbox.Get()), "async callback");
  // Without the device manager the reader has no GPU device to decode on, so a software run leaves
  // it out.
  if (!software_) {
    CheckHresult(r_.attributes->SetUnknown(MF_SOURCE_READER_D3D_MANAGER, d_.deviceManager.Get()), "GPU manager");
  }
  CheckHresult(r_.attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, software_ ? 0 : 1),
               "hardware transforms");
  CheckHresult(MFCreateSourceReaderFromURL(path_.c_str(), r_.attributes.Get(), &r_.reader), "open async reader");
}

void DecodeRun::PublishMetadata() {
  CheckHresult(r_.reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &r_.nativeType),
               "video metadata");
  CheckHresult(MFGetAttributeSize(r_.nativeType.Get(), MF_MT_FRAME_SIZE, &nativeWidth_, &nativeHeight_),
               "video dimensions");
  UINT32 rateNumerator = 0, rateDenominator = 0;
  if (FAILED(MFGetAttributeRatio(r_.nativeType.Get(), MF_MT_FRAME_RATE, &rateNumerator, &rateDenominator))) {
    rateNumerator = rateDenominator = 0;
  }
  UINT32 rotation = 0;
  if (FAILED(r_.nativeType->GetUINT32(MF_MT_VIDEO_ROTATION, &rotation))) rotation = 0;
  tags_ = NativeColourTags(r_.nativeType.Get());

  double duration = 0;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(r_.reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &value)) &&
      value.vt == VT_UI8) {
    duration = (double)value.uhVal.QuadPart / 1e7;
  }
  PropVariantClear(&value);
  if (duration <= 0 || nativeWidth_ == 0 || nativeHeight_ == 0) throw std::runtime_error(kInvalidMetadata);

  uint32_t audioStreams = 0;
  for (DWORD stream = 0;; ++stream) {
    ComPtr<IMFMediaType> type;
    const HRESULT hr = r_.reader->GetNativeMediaType(stream, 0, &type);
    // Streams are numbered without gaps, so this code marks the end of the list and is not an
    // error.
    if (hr == MF_E_INVALIDSTREAMNUMBER) break;
    CheckHresult(hr, "stream metadata");
    GUID major{};
    CheckHresult(type->GetGUID(MF_MT_MAJOR_TYPE, &major), "stream type");
    if (major == MFMediaType_Audio) ++audioStreams;
  }

  std::lock_guard<std::mutex> lock(d_.lock);
  d_.metadata.durationSeconds = duration;
  d_.metadata.frameRate = rateDenominator == 0 ? 30.0 : (double)rateNumerator / (double)rateDenominator;
  d_.metadata.width = nativeWidth_;
  d_.metadata.height = nativeHeight_;
  d_.metadata.audioStreamCount = audioStreams;
  d_.metadata.rotationDegrees = rotation;
  d_.metadataReady = 1;

  if (rateNumerator != 0 && rateDenominator != 0) {
    // One frame's length in 100 ns units: 30000/1001 frames per second gives 333667.
    defaultDuration_ = llround((double)rateDenominator * 1e7 / (double)rateNumerator);
  }
  // Keeps the fallback length between one unit and one second, so 1 frame in 2 seconds, 20000000
  // units, becomes 10000000.
  defaultDuration_ = std::min<int64_t>(std::max<int64_t>(defaultDuration_, 1), kHnsPerSecond);
}

void DecodeRun::NegotiateOutput() {
  CheckHresult(r_.reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE), "disable streams");
  CheckHresult(r_.reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE), "video stream");
  CheckHresult(MFCreateMediaType(&r_.outputType), "media type");
  CheckHresult(r_.outputType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "video type");
  CheckHresult(r_.outputType->SetGUID(MF_MT_SUBTYPE, tags_.tenBit ? MFVideoFormat_P010 : MFVideoFormat_NV12),
               "NV12 type");
  HRESULT hr = r_.reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, r_.outputType.Get());
  if (FAILED(hr) && !software_) {
    // No hardware decoder for this output: the same reader set-up without the device.
    r_.reader.Reset();
    // The attributes object is reused, so the mailbox stays the callback of the new reader while
    // the GPU settings are removed. The stream selection belonged to the old reader and has to be
    // made again.
    CheckHresult(r_.attributes->DeleteItem(MF_SOURCE_READER_D3D_MANAGER), "remove GPU manager");
    CheckHresult(r_.attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, 0), "software transforms");
    CheckHresult(MFCreateSourceReaderFromURL(path_.c_str(), r_.attributes.Get(), &r_.reader), "open software reader");
    CheckHresult(r_.reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE), "disable software streams");
    CheckHresult(r_.reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE), "software video stream");
    hr = r_.reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, r_.outputType.Get());
    software_ = true;
    fputs(kRetryInPlaceLine, stderr);
  }
  CheckHresult(hr, "decoded type (hardware/software negotiation)");
  CheckHresult(r_.reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &r_.currentType),
               "decoded format");
  CheckHresult(MFGetAttributeSize(r_.currentType.Get(), MF_MT_FRAME_SIZE, &storageWidth_, &storageHeight_),
               "decoded storage dimensions");
  // The decoder may pad its surfaces, for example to 1088 rows for a 1080-row picture, so the
  // visible size is taken from the native type.
  displayWidth_ = nativeWidth_;
  displayHeight_ = nativeHeight_;
}

void DecodeRun::Decode() {
  SampleMailbox& mailbox = *d_.mailbox.Get();
  for (;;) {
    if (d_.stop.load()) return;
    // A new run has generation 0 while the decoder starts at 1, so the first pass goes through
    // Seek too and there is no separate start-up path.
    if (generation_ != d_.seekGeneration.load()) {
      Seek();
      if (d_.stop.load()) return;
    }
    {
      std::unique_lock<std::mutex> lock(d_.lock);
      // Sleeps while the queue is full or the stream has ended. TakeFrameForTime, a seek and a
      // stop all notify this condition.
      d_.queueChanged.wait(lock, [&] {
        return d_.stop.load() || generation_ != d_.seekGeneration.load() ||
               !(d_.endOfStream || d_.queue.size() >= VideoDecoder::kQueueLimit);
      });
      if (d_.stop.load() || generation_ != d_.seekGeneration.load()) continue;
    }
    // A pass that was cut short by a stop or seek can leave a request open; issuing another before
    // its result arrives would put two in flight.
    if (!readOutstanding_) {
      CheckHresult(r_.reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr),
                   "async read");
      readOutstanding_ = true;
    }
    bool woken = mailbox.Wait(kMailboxTimeout, [&] {
      return mailbox.Ready() || d_.stop.load() || generation_ != d_.seekGeneration.load();
    });
    if (!woken) throw std::runtime_error(kCallbackTimeout);
    // The result, if there is one, stays in the mailbox here, and Seek takes it out and releases
    // it.
    if (d_.stop.load() || generation_ != d_.seekGeneration.load()) continue;
    SampleMailbox::Result result = mailbox.Take();
    ComPtr<IMFSample> held;
    held.Attach(result.sample);  // released on every way out of this pass
    CheckHresult(result.status, "decoded callback");
    // Handled before Deliver, so the sample that came with the change already gets the new sizes
    // and tags.
    if (result.streamFlags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) ChangeType();
    Deliver(result);
  }
}

void DecodeRun::Seek() {
  SampleMailbox& mailbox = *d_.mailbox.Get();
  // Cleared before the flush is requested; otherwise the mark of an earlier flush could end the
  // wait too soon.
  mailbox.ClearFlushed();
  CheckHresult(r_.reader->Flush(MF_SOURCE_READER_ALL_STREAMS), "flush");
  const bool flushed = mailbox.Wait(kMailboxTimeout, [&] { return mailbox.Flushed() || d_.stop.load(); });
  if (!flushed) throw std::runtime_error(kFlushTimeout);
  if (d_.stop.load()) return;
  // A sample delivered before the flush finished may still lie in the mailbox, and it belongs to
  // the old position.
  SampleMailbox::Result left = mailbox.Take();
  if (left.sample) left.sample->Release();
  {
    std::lock_guard<std::mutex> lock(d_.lock);
    // SeekVideoDecoder changes target and generation under this same lock, so the two values read
    // here belong together.
    generation_ = d_.seekGeneration.load();
    target_ = llround(d_.seekTarget * 1e7);
    d_.queue.clear();
    d_.endOfStream = 0;
  }
  haveCandidate_ = false;
  candidate_ = DecodedFrame();
  // The reader may land away from the exact position, so it is sent one second early and frames
  // are discarded up to the target. A target of 12 s with no offset gives 110000000, and 0.5 s is
  // clamped to 0.
  int64_t position = target_ + startOffset_ - kPreRoll;
  if (position <= 0) position = 0;
  PROPVARIANT where;
  PropVariantInit(&where);
  where.vt = VT_I8;
  where.hVal.QuadPart = position;
  CheckHresult(r_.reader->SetCurrentPosition(GUID_NULL, where), "reader seek");
  // The time step across a seek is not a frame length, so the next sample must not be compared
  // with the last one.
  haveLastTime_ = false;
  readOutstanding_ = false;
  preRoll_ = true;
  snapToZero_ = position == 0;
}

void DecodeRun::ChangeType() {
  ComPtr<IMFMediaType> type;
  CheckHresult(r_.reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &type), "changed decoded format");
  GUID subtype{};
  CheckHresult(type->GetGUID(MF_MT_SUBTYPE, &subtype), "changed subtype");
  UINT32 width = 0, height = 0;
  CheckHresult(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &width, &height), "changed dimensions");
  if ((subtype != MFVideoFormat_NV12 && subtype != MFVideoFormat_P010) || width < 1 || width > 16384 ||
      height < 1 || height > 16384) {
    throw std::runtime_error(kUnsupportedFormat);
  }
  storageWidth_ = displayWidth_ = width;
  storageHeight_ = displayHeight_ = height;
  MFVideoArea area{};
  UINT32 size = 0;
  // The aperture is used only if it starts at the origin and fits inside the storage size;
  // otherwise the whole surface counts as visible.
  if (SUCCEEDED(type->GetBlobSize(MF_MT_MINIMUM_DISPLAY_APERTURE, &size)) && size == sizeof(area) &&
      SUCCEEDED(type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (UINT8*)&area, sizeof(area), &size))) {
    if (area.Area.cx >= 1 && area.Area.cy >= 1 && (UINT32)area.Area.cx <= width && (UINT32)area.Area.cy <= height &&
        area.OffsetX.value == 0 && area.OffsetY.value == 0) {
      displayWidth_ = (uint32_t)area.Area.cx;
      displayHeight_ = (uint32_t)area.Area.cy;
    }
  }
  ReadChangedColourTags(type.Get(), &tags_);
  tags_.tenBit = subtype == MFVideoFormat_P010 ? 1 : 0;
  r_.currentType = type;
}

void DecodeRun::Deliver(const SampleMailbox::Result& result) {
  std::lock_guard<std::mutex> lock(d_.lock);
  if (generation_ != d_.seekGeneration.load()) return;  // a seek came first: the result is stale
  readOutstanding_ = false;
  if (result.streamFlags & MF_SOURCE_READERF_ENDOFSTREAM) d_.endOfStream = 1;
  if (!result.sample) {
    if (!(result.streamFlags & MF_SOURCE_READERF_ENDOFSTREAM)) return;  // a gap: read on
    // The stream ended without a later frame to confirm the candidate, so it is queued only if its
    // own time span contains the target. For a target past the end the queue stays empty.
    if (preRoll_ && haveCandidate_ && candidate_.start <= target_ && target_ < candidate_.end) {
      preRoll_ = false;
      d_.queue.push_back(std::move(candidate_));
      haveCandidate_ = false;
      d_.queuedGeneration = generation_;
    }
    d_.queueChanged.notify_all();
    return;
  }
  const int64_t time = result.timestamp;
  // Learns the frame length from neighbouring samples, for those that carry no duration. Steps
  // backwards and gaps of more than a second are ignored.
  if (haveLastTime_ && time - lastTime_ > 0 && time - lastTime_ <= kHnsPerSecond) defaultDuration_ = time - lastTime_;
  haveLastTime_ = true;
  lastTime_ = time;
  LONGLONG duration = 0;
  if (FAILED(result.sample->GetSampleDuration(&duration)) || duration <= 0) duration = defaultDuration_;

  DecodedFrame frame;
  frame.storageWidth = storageWidth_;
  frame.storageHeight = storageHeight_;
  frame.displayWidth = displayWidth_;
  frame.displayHeight = displayHeight_;
  frame.matrix = tags_.matrix;
  frame.nominalRange = tags_.nominalRange;
  frame.transferFunction = tags_.transferFunction;
  frame.primaries = tags_.primaries;
  frame.tenBit = tags_.tenBit;
  frame.sample = result.sample;
  frame.start = time - startOffset_;
  frame.end = time + duration - startOffset_;
  frame.generation = generation_;
  // After a seek to the very beginning, a first frame that starts slightly late is pulled to 0, so
  // that time 0 has a frame.
  if (snapToZero_) {
    if (frame.start > 0) frame.start = 0;
    snapToZero_ = false;
  }

  if (preRoll_) {
    // Each frame starting at or before the target replaces the last candidate. With a target of
    // 10000000 and starts of 9666667, 10000000 and 10333333, the second becomes the candidate and
    // the third ends the pre-roll, after which both are queued.
    if (target_ >= frame.start) {
      candidate_ = std::move(frame);
      haveCandidate_ = true;
      // The last sample can carry the end-of-stream flag itself, in which case no later frame will
      // come to release the candidate.
      if (d_.endOfStream && target_ < candidate_.end) {
        preRoll_ = false;
        d_.queue.push_back(std::move(candidate_));
        haveCandidate_ = false;
        d_.queuedGeneration = generation_;
        d_.queueChanged.notify_all();
      }
      return;
    }
    // The first frame after the seek already starts beyond the target, so no frame is known to
    // contain it.
    if (!haveCandidate_) {
      char text[192];
      snprintf(text, sizeof text, kSkippedSample, (double)target_ / 1e7, (double)frame.start / 1e7);
      throw std::runtime_error(text);
    }
    // Stretching or cutting the candidate to the next start leaves no gap or overlap between the
    // two.
    candidate_.end = frame.start;
    d_.queue.push_back(std::move(candidate_));
    haveCandidate_ = false;
    d_.queuedGeneration = generation_;
    preRoll_ = false;
  }
  Queue(std::move(frame));
}

// Must be called with the decoder's lock held, as Deliver does.
void DecodeRun::Queue(DecodedFrame frame) {
  // The end computed from the duration was provisional; the start of the following frame replaces
  // it, so the queue covers time without holes.
  if (!d_.queue.empty()) d_.queue.back().end = frame.start;
  d_.queue.push_back(std::move(frame));
  d_.queueChanged.notify_all();
}

void DecodeThread(VideoDecoder* decoder, std::basic_string<WCHAR> path) {
  bool software = false;
  // A hardware run that fails early is run once more with the software decoder.
  while (DecodeRun(*decoder, path, software).Run() && !software) software = true;
}

}  // namespace

void StartVideoDecoder(VideoDecoder& decoder, ID3D11Device* device, const std::basic_string<WCHAR>& path) {
  decoder.stop = 0;
  // Must differ from the 0 a DecodeRun begins with, or the first seek would not take place.
  decoder.seekGeneration = 1;
  {
    std::lock_guard<std::mutex> lock(decoder.lock);
    decoder.queue.clear();
    decoder.queuedGeneration = 0;
    decoder.seekTarget = 0;
    decoder.latestRequestedTime = 0;
    decoder.endOfStream = 0;
    decoder.errorText.clear();
    decoder.metadata = VideoMetadata{};
    decoder.metadataReady = 0;
  }
  UINT resetToken = 0;
  CheckHresult(MFCreateDXGIDeviceManager(&resetToken, decoder.deviceManager.ReleaseAndGetAddressOf()), "manager");
  CheckHresult(decoder.deviceManager->ResetDevice(device, resetToken), "manager device");
  // Attach takes over the reference that the new object starts with, without adding one.
  decoder.mailbox.Attach(new SampleMailbox());
  // Started last, because the thread uses the manager and the mailbox at once. The path is copied
  // into the thread.
  decoder.thread = std::thread(DecodeThread, &decoder, path);
}

void SeekVideoDecoder(VideoDecoder& decoder, double seconds) {
  {
    std::lock_guard<std::mutex> lock(decoder.lock);
    // Updated as well, so that a fall-back to software also restarts at the new position.
    decoder.latestRequestedTime = seconds;
    decoder.seekTarget = seconds;
    decoder.seekGeneration.fetch_add(1);
    decoder.queue.clear();
    decoder.endOfStream = 0;
    decoder.queueChanged.notify_all();
  }
  // The decode thread may be asleep on the queue condition or in the mailbox, so both are woken.
  if (decoder.mailbox) decoder.mailbox->Wake();
}

// Gives the frame whose span contains the time and leaves it in the queue, so asking again for the
// same time finds it again. False means that no such frame is ready yet or that the time lies
// outside the queued frames.
bool TakeFrameForTime(VideoDecoder& decoder, double seconds, bool step, DecodedFrame* frame) {
  std::lock_guard<std::mutex> lock(decoder.lock);
  decoder.latestRequestedTime = seconds;
  if (!decoder.errorText.empty()) throw std::runtime_error(decoder.errorText);
  const int64_t at = llround(seconds * 1e7);
  // Drops frames whose successor has already begun but keeps at least one. With starts of 0,
  // 333333 and 666667, a time of 400000 removes only the first.
  if (decoder.queuedGeneration == decoder.seekGeneration.load()) {
    while (decoder.queue.size() > 1 && at >= decoder.queue[1].start) decoder.queue.pop_front();
    // Dropped frames make room, and the decode thread may be waiting for it.
    decoder.queueChanged.notify_all();
  }
  if (decoder.queue.empty()) return false;
  const DecodedFrame& front = decoder.queue.front();
  if (!(front.start <= at && at < front.end)) return false;
  // A lone frame's end is still provisional, so a step waits for its successor unless the stream
  // has ended.
  if (step && decoder.queue.size() < 2 && !decoder.endOfStream) return false;
  *frame = front;
  return true;
}

void StopVideoDecoder(VideoDecoder& decoder) {
  {
    std::lock_guard<std::mutex> lock(decoder.lock);
    // Set under the lock, so the decode thread cannot miss the notification between testing its
    // condition and going to sleep.
    decoder.stop = 1;
    decoder.queueChanged.notify_all();
  }
  if (decoder.mailbox) decoder.mailbox->Wake();
  if (decoder.thread.joinable()) {
    // A thread cannot join itself, so a call from the decode thread is answered with an exception.
    if (decoder.thread.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    decoder.thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(decoder.lock);
    decoder.queue.clear();
  }
  // Released only after the join, because the decode thread uses both until it ends.
  decoder.deviceManager.Reset();
  decoder.mailbox.Reset();
}

// Decides whether the offset found in the file shows up in the reader's timestamps, by reading the
// first sample with a separate synchronous reader. Every failure counts as no offset.
int64_t ProbeVideoStartOffset(const std::basic_string<WCHAR>& path) {
  const int64_t offset = ProbeEditListOffset(path);
  if (offset == 0) return 0;
  ComPtr<IMFSourceReader> reader;
  if (FAILED(MFCreateSourceReaderFromURL(path.c_str(), nullptr, &reader))) return 0;
  if (FAILED(reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE)) ||
      FAILED(reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE))) {
    return 0;
  }
  // A read can succeed without a sample, so a few are allowed before giving up.
  for (int read = 0; read < 16; ++read) {
    DWORD stream = 0, flags = 0;
    LONGLONG time = 0;
    ComPtr<IMFSample> sample;
    if (FAILED(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags, &time, &sample))) return 0;
    // One unit of rounding is tolerated: for an offset of 400000, a first sample at 400001
    // confirms it, while one at 0 means there is nothing to subtract.
    if (sample) return std::llabs(time - offset) < 2 ? offset : 0;
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) return 0;
  }
  return 0;
}
