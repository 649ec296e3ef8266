// The sink writer over FFmpeg. MFCreateSinkWriterFromURL creates (or empties) the output file at
// once and picks the container from its extension: .mp4, .m4v, .m4a and .mov go through the mov
// muxer. A stream whose input type has its target's subtype is copied unchanged, from the codec
// parameters that the source reader's native types carry; NV12 input to an H.264 target is
// encoded with libx264 at the target's bit rate and frame rate, and PCM input to an AAC target with
// FFmpeg's AAC encoder at the target's bit rate, rate and channel count. Sample times and durations
// are kept; copied samples keep their decode times (MFSampleExtension_DecodeTimestamp) and clean
// points. The file is held with read sharing only while the writer lives, as the platform's file
// byte stream holds it, and a file that another reader or writer holds is refused.
// Left out: byte-stream outputs and writer attributes (callbacks, throttling, hardware encoders),
// encoding parameters, other containers and encoders, input formats other than NV12 and 16-bit or
// float PCM, gaps in encoded audio (its times are counted from the first sample), SendStreamTick,
// PlaceMarker, NotifyEndOfSegment, Flush, GetServiceForStream, and statistics beyond the counts
// of samples received and processed.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "../file/file_internal.h"
#include "mf_ffmpeg.h"
#include "mf_internal.h"
#include "mfreadwrite.h"

namespace wincompat::mf {
namespace {

// Media Foundation sample times and durations count 100 ns units, so one second is 10000000 ticks.
// Every conversion between sample times and stream or encoder ticks starts from this base.
const AVRational kHnsBase = {1, 10000000};

// Only a full disk and a lack of memory keep their own meaning; any other FFmpeg error is reported
// as a write fault.
HRESULT FromAvError(int err) {
  if (err == AVERROR(ENOSPC)) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  if (err == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
  return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
}

// Takes a positive errno value, so Open undoes FFmpeg's negation with AVUNERROR first. Codes not
// listed here become access denied.
HRESULT FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case ENOSPC: return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    default: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
}

// Returns null when there is no usable extension, and Open then refuses the path before it touches
// the disk. A dot that belongs to a directory does not count: "/a.mp4/out" has its last dot before
// its last slash and gives null, while "/a/OUT.MP4" is lowercased and gives "mp4".
const char* MuxerFor(const std::string& path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = (char)tolower((unsigned char)c);
  if (ext == "mp4" || ext == "m4v" || ext == "m4a") return "mp4";
  if (ext == "mov") return "mov";
  return nullptr;
}

GUID Subtype(IMFMediaType* t) {
  // Preset because the result of GetGUID is not checked.
  GUID g = GUID_NULL;
  t->GetGUID(MF_MT_SUBTYPE, &g);
  return g;
}

// The platform's colour enumerations as FFmpeg's (unknown values stay unspecified).
void ApplyColour(IMFMediaType* t, AVCodecContext* c) {
  // An absent attribute reads as 0, which matches no case in these four switches, so the encoder
  // context keeps its own default for that property.
  switch (MFGetAttributeUINT32(t, MF_MT_VIDEO_PRIMARIES, 0)) {
    case MFVideoPrimaries_BT709: c->color_primaries = AVCOL_PRI_BT709; break;
    case MFVideoPrimaries_BT2020: c->color_primaries = AVCOL_PRI_BT2020; break;
    case MFVideoPrimaries_SMPTE170M: c->color_primaries = AVCOL_PRI_SMPTE170M; break;
    default: break;
  }
  switch (MFGetAttributeUINT32(t, MF_MT_TRANSFER_FUNCTION, 0)) {
    case MFVideoTransFunc_709: c->color_trc = AVCOL_TRC_BT709; break;
    case MFVideoTransFunc_2084: c->color_trc = AVCOL_TRC_SMPTE2084; break;
    case MFVideoTransFunc_HLG: c->color_trc = AVCOL_TRC_ARIB_STD_B67; break;
    default: break;
  }
  switch (MFGetAttributeUINT32(t, MF_MT_YUV_MATRIX, 0)) {
    case MFVideoTransferMatrix_BT709: c->colorspace = AVCOL_SPC_BT709; break;
    case MFVideoTransferMatrix_BT601: c->colorspace = AVCOL_SPC_SMPTE170M; break;
    case MFVideoTransferMatrix_BT2020_10: c->colorspace = AVCOL_SPC_BT2020_NCL; break;
    default: break;
  }
  switch (MFGetAttributeUINT32(t, MF_MT_VIDEO_NOMINAL_RANGE, 0)) {
    case MFNominalRange_16_235: c->color_range = AVCOL_RANGE_MPEG; break;
    case MFNominalRange_0_255: c->color_range = AVCOL_RANGE_JPEG; break;
    default: break;
  }
}

// Settled per stream by SetInputMediaType, or by BeginWriting when no input type was set. It
// decides which of CopyPacket, EncodePicture and EncodePcm receives the samples.
enum class Kind { Copy, EncodeVideo, EncodeAudio };

// Everything one output stream needs on its way from input type to muxer. Which members are filled
// depends on kind: a copied stream uses copyParams and copyBase, an encoded one uses enc and frame
// with either the picture or the PCM members. It owns its FFmpeg objects through raw pointers, so
// it must not be copied.
struct OutStream {
  ComPtr<IMFMediaType> target, input;
  // Borrowed: the stream belongs to the format context, so the destructor leaves it alone.
  AVStream* st = nullptr;
  bool video = false;
  Kind kind = Kind::Copy;
  // Null means that the target type carried no codec parameters, so the stream can be copied only
  // if the input type supplies them.
  AVCodecParameters* copyParams = nullptr;
  AVRational copyBase{0, 1};
  AVCodecContext* enc = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  // The last times handed on, kept so that the next can be forced to rise: lastDts for copied
  // packets, lastPts for encoded pictures. INT64_MIN means that none has been sent yet.
  int64_t lastDts = INT64_MIN, lastPts = INT64_MIN;
  uint64_t received = 0, processed = 0;
  // NV12 input: the stored picture and the part of it that is shown.
  UINT32 inWidth = 0, inHeight = 0, showX = 0, showY = 0, showWidth = 0, showHeight = 0;
  LONG inStride = 0;
  SwsContext* sws = nullptr;
  // PCM input.
  UINT32 inRate = 0, inChannels = 0, inBits = 0;
  bool inFloat = false;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  int64_t audioPts = AV_NOPTS_VALUE;  // in 1/rate of the encoder

  // FFmpeg's free functions used here accept objects that were never allocated, so a stream whose
  // setup stopped halfway, or a scratch one, can be destroyed as well.
  ~OutStream() {
    avcodec_parameters_free(&copyParams);
    avcodec_free_context(&enc);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
  }
};

// The writer moves one way through Setup, Writing and Finalized. Streams are added in Setup,
// samples are taken in Writing, and Finalized accepts neither. The public methods that touch this
// state take lock_, and the private helpers rely on their caller holding it.
class SinkWriter final : public UnknownImpl<IMFSinkWriter> {
 public:
  ~SinkWriter() override {
    if (fmt_ && fmt_->pb) avio_closep(&fmt_->pb);  // a writer never finalised leaves what it wrote
    if (registered_) files::UnregisterOpen(this);
    // The streams' encoders and packets go first, then the format context, which owns the AVStream
    // objects that they point to.
    streams_.clear();
    avformat_free_context(fmt_);
  }

  HRESULT Open(const std::string& path) {
    const char* muxer = MuxerFor(path);
    if (!muxer) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
      // Only a regular file: opening a FIFO or device for writing could block for ever.
      if (!S_ISREG(sb.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
      // The check comes before avio_open because opening for writing empties an existing file. A
      // refused file must keep its contents.
      if (!files::ShareAllows(sb, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ)) {
        return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
      }
    }
    // If a later step fails, fmt_ stays set and the destructor frees it.
    if (avformat_alloc_output_context2(&fmt_, nullptr, muxer, path.c_str()) < 0 || !fmt_) return E_OUTOFMEMORY;
    int r = avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return FromErrno(AVUNERROR(r));
    // Asked again because the file may not have existed before avio_open created it, and the
    // registration needs the identity of the real file.
    if (stat(path.c_str(), &sb) == 0) {
      files::RegisterOpen(sb, this, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
      registered_ = true;
    }
    return S_OK;
  }

  // Decides whether the target can be copied or must be encoded. A target that carries codec
  // parameters only has to fit the container; without them, it must be H.264 with a frame size or
  // AAC with a usable rate and channel count.
  STDMETHODIMP AddStream(IMFMediaType* target, DWORD* index) override {
    WINC_FAULT_HR("IMFSinkWriter::AddStream");
    if (!target || !index) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (state_ != State::Setup) return MF_E_INVALIDREQUEST;
    GUID major = GUID_NULL;
    if (FAILED(target->GetGUID(MF_MT_MAJOR_TYPE, &major))) return MF_E_INVALIDMEDIATYPE;
    if (major != MFMediaType_Video && major != MFMediaType_Audio) return MF_E_INVALIDMEDIATYPE;
    auto s = std::make_unique<OutStream>();
    s->video = major == MFMediaType_Video;
    s->target = CopyMediaType(target);
    s->copyParams = avcodec_parameters_alloc();
    if (!s->copyParams) return E_OUTOFMEMORY;
    if (SUCCEEDED(LoadCodecParameters(target, s->copyParams, &s->copyBase))) {
      // FFmpeg answers 1 when the container can store the codec. Zero and negative answers, the
      // latter meaning that it does not know, are both refused.
      if (avformat_query_codec(fmt_->oformat, s->copyParams->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
        return MF_E_INVALIDMEDIATYPE;
      }
    } else {
      // Freed and thereby set to null, which is how SetInputMediaType and BeginWriting later see
      // that the target has no copy description.
      avcodec_parameters_free(&s->copyParams);
      UINT32 a = 0, b = 0;
      if (s->video) {
        if (Subtype(target) != MFVideoFormat_H264) return MF_E_INVALIDMEDIATYPE;
        if (FAILED(MFGetAttributeSize(target, MF_MT_FRAME_SIZE, &a, &b)) || !a || !b) return MF_E_INVALIDMEDIATYPE;
      } else {
        if (Subtype(target) != MFAudioFormat_AAC) return MF_E_INVALIDMEDIATYPE;
        a = MFGetAttributeUINT32(target, MF_MT_AUDIO_NUM_CHANNELS, 0);
        b = MFGetAttributeUINT32(target, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
        // One to eight channels and 8000 to 96000 Hz are accepted, so 48000 Hz stereo passes and
        // 192000 Hz is refused here rather than when the encoder is opened.
        if (a < 1 || a > 8 || b < 8000 || b > 96000) return MF_E_INVALIDMEDIATYPE;
      }
    }
    // Created only after every check on the type, since a stream cannot be taken out of the format
    // context again. This keeps the muxer's stream numbers equal to the positions in streams_.
    s->st = avformat_new_stream(fmt_, nullptr);
    if (!s->st) return E_OUTOFMEMORY;
    *index = (DWORD)streams_.size();
    streams_.push_back(std::move(s));
    return S_OK;
  }

  // Compares the input with the target to choose between copying and encoding. It is allowed in
  // Setup and also while writing, where the PCM or picture layout may change between samples.
  STDMETHODIMP SetInputMediaType(DWORD index, IMFMediaType* input, IMFAttributes*) override {
    WINC_FAULT_HR("IMFSinkWriter::SetInputMediaType");
    if (!input) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (state_ == State::Finalized) return MF_E_INVALIDREQUEST;
    if (index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    OutStream& s = *streams_[index];
    GUID major = GUID_NULL;
    if (FAILED(input->GetGUID(MF_MT_MAJOR_TYPE, &major))) return MF_E_INVALIDMEDIATYPE;
    if (major != (s.video ? MFMediaType_Video : MFMediaType_Audio)) return MF_E_INVALIDMEDIATYPE;
    const GUID in = Subtype(input), out = Subtype(s.target.Get());
    Kind kind;
    // Equal subtypes mean that no conversion is wanted, so the data goes through as it is,
    // provided that codec parameters are known from either type.
    if (in == out) {
      if (!s.copyParams) {
        // The target came without the copy description: the input type may carry it.
        AVCodecParameters* p = avcodec_parameters_alloc();
        if (!p || FAILED(LoadCodecParameters(input, p, &s.copyBase))) {
          avcodec_parameters_free(&p);
          return MF_E_INVALIDMEDIATYPE;
        }
        s.copyParams = p;
      }
      kind = Kind::Copy;
    } else if (s.video && in == MFVideoFormat_NV12 && out == MFVideoFormat_H264) {
      kind = Kind::EncodeVideo;
    } else if (!s.video && (in == MFAudioFormat_PCM || in == MFAudioFormat_Float) && out == MFAudioFormat_AAC) {
      kind = Kind::EncodeAudio;
    } else {
      return MF_E_TOPO_CODEC_NOT_FOUND;
    }
    // While writing, a new input type may change the picture or the PCM layout, not the kind.
    if (state_ == State::Writing && kind != s.kind) return MF_E_INVALIDMEDIATYPE;
    OutStream probe;  // checked on a scratch copy so that a refused type changes nothing
    HRESULT hr = kind == Kind::EncodeVideo ? ReadPicture(input, probe)
                 : kind == Kind::EncodeAudio ? ReadPcm(input, probe)
                                             : S_OK;
    if (FAILED(hr)) return hr;
    s.kind = kind;
    s.input = CopyMediaType(input);
    if (kind == Kind::EncodeVideo) {
      // The same type has just passed on the scratch stream, so the result need not be checked
      // again.
      ReadPicture(input, s);
      sws_freeContext(s.sws);
      s.sws = nullptr;
    } else if (kind == Kind::EncodeAudio) {
      ReadPcm(input, s);
      // Before writing starts there is no encoder to convert for, and OpenEncoder creates the
      // resampler then. While writing, the resampler must be rebuilt at once to match the new PCM
      // layout.
      if (state_ == State::Writing) hr = OpenResampler(s);
    }
    return hr;
  }

  // Prepares each stream and then writes the container header. The state changes only after the
  // header succeeds, so WriteSample stays refused when any step fails.
  STDMETHODIMP BeginWriting() override {
    WINC_FAULT_HR("IMFSinkWriter::BeginWriting");
    std::lock_guard<std::mutex> g(lock_);
    if (state_ != State::Setup || streams_.empty()) return MF_E_INVALIDREQUEST;
    for (auto& s : streams_) {
      if (!s->input) {
        if (!s->copyParams) return MF_E_INVALIDMEDIATYPE;  // an encoder needs its input type
        s->kind = Kind::Copy;
      }
      HRESULT hr = s->kind == Kind::Copy ? PrepareCopy(*s) : OpenEncoder(*s);
      if (FAILED(hr)) return hr;
      s->pkt = av_packet_alloc();
      if (!s->pkt) return E_OUTOFMEMORY;
      UINT32 rotation = 0;
      // The remainder test skips full turns: 90 gets a display matrix, while 0 and 360 do not.
      if (s->video && SUCCEEDED(s->target->GetUINT32(MF_MT_VIDEO_ROTATION, &rotation)) && rotation % 360) {
        uint8_t* m = av_stream_new_side_data(s->st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        // Both the platform's attribute and this call take the clockwise angle.
        if (m) av_display_rotation_set((int32_t*)m, (double)rotation);
      }
    }
    // The header needs the codec parameters and time base of every stream, so it follows the loop.
    // The muxer may replace a stream's time base here, which is why later code reads st->time_base
    // afresh instead of keeping the requested value.
    int r = avformat_write_header(fmt_, nullptr);
    if (r < 0) return r == AVERROR(EINVAL) ? MF_E_INVALIDMEDIATYPE : FromAvError(r);
    state_ = State::Writing;
    return S_OK;
  }

  // Hands the sample to the copy, picture or PCM path. A sample counts as received once it has a
  // time, and as processed only when its path succeeds, so the two counts differ by the failed
  // samples.
  STDMETHODIMP WriteSample(DWORD index, IMFSample* sample) override {
    WINC_FAULT_HR("IMFSinkWriter::WriteSample");
    if (!sample) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (state_ != State::Writing) return MF_E_INVALIDREQUEST;
    if (index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    OutStream& s = *streams_[index];
    LONGLONG time = 0, duration = 0;
    if (FAILED(sample->GetSampleTime(&time))) return MF_E_NO_SAMPLE_TIMESTAMP;
    if (FAILED(sample->GetSampleDuration(&duration))) duration = 0;
    ++s.received;
    ComPtr<IMFMediaBuffer> buffer;
    DWORD count = 0;
    sample->GetBufferCount(&count);
    // A single buffer is used directly, which lets PacketOf recognise a demuxed packet inside it.
    // Several buffers are joined first, because the paths below take one block.
    HRESULT hr = count == 1 ? sample->GetBufferByIndex(0, &buffer) : sample->ConvertToContiguousBuffer(&buffer);
    if (FAILED(hr)) return hr;
    DWORD packetLength = 0;
    const AVPacket* packet = s.kind == Kind::Copy ? PacketOf(buffer.Get(), &packetLength) : nullptr;
    if (packet) {
      // A packet the source reader demuxed is muxed as it is, without a copy of its data.
      if (av_packet_ref(s.pkt, packet) < 0) return E_OUTOFMEMORY;
      // The buffer's reported length overrides the size that came with the packet reference.
      s.pkt->size = (int)packetLength;
      hr = CopyPacket(s, sample, nullptr, 0, time, duration);
    } else if (s.kind == Kind::EncodeVideo) {
      // EncodePicture locks the buffer itself, since it prefers the 2D lock and the buffer's own
      // pitch.
      hr = EncodePicture(s, buffer.Get(), time);
    } else {
      BYTE* data = nullptr;
      DWORD length = 0;
      hr = buffer->Lock(&data, nullptr, &length);
      if (FAILED(hr)) return hr;
      // Both callees copy or convert the bytes before they return, so the buffer can be unlocked
      // straight afterwards.
      hr = s.kind == Kind::Copy ? CopyPacket(s, sample, data, length, time, duration)
                                : EncodePcm(s, data, length, time);
      buffer->Unlock();
    }
    if (SUCCEEDED(hr)) ++s.processed;
    return hr;
  }

  STDMETHODIMP SendStreamTick(DWORD, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP PlaceMarker(DWORD, LPVOID) override { return E_NOTIMPL; }
  STDMETHODIMP NotifyEndOfSegment(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Flush(DWORD) override { return E_NOTIMPL; }

  // Empties resamplers and encoders, then writes the trailer and closes the file. The first error
  // is the one returned, but the later steps still run, so a failing stream does not keep the file
  // from being closed.
  STDMETHODIMP Finalize() override {
    WINC_FAULT_HR("IMFSinkWriter::Finalize");
    std::lock_guard<std::mutex> g(lock_);
    if (state_ != State::Writing) return MF_E_INVALIDREQUEST;
    // Set before the work starts, so a second call is refused even if this one fails.
    state_ = State::Finalized;
    HRESULT result = S_OK;
    for (auto& s : streams_) {
      HRESULT hr = S_OK;
      if (s->kind == Kind::EncodeAudio) hr = DrainPcm(*s);
      // A null frame tells the encoder that the input has ended and brings out the packets it
      // still holds. Audio must pass DrainPcm first, because no frame can follow the end.
      if (SUCCEEDED(hr) && s->kind != Kind::Copy) hr = SendFrame(*s, nullptr);
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      // One stream without a successful sample is enough for this result, even if the others were
      // written.
      if (s->processed == 0 && SUCCEEDED(result)) result = MF_E_SINK_NO_SAMPLES_PROCESSED;
    }
    int r = av_write_trailer(fmt_);
    if (r < 0 && SUCCEEDED(result)) result = FromAvError(r);
    // This also sets pb to null, so the destructor does not close the file again.
    r = avio_closep(&fmt_->pb);
    if (r < 0 && SUCCEEDED(result)) result = FromAvError(r);
    if (registered_) files::UnregisterOpen(this), registered_ = false;
    return result;
  }

  STDMETHODIMP GetServiceForStream(DWORD, REFGUID, REFIID, LPVOID* ppv) override {
    if (ppv) *ppv = nullptr;
    return MF_E_UNSUPPORTED_SERVICE;
  }

  STDMETHODIMP GetStatistics(DWORD index, MF_SINK_WRITER_STATISTICS* stats) override {
    if (!stats) return E_POINTER;
    // The caller must fill in cb beforehand; a structure of another size is refused before
    // anything is written to it.
    if (stats->cb != sizeof(MF_SINK_WRITER_STATISTICS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    if (index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    memset(stats, 0, sizeof *stats);
    stats->cb = sizeof *stats;
    stats->qwNumSamplesReceived = streams_[index]->received;
    stats->qwNumSamplesProcessed = streams_[index]->processed;
    return S_OK;
  }

 private:
  enum class State { Setup, Writing, Finalized };

  // Fills the stored size, the shown rectangle and the stride. Without a display aperture the
  // whole picture is shown. With a stored 1920x1088 and an aperture of 1920x1080 at 0,0, the last
  // eight rows are left out.
  static HRESULT ReadPicture(IMFMediaType* t, OutStream& s) {
    if (FAILED(MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &s.inWidth, &s.inHeight)) || !s.inWidth || !s.inHeight) {
      return MF_E_INVALIDMEDIATYPE;
    }
    s.showX = s.showY = 0;
    s.showWidth = s.inWidth;
    s.showHeight = s.inHeight;
    MFVideoArea area{};
    UINT32 got = 0;
    if (SUCCEEDED(t->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (UINT8*)&area, sizeof area, &got)) && got == sizeof area) {
      const LONG x = area.OffsetX.value, y = area.OffsetY.value;
      if (x < 0 || y < 0 || area.Area.cx <= 0 || area.Area.cy <= 0 || (UINT32)(x + area.Area.cx) > s.inWidth ||
          (UINT32)(y + area.Area.cy) > s.inHeight) {
        return MF_E_INVALIDMEDIATYPE;
      }
      // NV12 has one chroma pair for each 2x2 block of pixels, so the origin must be even: an
      // offset of 5 becomes 4. Rounding down keeps the rectangle inside the stored picture.
      s.showX = (UINT32)x & ~1u;
      s.showY = (UINT32)y & ~1u;
      s.showWidth = (UINT32)area.Area.cx;
      s.showHeight = (UINT32)area.Area.cy;
    }
    UINT32 stride = 0;
    // The attribute is unsigned but holds a signed stride, hence the cast. Without it, rows are
    // taken to be as wide as the picture, one byte per luma pixel.
    s.inStride = SUCCEEDED(t->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) ? (LONG)stride : (LONG)s.inWidth;
    return S_OK;
  }

  static HRESULT ReadPcm(IMFMediaType* t, OutStream& s) {
    s.inFloat = Subtype(t) == MFAudioFormat_Float;
    s.inRate = MFGetAttributeUINT32(t, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
    s.inChannels = MFGetAttributeUINT32(t, MF_MT_AUDIO_NUM_CHANNELS, 0);
    s.inBits = MFGetAttributeUINT32(t, MF_MT_AUDIO_BITS_PER_SAMPLE, s.inFloat ? 32 : 16);
    // Float must be 32-bit and integer PCM 16-bit, the two layouts that OpenResampler can
    // describe. The bound on inChannels also keeps EncodePcm from dividing by zero.
    if (s.inRate < 1000 || s.inChannels < 1 || s.inChannels > 8 || s.inBits != (s.inFloat ? 32u : 16u)) {
      return MF_E_INVALIDMEDIATYPE;
    }
    return S_OK;
  }

  HRESULT PrepareCopy(OutStream& s) {
    if (avcodec_parameters_copy(s.st->codecpar, s.copyParams) < 0) return E_OUTOFMEMORY;
    s.st->codecpar->codec_tag = 0;  // the muxer picks the tag of its own container
    // The source's own time base keeps copied times exact where it is known; otherwise the 100 ns
    // unit is used.
    s.st->time_base = s.copyBase.num > 0 && s.copyBase.den > 0 ? s.copyBase : kHnsBase;
    return S_OK;
  }

  // Sets up the encoder from the target type, opens it and passes its parameters to the muxer
  // stream. For audio it also creates the fifo and resampler that lie between the PCM input and
  // the encoder.
  HRESULT OpenEncoder(OutStream& s) {
    const AVCodec* codec = s.video ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
    s.enc = avcodec_alloc_context3(codec);
    s.frame = av_frame_alloc();
    if (!s.enc || !s.frame) return E_OUTOFMEMORY;
    IMFMediaType* t = s.target.Get();
    AVCodecContext* c = s.enc;
    // Containers with this flag keep the codec headers once in the file header instead of in the
    // packets. It has to be set before the encoder is opened.
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const UINT64 bitRate = MFGetAttributeUINT32(t, s.video ? MF_MT_AVG_BITRATE : MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0);
    if (s.video) {
      UINT32 w = 0, h = 0, num = 0, den = 0;
      MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &w, &h);
      // A target without a usable frame rate is treated as 30 frames per second.
      if (FAILED(MFGetAttributeRatio(t, MF_MT_FRAME_RATE, &num, &den)) || !num || !den) num = 30, den = 1;
      c->width = (int)w;
      c->height = (int)h;
      c->pix_fmt = AV_PIX_FMT_NV12;
      c->framerate = AVRational{(int)num, (int)den};
      // One tick is one frame period, the inverse of the frame rate: 30000/1001 frames per second
      // gives ticks of 1001/30000 s. SendFrame relies on this when it gives a packet a duration of
      // 1.
      c->time_base = AVRational{(int)den, (int)num};
      if (bitRate) c->bit_rate = (int64_t)bitRate;
      UINT32 parNum = 1, parDen = 1;
      if (SUCCEEDED(MFGetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, &parNum, &parDen)) && parNum && parDen) {
        c->sample_aspect_ratio = AVRational{(int)parNum, (int)parDen};
      }
      c->field_order = AV_FIELD_PROGRESSIVE;
      c->thread_count = 0;  // as many threads as the encoder finds useful, as the platform's encoder uses
      ApplyColour(t, c);
    } else {
      const UINT32 rate = MFGetAttributeUINT32(t, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
      c->sample_rate = (int)rate;
      av_channel_layout_default(&c->ch_layout, (int)MFGetAttributeUINT32(t, MF_MT_AUDIO_NUM_CHANNELS, 0));
      c->sample_fmt = AV_SAMPLE_FMT_FLTP;
      c->time_base = AVRational{1, (int)rate};
      // The audio attribute is in bytes per second and FFmpeg wants bits: 24000 becomes 192000.
      // Without the attribute, 128000 bits per second are used.
      c->bit_rate = bitRate ? (int64_t)bitRate * 8 : 128000;
    }
    if (avcodec_open2(c, codec, nullptr) < 0) return MF_E_INVALIDMEDIATYPE;
    // Must follow avcodec_open2, which produces the codec headers that are copied here.
    if (avcodec_parameters_from_context(s.st->codecpar, c) < 0) return E_OUTOFMEMORY;
    s.st->time_base = c->time_base;
    if (!s.video) {
      // This is only the starting capacity; the fifo grows when more is written to it.
      s.fifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, std::max(c->frame_size, 1024));
      if (!s.fifo) return E_OUTOFMEMORY;
      return OpenResampler(s);
    }
    return S_OK;
  }

  // Builds the converter from the current PCM input to the encoder's rate, channel layout and
  // planar float samples. It replaces any earlier one, so it also serves a change of input type.
  HRESULT OpenResampler(OutStream& s) {
    if (!s.enc) return S_OK;  // opened with the encoder
    swr_free(&s.swr);
    AVChannelLayout in{};
    av_channel_layout_default(&in, (int)s.inChannels);
    int r = swr_alloc_set_opts2(&s.swr, &s.enc->ch_layout, s.enc->sample_fmt, s.enc->sample_rate, &in,
                                s.inFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16, (int)s.inRate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (r < 0 || swr_init(s.swr) < 0) return MF_E_INVALIDMEDIATYPE;
    return S_OK;
  }

  // Sends a frame (null: the end) and muxes every packet the encoder gives back.
  HRESULT SendFrame(OutStream& s, AVFrame* frame) {
    int r = avcodec_send_frame(s.enc, frame);
    if (r < 0) return MF_E_INVALID_STREAM_DATA;
    for (;;) {
      r = avcodec_receive_packet(s.enc, s.pkt);
      // EAGAIN means that the encoder wants more input before it gives another packet, and EOF
      // that it is fully drained. Both are normal ends of this loop.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
      if (r < 0) return MF_E_INVALID_STREAM_DATA;
      // Video packets last one frame (the encoder's time base is the frame period), so that the
      // track's last picture is inside its edit.
      if (s.video && s.pkt->duration <= 0) s.pkt->duration = 1;
      // The encoder counts in its own ticks and the muxer may have chosen others. With 1/30 and
      // 1/15360, a time of 2 becomes 1024.
      av_packet_rescale_ts(s.pkt, s.enc->time_base, s.st->time_base);
      s.pkt->stream_index = s.st->index;
      // Takes over the packet's reference and leaves s.pkt blank, ready for the next packet.
      r = av_interleaved_write_frame(fmt_, s.pkt);
      if (r < 0) return FromAvError(r);
    }
  }

  // Gives the packet its times, key flag and stream number, then muxes it. With null data, the
  // caller has already put a reference to a demuxed packet into s.pkt.
  HRESULT CopyPacket(OutStream& s, IMFSample* sample, const BYTE* data, DWORD length, LONGLONG time,
                     LONGLONG duration) {
    AVPacket* p = s.pkt;
    if (data) {  // otherwise the packet already holds the data
      if (av_new_packet(p, (int)length) < 0) return E_OUTOFMEMORY;
      memcpy(p->data, data, length);
    }
    // Clears flags brought along by a referenced packet, so that the key flag depends on the
    // sample's clean point alone.
    p->flags = 0;
    const AVRational tb = s.st->time_base;
    // For example, a sample time of 333667 in a 1/30000 base becomes 1001.
    p->pts = av_rescale_q(time, kHnsBase, tb);
    // Without a decode time the muxer derives one from the presentation times and the stream's
    // reordering delay. Decode times must rise; one that does not is moved just past the last.
    UINT64 decode = 0;
    p->dts = AV_NOPTS_VALUE;
    if (SUCCEEDED(sample->GetUINT64(MFSampleExtension_DecodeTimestamp, &decode))) {
      p->dts = av_rescale_q((int64_t)decode, kHnsBase, tb);
      if (s.lastDts != INT64_MIN && p->dts <= s.lastDts) p->dts = s.lastDts + 1;
      // A picture cannot be shown before it is decoded. If the last decode time was 1000 and both
      // times are now 1000, both become 1001.
      if (p->pts < p->dts) p->pts = p->dts;
      s.lastDts = p->dts;
    }
    p->duration = duration > 0 ? av_rescale_q(duration, kHnsBase, tb) : 0;
    // Without the attribute, audio samples count as clean points and video samples do not.
    UINT32 clean = s.video ? 0 : 1;
    sample->GetUINT32(MFSampleExtension_CleanPoint, &clean);
    if (clean) p->flags |= AV_PKT_FLAG_KEY;
    p->stream_index = s.st->index;
    int r = av_interleaved_write_frame(fmt_, p);
    av_packet_unref(p);
    return r < 0 ? FromAvError(r) : S_OK;
  }

  // Finds the shown part of the NV12 picture, scales it if its size differs from the target's, and
  // sends it to the encoder. The buffer stays locked until the encoder has taken the frame,
  // because the frame may point straight into it.
  HRESULT EncodePicture(OutStream& s, IMFMediaBuffer* buffer, LONGLONG time) {
    ComPtr<IMF2DBuffer> planes;
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    bool locked2d = false;
    HRESULT hr;
    if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMF2DBuffer), (void**)&planes))) {
      hr = planes->Lock2D(&scan0, &pitch);
      if (FAILED(hr)) return hr;
      locked2d = true;
    } else {
      DWORD length = 0;
      hr = buffer->Lock(&scan0, nullptr, &length);
      if (FAILED(hr)) return hr;
      pitch = s.inStride;
      // NV12 takes one and a half bytes per pixel, so a stride of 1920 and 1080 rows need 3110400
      // bytes. The 64-bit product cannot wrap, and a stride that is not positive is refused for a
      // plain buffer.
      if (pitch <= 0 || (uint64_t)pitch * s.inHeight * 3 / 2 > length) {
        buffer->Unlock();
        return MF_E_BUFFERTOOSMALL;
      }
    }
    const uint8_t* y = scan0 + (size_t)pitch * s.showY + s.showX;
    // Chroma starts after all stored luma rows, not just the shown ones, and has one row for every
    // two of luma. With pitch 1920, stored height 1088 and showY 8, it begins at 2088960 + 4 *
    // 1920 = 2096640. The horizontal offset equals luma's because each U and V pair spans two
    // pixels.
    const uint8_t* uv = scan0 + (size_t)pitch * s.inHeight + (size_t)pitch * (s.showY / 2) + s.showX;
    AVFrame* f = s.frame;
    av_frame_unref(f);
    f->format = AV_PIX_FMT_NV12;
    f->width = s.enc->width;
    f->height = s.enc->height;
    if (s.showWidth == (UINT32)s.enc->width && s.showHeight == (UINT32)s.enc->height) {
      f->data[0] = (uint8_t*)y;
      f->data[1] = (uint8_t*)uv;
      f->linesize[0] = f->linesize[1] = (int)pitch;  // the encoder copies what it keeps
    } else {
      // A picture of another size is scaled to the target's.
      if (av_frame_get_buffer(f, 0) < 0) hr = E_OUTOFMEMORY;
      // Reuses the existing scaler while the sizes stay the same and builds a new one when they
      // change.
      s.sws = sws_getCachedContext(s.sws, (int)s.showWidth, (int)s.showHeight, AV_PIX_FMT_NV12, s.enc->width,
                                   s.enc->height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!s.sws) hr = MF_E_INVALIDMEDIATYPE;
      if (SUCCEEDED(hr)) {
        const uint8_t* src[4] = {y, uv, nullptr, nullptr};
        int lines[4] = {(int)pitch, (int)pitch, 0, 0};
        sws_scale(s.sws, src, lines, 0, (int)s.showHeight, f->data, f->linesize);
      }
    }
    if (SUCCEEDED(hr)) {
      int64_t pts = av_rescale_q(time, kHnsBase, s.enc->time_base);
      // The encoder needs rising times, but two close samples can round to the same frame period.
      // If both give 5, the second is sent as 6.
      if (s.lastPts != INT64_MIN && pts <= s.lastPts) pts = s.lastPts + 1;
      s.lastPts = pts;
      f->pts = pts;
      hr = SendFrame(s, f);
    }
    // Drops the frame's pointers into the buffer before the buffer is unlocked.
    av_frame_unref(f);
    if (locked2d) {
      planes->Unlock2D();
    } else {
      buffer->Unlock();
    }
    return hr;
  }

  HRESULT EncodePcm(OutStream& s, const BYTE* data, DWORD length, LONGLONG time) {
    // Counts samples per channel: 16-bit stereo takes 4 bytes each, so 4096 bytes give 1024. Bytes
    // left over after the last whole one are ignored.
    const int frames = (int)(length / (s.inChannels * s.inBits / 8));
    if (frames <= 0) return S_OK;
    // Only the first sample's time sets the audio clock: 10000000, one second, becomes 48000 at
    // 48000 Hz. EncodeFifo then advances it by the samples it encodes.
    if (s.audioPts == AV_NOPTS_VALUE) s.audioPts = av_rescale_q(time, kHnsBase, s.enc->time_base);
    const uint8_t* in[1] = {data};
    return Resample(s, in, frames);
  }

  // Converts PCM into the fifo (null input drains the resampler) and encodes every whole frame.
  HRESULT Resample(OutStream& s, const uint8_t** in, int frames) {
    // An upper bound that includes what the resampler still holds from earlier calls, so the
    // output arrays are large enough for both.
    const int room = swr_get_out_samples(s.swr, frames);
    if (room > 0) {
      uint8_t** out = nullptr;
      if (av_samples_alloc_array_and_samples(&out, nullptr, s.enc->ch_layout.nb_channels, room, s.enc->sample_fmt,
                                             0) < 0) {
        return E_OUTOFMEMORY;
      }
      int n = swr_convert(s.swr, out, room, in, in ? frames : 0);
      if (n > 0) av_audio_fifo_write(s.fifo, (void**)out, n);
      // All channels share one allocation that starts at out[0], so it is freed first and the
      // array of pointers after it.
      av_freep(&out[0]);
      av_freep(&out);
      if (n < 0) return MF_E_INVALID_STREAM_DATA;
    }
    return EncodeFifo(s, false);
  }

  // Cuts the fifo into frames of the size that the encoder expects. With 2500 samples and a size
  // of 1024, two frames are sent and 452 samples wait for more input; when last is set, they go
  // out as a short frame.
  HRESULT EncodeFifo(OutStream& s, bool last) {
    const int size = s.enc->frame_size > 0 ? s.enc->frame_size : 1024;
    while (av_audio_fifo_size(s.fifo) >= size || (last && av_audio_fifo_size(s.fifo) > 0)) {
      const int n = std::min(size, av_audio_fifo_size(s.fifo));
      AVFrame* f = s.frame;
      av_frame_unref(f);
      f->format = s.enc->sample_fmt;
      f->sample_rate = s.enc->sample_rate;
      av_channel_layout_copy(&f->ch_layout, &s.enc->ch_layout);
      // A short last frame is padded with silence unless the encoder takes it as it is.
      const bool small = (s.enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
      f->nb_samples = small ? n : size;
      if (av_frame_get_buffer(f, 0) < 0) return E_OUTOFMEMORY;
      if (n < f->nb_samples) {
        av_samples_set_silence(f->data, n, f->nb_samples - n, f->ch_layout.nb_channels, (AVSampleFormat)f->format);
      }
      av_audio_fifo_read(s.fifo, (void**)f->data, n);
      f->pts = s.audioPts;
      // Advances by the real samples without the padding. Only the last frame can be short, so the
      // times stay continuous.
      s.audioPts += n;
      HRESULT hr = SendFrame(s, f);
      av_frame_unref(f);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT DrainPcm(OutStream& s) {
    // No PCM ever arrived, so neither the resampler nor the fifo holds anything to encode.
    if (s.audioPts == AV_NOPTS_VALUE) return S_OK;
    HRESULT hr = Resample(s, nullptr, 0);
    return SUCCEEDED(hr) ? EncodeFifo(s, true) : hr;
  }

  std::mutex lock_;
  State state_ = State::Setup;
  AVFormatContext* fmt_ = nullptr;
  bool registered_ = false;
  // The pointers keep each OutStream at one address while the vector grows, so it is never copied
  // or moved.
  std::vector<std::unique_ptr<OutStream>> streams_;
};

}  // namespace
}  // namespace wincompat::mf

using namespace wincompat::mf;

extern "C" HRESULT WINAPI MFCreateSinkWriterFromURL(LPCWSTR pwszOutputURL, IMFByteStream* pByteStream,
                                                    IMFAttributes* pAttributes, IMFSinkWriter** ppSinkWriter) {
  WINC_FAULT_HR("MFCreateSinkWriterFromURL");
  if (!ppSinkWriter) return E_POINTER;
  *ppSinkWriter = nullptr;
  if (!pwszOutputURL) return E_INVALIDARG;
  if (pByteStream) return E_NOTIMPL;
  (void)pAttributes;
  if (!PlatformStarted()) return MF_E_PLATFORM_NOT_INITIALIZED;
  // This level applies to the whole process, not just to this writer.
  av_log_set_level(AV_LOG_QUIET);
  ComPtr<SinkWriter> w;
  // Attach takes over the reference that the new object starts with. If Open fails, w releases it
  // on return, and the destructor closes and frees whatever had been set up.
  w.Attach(new SinkWriter());
  HRESULT hr = w->Open(MediaHostPath(pwszOutputURL));
  if (FAILED(hr)) return hr;
  *ppSinkWriter = w.Detach();
  return S_OK;
}
