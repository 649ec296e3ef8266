// One compatibility copy on its job thread: a synchronous source reader on the input, a sink
// writer on the MP4 output, the copy loop, and a check that the output decodes a video frame.
#include <mferror.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "CompatibilityJobs.h"

using Microsoft::WRL::ComPtr;

// Thrown by both the copy and the verification, so a cancel reads the same at either stage.
const char kCompatibilityCancelled[] = "Compatibility copy cancelled";

namespace {

const char kInvalidPath[] = "Invalid UTF-8 path";
const char kNoVideo[] = "No video track in compatibility source";
const char kNoFrame[] = "Compatibility output did not produce a decoded frame";
// Bounds the verification, since a read may succeed without returning a sample.
const int kVerifyReads = 256;
const double kBitsPerPixel = 0.15;
const double kMinBitRate = 2000000;
const double kMaxBitRate = 40000000;

// Turns a failed HRESULT into an exception naming the step, for example "open MP4 output
// (0x80070005)". Success codes other than S_OK pass too.
void Check(HRESULT hr, const char* step) {
  if (SUCCEEDED(hr)) return;
  char text[256];
  snprintf(text, sizeof text, "%s (0x%08lx)", step, (unsigned long)(uint32_t)hr);
  throw std::runtime_error(text);
}

ComPtr<IMFMediaType> NewType(const char* step) {
  ComPtr<IMFMediaType> t;
  Check(MFCreateMediaType(&t), step);
  return t;
}

// BT.709 primaries, transfer and matrix, studio range: what the H.264 track is tagged with.
void SetBt709(IMFMediaType* t, const char* step) {
  Check(t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709), step);
  Check(t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709), step);
  Check(t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709), step);
  Check(t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235), step);
}

// The AAC track has a fixed format whatever the source has: 24000 bytes per second is 192 kbit/s.
// Rate, channels and sample size match MakeAudioDecoderType, whose PCM feeds this encoder.
ComPtr<IMFMediaType> MakeAudioEncoderType() {
  const char step[] = "encoder output";
  ComPtr<IMFMediaType> t = NewType(step);
  Check(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio), step);
  Check(t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC), step);
  Check(t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2), step);
  Check(t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000), step);
  Check(t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), step);
  Check(t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 24000), step);
  return t;
}

// The sizes follow from one another: 2 channels × 2 bytes make a 4-byte block, and 4 × 48000 gives
// 192000 bytes per second. Change them together, and with MakeAudioEncoderType.
ComPtr<IMFMediaType> MakeAudioDecoderType() {
  const char step[] = "decoder output";
  ComPtr<IMFMediaType> t = NewType(step);
  Check(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio), step);
  Check(t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM), step);
  Check(t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2), step);
  Check(t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000), step);
  Check(t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), step);
  Check(t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 4), step);
  Check(t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 192000), step);
  return t;
}

// Everything one copy holds. The destructor lets go of the objects, then shuts Media Foundation
// down and leaves the apartment, also when a failure unwinds.
class CompatibilityCopy {
 public:
  // Keeps only a reference, so the job must outlive the copy.
  explicit CompatibilityCopy(TXCompatibilityJob& job) : job_(job) {}
  ~CompatibilityCopy() {
    verifier_.Reset();
    writer_.Reset();
    reader_.Reset();
    attributes_.Reset();
    if (mediaStarted_) MFShutdown();
    if (comStarted_) CoUninitialize();
  }
  CompatibilityCopy(const CompatibilityCopy&) = delete;
  CompatibilityCopy& operator=(const CompatibilityCopy&) = delete;

  // Runs the whole job in order and reports a failure or a cancel by throwing. Each started flag
  // is set only after its call succeeded, so the destructor undoes just what took effect.
  void Run() {
    Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "compatibility COM");
    comStarted_ = true;
    Check(MFStartup(MF_VERSION, MFSTARTUP_FULL), "compatibility Media Foundation");
    mediaStarted_ = true;

    Check(MFCreateAttributes(&attributes_, 3), "reader attributes");
    // Lets the reader convert decoded video to the requested format; Verify reuses these
    // attributes for its RGB32 output.
    Check(attributes_->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1), "reader attributes");

    const std::basic_string<WCHAR> input = ToWidePath(job_.input);
    Check(MFCreateSourceReaderFromURL(input.c_str(), attributes_.Get(), &reader_), "open compatibility input");
    const std::basic_string<WCHAR> output = ToWidePath(job_.output);
    Check(MFCreateSinkWriterFromURL(output.c_str(), nullptr, nullptr, &writer_), "open MP4 output");
    // Recorded only once the sink writer has been created for the path, so a failure before that
    // point does not set it.
    job_.writtenPath = output;

    // Starts from nothing selected, so that MapStreams alone decides which tracks ReadSample
    // delivers.
    Check(reader_->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE), "deselect streams");
    MapStreams();
    bool hasVideo = false;
    for (const Pair& p : pairs_) hasVideo = hasVideo || p.video;
    if (!hasVideo) throw std::runtime_error(kNoVideo);

    Check(writer_->BeginWriting(), "begin compatibility copy");
    CopySamples();
    // CopySamples returns normally on a cancel, so this check keeps a partial copy from being
    // finalized.
    if (job_.cancel.load()) throw std::runtime_error(kCompatibilityCancelled);
    Check(writer_->Finalize(), "finalize compatibility MP4");
    // Lets go of the writer before Verify opens the same file for reading.
    writer_.Reset();

    Verify(output);
  }

 private:
  // `source` is the reader's stream index and `sink` the writer's; they can differ, as when source
  // stream 2 becomes sink stream 1 because stream 1 was skipped.
  struct Pair {
    DWORD source;
    DWORD sink;
    bool video;
    bool ended;
  };

  // Pairs the first video and the first audio stream with output tracks. With video, audio, audio
  // and a subtitle stream, streams 0 and 1 are mapped and the others stay deselected. Audio is
  // optional; Run rejects a result without video.
  void MapStreams() {
    bool haveVideo = false, haveAudio = false;
    for (DWORD i = 0;; ++i) {
      ComPtr<IMFMediaType> native;
      HRESULT hr = reader_->GetNativeMediaType(i, 0, &native);
      // The stream count is not asked for: running past the last index is the loop's normal end,
      // and other failures throw.
      if (hr == MF_E_INVALIDSTREAMNUMBER) break;
      Check(hr, "stream type");
      GUID major = GUID_NULL;
      Check(native->GetGUID(MF_MT_MAJOR_TYPE, &major), "stream type");
      const bool video = major == MFMediaType_Video;
      if (!video && major != MFMediaType_Audio) continue;
      if (video ? haveVideo : haveAudio) continue;

      // Mode 1 re-encodes: the reader decodes to raw samples and the writer encodes them. In other
      // modes both sides keep the native type, so the compressed samples are passed on without
      // decoding.
      ComPtr<IMFMediaType> outputType = native, decodeType = native;
      if (job_.mode == 1) {
        outputType = video ? MakeVideoEncoderType(native.Get()) : MakeAudioEncoderType();
        decodeType = video ? MakeVideoDecoderType(native.Get()) : MakeAudioDecoderType();
      }
      DWORD sink = 0;
      Check(writer_->AddStream(outputType.Get(), &sink), "add MP4 track");
      Check(reader_->SetCurrentMediaType(i, nullptr, decodeType.Get()), "compatibility decode format");
      ComPtr<IMFMediaType> current;
      // The type requested above may be partial, so the writer is given the full type the reader
      // settled on.
      Check(reader_->GetCurrentMediaType(i, &current), "compatibility encoder format");
      Check(writer_->SetInputMediaType(sink, current.Get(), nullptr), "compatibility encoder format");
      Check(reader_->SetStreamSelection(i, TRUE), "select input track");
      pairs_.push_back(Pair{i, sink, video, false});
      (video ? haveVideo : haveAudio) = true;
    }
  }

  // Reads whichever selected stream has data next and writes it to its paired track, until each
  // pair has ended or the job is cancelled. A cancel is noticed between reads, and Run turns it
  // into an exception.
  void CopySamples() {
    size_t ended = 0;
    while (!job_.cancel.load() && ended < pairs_.size()) {
      DWORD index = 0, flags = 0;
      LONGLONG timestamp = 0;
      ComPtr<IMFSample> sample;
      Check(reader_->ReadSample(MF_SOURCE_READER_ANY_STREAM, 0, &index, &flags, &timestamp, &sample),
            "read compatibility sample");
      Pair* pair = nullptr;
      for (Pair& p : pairs_)
        if (p.source == index) pair = &p;
      if (!pair) continue;
      // The writer must learn the new input format before the sample that uses it is written.
      if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
        ComPtr<IMFMediaType> changed;
        Check(reader_->GetCurrentMediaType(index, &changed), "changed source format");
        Check(writer_->SetInputMediaType(pair->sink, changed.Get(), nullptr), "changed compatibility format");
      }
      // A read can succeed without a sample, for instance when it only reports the end of a
      // stream.
      if (sample) Check(writer_->WriteSample(pair->sink, sample.Get()), "write compatibility sample");
      // A stream counts once even if its end is reported again; counting it twice with two pairs
      // would end the loop while the other track still had samples.
      if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) && !pair->ended) {
        pair->ended = true;
        ++ended;
      }
    }
  }

  // Reopens the finished file and decodes from its first video stream until one sample with data
  // arrives. Asking for RGB32 forces a real decode, so a file that merely opens does not pass.
  void Verify(const std::basic_string<WCHAR>& output) {
    Check(MFCreateSourceReaderFromURL(output.c_str(), attributes_.Get(), &verifier_), "verify compatibility copy");
    ComPtr<IMFMediaType> rgb = NewType("verify decoder output");
    Check(rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "verify decoder output");
    Check(rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32), "verify decoder output");
    Check(verifier_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, rgb.Get()),
          "verify decoder output");
    bool decoded = false;
    for (int reads = 0; reads < kVerifyReads && !decoded && !job_.cancel.load(); ++reads) {
      DWORD flags = 0;
      ComPtr<IMFSample> sample;
      Check(verifier_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample),
            "verify first frame");
      if (sample) {
        DWORD length = 0;
        Check(sample->GetTotalLength(&length), "verify first frame");
        decoded = length > 0;
      }
      // A missing or empty sample is retried until the stream ends or the read limit is reached.
      if (!decoded && (flags & MF_SOURCE_READERF_ENDOFSTREAM)) break;
    }
    // A cancel stops the reads early; it is reported as such, not as an output without frames.
    if (job_.cancel.load()) throw std::runtime_error(kCompatibilityCancelled);
    if (!decoded) throw std::runtime_error(kNoFrame);
  }

  TXCompatibilityJob& job_;
  bool comStarted_ = false;
  bool mediaStarted_ = false;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFSourceReader> reader_;
  ComPtr<IMFSinkWriter> writer_;
  ComPtr<IMFSourceReader> verifier_;
  std::vector<Pair> pairs_;
};

}  // namespace

// Converts in two calls, one for the length and one for the text. The size limit is there because
// the API takes an int length, and an empty string is refused up front. MB_ERR_INVALID_CHARS makes
// malformed UTF-8 fail instead of being replaced, which would name a different file.
std::basic_string<WCHAR> ToWidePath(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > 0x7FFFFFFF) throw std::runtime_error(kInvalidPath);
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), nullptr, 0);
  if (n <= 0) throw std::runtime_error(kInvalidPath);
  std::basic_string<WCHAR> wide((size_t)n, 0);
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), &wide[0], n) != n) {
    throw std::runtime_error(kInvalidPath);
  }
  return wide;
}

// Scales the bit rate with pixels per second and clamps it to 2 to 40 Mbit/s. 1920×1080 at 30 fps
// gives about 9.33 Mbit/s; 640×360 at 30 comes to about 1.04 and is raised to 2; 3840×2160 at 60
// comes to about 74.6 and is cut to 40. Working in double avoids 32-bit overflow in the product.
UINT32 CompatibilityVideoBitRate(UINT32 width, UINT32 height, UINT32 rateNumerator, UINT32 rateDenominator) {
  if (rateNumerator == 0 || rateDenominator == 0) rateNumerator = 30, rateDenominator = 1;
  double bits = (double)width * (double)height * ((double)rateNumerator / (double)rateDenominator) * kBitsPerPixel;
  if (bits < kMinBitRate) bits = kMinBitRate;
  if (bits > kMaxBitRate) bits = kMaxBitRate;
  return (UINT32)bits;
}

ComPtr<IMFMediaType> MakeVideoEncoderType(IMFMediaType* native) {
  const char step[] = "encoder output";
  ComPtr<IMFMediaType> t = NewType(step);
  UINT32 width = 0, height = 0;
  Check(MFGetAttributeSize(native, MF_MT_FRAME_SIZE, &width, &height), "video size");
  UINT32 num = 0, den = 0;
  // A missing or zero frame rate becomes 30/1, because the type below needs a usable ratio; the
  // bit rate is computed from the same value.
  if (FAILED(MFGetAttributeRatio(native, MF_MT_FRAME_RATE, &num, &den)) || num == 0 || den == 0) num = 30, den = 1;
  Check(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), step);
  Check(t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264), step);
  Check(t->SetUINT32(MF_MT_AVG_BITRATE, CompatibilityVideoBitRate(width, height, num, den)), step);
  Check(t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive), step);
  Check(MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, width, height), step);
  Check(MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, num, den), step);
  Check(MFSetAttributeRatio(t.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1), step);
  UINT32 rotation = 0;
  // Rotation is optional in the source: it is carried over when present, and its absence is not an
  // error.
  if (SUCCEEDED(native->GetUINT32(MF_MT_VIDEO_ROTATION, &rotation))) {
    Check(t->SetUINT32(MF_MT_VIDEO_ROTATION, rotation), step);
  }
  SetBt709(t.Get(), step);
  return t;
}

// Uncompressed NV12 for the H.264 encoder. Frame size and colour tags are set the same way as in
// MakeVideoEncoderType, so the two ends of the encoder agree; keep them in step.
ComPtr<IMFMediaType> MakeVideoDecoderType(IMFMediaType* native) {
  const char step[] = "decoder output";
  ComPtr<IMFMediaType> t = NewType(step);
  UINT32 width = 0, height = 0;
  Check(MFGetAttributeSize(native, MF_MT_FRAME_SIZE, &width, &height), "video size");
  Check(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), step);
  Check(t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12), step);
  Check(MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, width, height), step);
  SetBt709(t.Get(), step);
  return t;
}

// The copy lives on this stack frame, so its objects are released and Media Foundation is shut
// down before an exception reaches the caller.
void RunCompatibilityCopy(TXCompatibilityJob& job) {
  CompatibilityCopy copy(job);
  copy.Run();
}
