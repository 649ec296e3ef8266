// The source reader over FFmpeg: libavformat demuxes, libavcodec decodes, libswresample gives
// interleaved 16-bit or float PCM (at the source rate unless the type asks for another), and
// libswscale gives NV12 or P010 pictures in padded 2-D buffers, or RGB32 pictures when the reader
// was made with video processing enabled.
// Sample times are the container's own (edit lists are not applied), as the platform's MP4
// source reports them. Seeks go to the key frame at or before the position, and decoding
// resumes from there. Asynchronous readers deliver results on one thread of the layer, in order.
// With a DXGI device manager (MF_SOURCE_READER_D3D_MANAGER) video pictures come as slices of
// texture arrays on the manager's device, as DXVA decoders give them: the current type reports the
// native size until the first picture, which arrives with MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED
// and the padded storage size with its display aperture. Tests can make that hardware output
// unavailable per format, and SetCurrentMediaType then fails as it does without a DXVA decoder.
// PCM goes out at the channel count the current type asks for (1 to 8), mixed by libswresample's
// default matrices between the standard layouts of the two counts.
// Synchronous MF_SOURCE_READER_ANY_STREAM reads take the selected stream that is furthest behind
// in time and report each stream's end once. Compressed samples hold their demuxed packet, and
// native types carry the stream-copy description (mf_ffmpeg.h). The file is held with read
// sharing while the reader lives.
// Left out: decoding on the device itself (FFmpeg decodes on the CPU), the resampler's last few
// samples at the end of a resampled stream, resizing and deinterlacing, ANY_STREAM reads of
// asynchronous readers, stream-level presentation attributes, and OnEvent (never called).
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "../d3d11/memory_texture.h"
#include "../file/file_internal.h"
#include "mf_ffmpeg.h"
#include "mf_internal.h"
#include "mfreadwrite.h"
#include "wincompat/mf_testing.h"

namespace wincompat::mf {
namespace {

// Media Foundation times count 100 ns units, so kHns is one second. kHnsBase lets av_rescale_q
// convert straight from a stream's time base: pts 1024 in 1/48000 becomes 1024 * 10000000 / 48000
// = 213333.
constexpr LONGLONG kHns = 10000000;
const AVRational kHnsBase = {1, (int)kHns};

// Process-wide test settings shared by all readers and guarded by m. Readers hold m just long
// enough to copy a value out, and an edit function is copied first and called after m is released,
// so it may use the testing functions itself.
struct Hooks {
  std::mutex m;
  uint32_t framesPerSample = 0;
  std::function<void(IMFMediaType*)> typeEdit;
  std::function<void(IMFMediaType*)> nativeEdit;
  uint32_t emptyReads = 0;
  bool hardwareNv12 = true, hardwareP010 = true;
  std::vector<int64_t> seekPositions;
};
Hooks& H() {
  static Hooks* h = new Hooks;  // readers may still run on detached threads while the process exits
  return *h;
}

enum class Output { Compressed, Pcm16, Float32, Nv12, P010, Rgb32 };

// Decoded pictures are stored in whole macroblocks.
UINT32 StorageSize(int n) { return ((UINT32)n + 15) & ~15u; }

// Sets bits only for PCM and float sources and leaves 0 for the rest. BuildNative takes a non-zero
// value as the sign that block alignment and bits per sample can be stated.
GUID AudioSubtype(const AVCodecParameters* p, UINT32* bits) {
  *bits = 0;
  switch (p->codec_id) {
    case AV_CODEC_ID_PCM_S16LE: *bits = 16; return MFAudioFormat_PCM;
    case AV_CODEC_ID_PCM_S24LE: *bits = 24; return MFAudioFormat_PCM;
    case AV_CODEC_ID_PCM_S32LE: *bits = 32; return MFAudioFormat_PCM;
    case AV_CODEC_ID_PCM_U8: *bits = 8; return MFAudioFormat_PCM;
    case AV_CODEC_ID_PCM_F32LE: *bits = 32; return MFAudioFormat_Float;
    case AV_CODEC_ID_AAC: return MFAudioFormat_AAC;
    case AV_CODEC_ID_MP3: return MFAudioFormat_MP3;
    case AV_CODEC_ID_FLAC: return MFAudioFormat_FLAC;
    case AV_CODEC_ID_ALAC: return MFAudioFormat_ALAC;
    case AV_CODEC_ID_OPUS: return MFAudioFormat_Opus;
    case AV_CODEC_ID_AC3: return MFAudioFormat_Dolby_AC3;
    default: break;
  }
  GUID g = MFAudioFormat_PCM;
  g.Data1 = 0x10000u + (uint32_t)p->codec_id;  // a private tag: no decoder output type matches it
  return g;
}

GUID VideoSubtype(const AVCodecParameters* p) {
  switch (p->codec_id) {
    case AV_CODEC_ID_H264: return MFVideoFormat_H264;
    case AV_CODEC_ID_HEVC: return MFVideoFormat_HEVC;
    case AV_CODEC_ID_VP9: return MFVideoFormat_VP90;
    case AV_CODEC_ID_AV1: return MFVideoFormat_AV1;
    case AV_CODEC_ID_MPEG4: return MFVideoFormat_MP4V;
    default: break;
  }
  GUID g = MFVideoFormat_H264;
  // The container's own tag is used where it has one; otherwise the codec id is offset by 0x10000,
  // as for audio.
  g.Data1 = p->codec_tag ? p->codec_tag : 0x10000u + (uint32_t)p->codec_id;
  return g;
}

// Everything the reader keeps for one container stream, used with ReaderCore::work_ held. The
// struct owns the decoder, both converters and the queued packets; st belongs to the format
// context and must not be used after that is closed.
struct Stream {
  int index = 0;
  AVStream* st = nullptr;
  AVMediaType kind = AVMEDIA_TYPE_UNKNOWN;
  bool selected = false;
  ComPtr<IMFMediaType> native, current;
  Output out = Output::Compressed;
  AVCodecContext* dec = nullptr;
  SwrContext* swr = nullptr;
  SwsContext* sws = nullptr;
  // Packets demuxed while another stream was being read. NextPacket fills the queue for each
  // selected stream, so a selected stream that is not read keeps growing it until it is read,
  // flushed, deselected or the reader seeks.
  std::deque<AVPacket*> packets;
  std::deque<std::pair<ComPtr<IMFSample>, DWORD>> ready;
  // sentEof records that the decoder was given its null packet and is draining; eos that it has
  // nothing more to give. Both are needed because frames still come out between the two.
  bool sentEof = false, eos = false;
  // End of the last decoded sample. It stands in as the time of a frame without a timestamp and is
  // the time reported with the end of the stream; after a seek it is the requested position.
  LONGLONG nextTime = 0;
  // The format the current type describes; a decoded frame that differs changes the type.
  int rate = 0, channels = 0, width = 0, height = 0;
  int outChannels = 0;  // PCM channels delivered; 0 = the source's
  int outRate = 0;      // PCM rate delivered; 0 = the source's
  bool typeChanged = false;
  // ANY_STREAM reads: the time of the stream's last result, and whether its end was reported.
  LONGLONG anyTime = 0;
  bool eosDelivered = false;
  // Pictures go to textures of this device (the reader's device manager) when set.
  ComPtr<ID3D11Device> device;
  std::shared_ptr<SurfacePool> pool;
  // Set by SetCurrentType when pictures go to a device. While it holds, BuildCurrent reports the
  // unpadded size; the first picture in PushVideo clears it and rebuilds the type.
  bool awaitingFirstPicture = false;
  // Re-chunked audio not yet delivered.
  std::vector<uint8_t> pending;
  // Time of the first frame of the current run of chunks, with pendingEmitted counting the frames
  // handed out since. Chunk times are worked out from these two rather than added up, so rounding
  // errors do not build up.
  LONGLONG pendingBase = 0;
  int64_t pendingEmitted = 0;
  size_t chunkNeed = 0;  // frames the next chunk takes, so that chunks fall on multiples of the size

  ~Stream() {
    for (AVPacket* p : packets) av_packet_free(&p);
    avcodec_free_context(&dec);
    swr_free(&swr);
    sws_freeContext(sws);
  }
  int OutChannels() const { return outChannels ? outChannels : channels; }
  int OutRate() const { return outRate ? outRate : rate; }
  // Meaningful for PCM output only: stereo 16-bit gives 2 * 2 = 4 bytes, 5.1 float gives 6 * 4 =
  // 24.
  int BytesPerFrame() const { return OutChannels() * (out == Output::Pcm16 ? 2 : 4); }
  // Shared by seek, flush and deselection. It drops everything queued for the stream but does not
  // move the demuxer, so after a flush reading goes on with the next packet in the file.
  // Converters and the current type are kept.
  void ResetOutputState(LONGLONG at) {
    for (AVPacket* p : packets) av_packet_free(&p);
    packets.clear();
    ready.clear();
    pending.clear();
    pendingEmitted = 0;
    sentEof = eos = eosDelivered = false;
    nextTime = anyTime = at;
    // Besides dropping reference frames, this takes a drained decoder out of its end state,
    // without which it would refuse packets after a seek back from the end. The decoder can exist
    // even while the output is compressed.
    if (dec) avcodec_flush_buffers(dec);
  }
};

// Outcome of one read. At the end of a stream hr is a success, sample is null and flags carries
// the end-of-stream bit.
struct ReadResult {
  HRESULT hr = S_OK;
  DWORD actual = 0;
  DWORD flags = 0;
  LONGLONG ts = 0;
  ComPtr<IMFSample> sample;
};

// Does the work behind SourceReader. Three locks split the state: work_ for FFmpeg and the
// streams, qm_ for the request queue, deliver_ around callbacks. Where deliver_ and qm_ are both
// held, deliver_ is taken first; work_ is never held together with either. Keep to this, as
// callbacks call back into the reader from the worker.
class ReaderCore : public std::enable_shared_from_this<ReaderCore> {
 public:
  // The streams go first because they hold pointers into the format context, and the share
  // registration goes last so that it outlasts the open file. This also runs after a failed Open,
  // when fmt_ may still be null, which avformat_close_input accepts.
  ~ReaderCore() {
    streams_.clear();
    avformat_close_input(&fmt_);
    files::UnregisterOpen(this);
  }

  HRESULT Open(const std::string& path);
  void StartWorker();
  void StopWorker();
  // Decides the path taken in Read, Seek, Flush and OpenDecoder. It is read without a lock, so the
  // callback must be set before Open and not changed afterwards.
  bool Async() const { return callback_ != nullptr; }
  void SetCallback(ComPtr<IMFSourceReaderCallback> cb) { callback_ = std::move(cb); }
  void SetManager(ComPtr<IMFDXGIDeviceManager> manager) { manager_ = std::move(manager); }
  void EnableVideoProcessing() { videoProcessing_ = true; }

  HRESULT GetSelection(DWORD s, BOOL* selected);
  HRESULT SetSelection(DWORD s, BOOL selected);
  HRESULT NativeType(DWORD s, DWORD i, IMFMediaType** out);
  HRESULT CurrentType(DWORD s, IMFMediaType** out);
  HRESULT SetCurrentType(DWORD s, IMFMediaType* type);
  HRESULT Seek(LONGLONG hns);
  HRESULT Read(DWORD s, DWORD flags, DWORD* actual, DWORD* streamFlags, LONGLONG* ts, IMFSample** sample);
  HRESULT Flush(DWORD s);
  HRESULT Presentation(DWORD s, REFGUID key, PROPVARIANT* out);

 private:
  struct Request {
    bool flush = false;
    DWORD stream = 0;  // resolved index, or MF_SOURCE_READER_ALL_STREAMS for a flush of all
    DWORD flags = 0;
  };

  HRESULT Resolve(DWORD s, Stream** out);
  ComPtr<IMFMediaType> BuildNative(Stream& s);
  ComPtr<IMFMediaType> BuildCurrent(Stream& s);
  HRESULT OpenDecoder(Stream& s);
  HRESULT NextPacket(Stream& s, AVPacket** out);
  HRESULT PushAudio(Stream& s, AVFrame* f);
  HRESULT PushVideo(Stream& s, AVFrame* f);
  HRESULT PushRgb32(Stream& s, AVFrame* f);
  // Stamps a decoded picture's sample with its time and duration and queues it.
  HRESULT PushPicture(Stream& s, AVFrame* f, IMFMediaBuffer* buffer);
  void PushSample(Stream& s, ComPtr<IMFSample> sample);
  void EmitChunk(Stream& s, size_t frames);
  ReadResult ReadOne(Stream& s);
  void FlushStream(Stream& s);
  ReadResult ReadAny();
  void WorkerLoop();

  std::mutex work_;  // all FFmpeg state
  AVFormatContext* fmt_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
  // Shared by all streams, as they come from one demuxer. Only Seek clears it; a flush at the end
  // of the file leaves it set, and the next read ends again.
  bool demuxEof_ = false;
  bool videoProcessing_ = false;

  HRESULT ManagerDevice(ComPtr<ID3D11Device>* device);

  ComPtr<IMFSourceReaderCallback> callback_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  // Guards queue_, busy_, stop_, inFlightCancelled_, readPending_ and inFlight_.
  std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<Request> queue_;
  // busy_ and inFlight_ tell Flush what the worker has taken off the queue. A running decode
  // cannot be interrupted, so Flush marks it cancelled and the worker drops the result before
  // delivery.
  bool busy_ = false, stop_ = false, inFlightCancelled_ = false;
  bool readPending_ = false;  // a read taken from the queue whose result is not yet delivered
  Request inFlight_;
  // Held during each callback. It is recursive because a callback may call Flush on the worker
  // thread, which takes the lock again.
  std::recursive_mutex deliver_;
  std::thread worker_;
};

// Matches by substring because an FFmpeg demuxer can carry several names in one string, such as
// "mov,mp4,m4a,3gp,3g2,mj2". A short entry therefore also admits longer names: "ac3" matches
// "eac3".
bool KnownContainer(const char* name) {
  static const char* const kNames[] = {"mov", "mp4", "wav", "mp3", "aac", "flac", "asf", "matroska", "avi", "mpegts", "ac3", "w64"};
  for (const char* n : kNames)
    if (strstr(name, n)) return true;
  return false;
}

// Checks the path and the sharing rules before FFmpeg touches the file, then creates one Stream
// per container stream. A failure part way leaves the registration and the format context to the
// destructor, so the caller just drops the core.
HRESULT ReaderCore::Open(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) {
    return HRESULT_FROM_WIN32(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  }
  // Only a regular file: FFmpeg's open of a FIFO or device would block for ever.
  if (!S_ISREG(sb.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  // The platform's file source holds the file with read sharing while the reader lives.
  if (!files::ShareAllows(sb, GENERIC_READ, FILE_SHARE_READ)) return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  files::RegisterOpen(sb, this, GENERIC_READ, FILE_SHARE_READ);
  // This sets the log level for the whole process, not just for this reader.
  av_log_set_level(AV_LOG_QUIET);
  AVDictionary* opts = nullptr;
  // An option of the mov/mp4 demuxer. Demuxers that do not know it leave it in the dictionary, so
  // the dictionary has to be freed after the open whatever the result.
  av_dict_set(&opts, "ignore_editlist", "1", 0);
  int r = avformat_open_input(&fmt_, path.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) return r == AVERROR(EACCES) ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  if (!KnownContainer(fmt_->iformat->name)) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  if (avformat_find_stream_info(fmt_, nullptr) < 0) return MF_E_INVALID_FILE_FORMAT;
  bool firstAudio = true, firstVideo = true;
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    auto s = std::make_unique<Stream>();
    s->index = (int)i;
    s->st = fmt_->streams[i];
    s->kind = s->st->codecpar->codec_type;
    // FFmpeg reports cover art as a video stream with a single picture. Changing its kind here
    // keeps an MP3 with a cover from having the cover selected, or resolved, as its first video
    // stream.
    if (s->st->disposition & AV_DISPOSITION_ATTACHED_PIC) s->kind = AVMEDIA_TYPE_ATTACHMENT;
    s->rate = s->st->codecpar->sample_rate;
    s->channels = s->st->codecpar->ch_layout.nb_channels;
    s->width = s->st->codecpar->width;
    s->height = s->st->codecpar->height;
    // The platform selects the first audio and the first video stream.
    if (s->kind == AVMEDIA_TYPE_AUDIO && firstAudio) s->selected = true, firstAudio = false;
    if (s->kind == AVMEDIA_TYPE_VIDEO && firstVideo) s->selected = true, firstVideo = false;
    s->native = BuildNative(*s);
    // Until SetCurrentType is called the current type equals the native one, in line with
    // Output::Compressed, so an untouched reader hands out demuxed packets.
    s->current = CopyMediaType(s->native.Get());
    streams_.push_back(std::move(s));
  }
  if (streams_.empty()) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  return S_OK;
}

// Describes the stream as stored in the container. It depends on codecpar and the size, rate and
// channel fields, which Open must fill in first. Properties the container leaves unspecified get
// no attribute, except for a 1:1 pixel aspect ratio.
ComPtr<IMFMediaType> ReaderCore::BuildNative(Stream& s) {
  ComPtr<IMFMediaType> t = NewMediaType();
  const AVCodecParameters* p = s.st->codecpar;
  if (s.kind == AVMEDIA_TYPE_AUDIO) {
    UINT32 bits = 0;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, AudioSubtype(p, &bits));
    t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, (UINT32)s.channels);
    t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, (UINT32)s.rate);
    if (bits) {
      t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
      // Bytes for one frame across all channels: 24-bit stereo gives 24 / 8 * 2 = 6.
      t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, bits / 8 * (UINT32)s.channels);
      t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    }
    if (p->bit_rate > 0) t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, (UINT32)(p->bit_rate / 8));
  } else if (s.kind == AVMEDIA_TYPE_VIDEO) {
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, VideoSubtype(p));
    MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, (UINT32)s.width, (UINT32)s.height);
    // The average rate is unset in some files; the demuxer's base rate then serves, and without
    // either the type has no frame rate.
    AVRational fr = s.st->avg_frame_rate.num ? s.st->avg_frame_rate : s.st->r_frame_rate;
    if (fr.num > 0 && fr.den > 0) MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, (UINT32)fr.num, (UINT32)fr.den);
    AVRational par = p->sample_aspect_ratio;
    if (par.num > 0 && par.den > 0) {
      MFSetAttributeRatio(t.Get(), MF_MT_PIXEL_ASPECT_RATIO, (UINT32)par.num, (UINT32)par.den);
    } else {
      MFSetAttributeRatio(t.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    }
    t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    const uint8_t* matrix = av_stream_get_side_data(s.st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix) {
      // FFmpeg gives the counter-clockwise angle that undoes the rotation; the platform states
      // the rotation itself.
      int deg = (int)lround(-av_display_rotation_get((const int32_t*)matrix));
      // The C++ remainder keeps the sign, so a full turn is added to bring the result into 0 to
      // 359: an angle of 90 from FFmpeg gives -90 and then 270, while -90 gives 90.
      deg = ((deg % 360) + 360) % 360;
      t->SetUINT32(MF_MT_VIDEO_ROTATION, (UINT32)deg);
    }
    switch (p->color_space) {
      case AVCOL_SPC_BT709: t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709); break;
      case AVCOL_SPC_BT470BG:
      case AVCOL_SPC_SMPTE170M: t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601); break;
      case AVCOL_SPC_SMPTE240M: t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_SMPTE240M); break;
      case AVCOL_SPC_BT2020_NCL:
      case AVCOL_SPC_BT2020_CL: t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT2020_10); break;
      default: break;
    }
    switch (p->color_primaries) {
      case AVCOL_PRI_BT709: t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709); break;
      case AVCOL_PRI_BT470M: t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT470_2_SysM); break;
      case AVCOL_PRI_BT470BG: t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT470_2_SysBG); break;
      case AVCOL_PRI_SMPTE170M: t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_SMPTE170M); break;
      case AVCOL_PRI_SMPTE240M: t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_SMPTE240M); break;
      case AVCOL_PRI_BT2020: t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT2020); break;
      default: break;
    }
    if (p->color_range == AVCOL_RANGE_JPEG) t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_0_255);
    if (p->color_range == AVCOL_RANGE_MPEG) t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    switch (p->color_trc) {
      case AVCOL_TRC_SMPTE2084: t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_2084); break;
      case AVCOL_TRC_ARIB_STD_B67: t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_HLG); break;
      case AVCOL_TRC_BT709:
      case AVCOL_TRC_SMPTE170M:
      case AVCOL_TRC_BT2020_10: t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709); break;
      default: break;
    }
  } else {
    // Subtitles, data and cover pictures: every native type has a major type, and callers skip
    // the ones they do not know.
    t->SetGUID(MF_MT_MAJOR_TYPE, WINC_MFMediaType_Other);
    // Returns before the codec parameters and bit rate are attached, so these streams have a major
    // type and nothing else.
    return t;
  }
  StoreCodecParameters(t.Get(), p, s.st->time_base);
  if (p->bit_rate > 0) t->SetUINT32(MF_MT_AVG_BITRATE, (UINT32)std::min<int64_t>(p->bit_rate, UINT32_MAX));
  return t;
}

// Derives the type wholly from the Stream's fields, so out, the size or rate fields, outChannels,
// outRate, device and awaitingFirstPicture must be up to date before the call. It returns a new
// object and does not store it.
ComPtr<IMFMediaType> ReaderCore::BuildCurrent(Stream& s) {
  if (s.out == Output::Compressed) return CopyMediaType(s.native.Get());
  ComPtr<IMFMediaType> t = NewMediaType();
  if (s.out == Output::Pcm16 || s.out == Output::Float32) {
    UINT32 bits = s.out == Output::Pcm16 ? 16 : 32;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, s.out == Output::Pcm16 ? MFAudioFormat_PCM : MFAudioFormat_Float);
    const UINT32 channels = (UINT32)s.OutChannels();
    t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, (UINT32)s.OutRate());
    t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
    t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, bits / 8 * channels);
    // For 48000 Hz stereo 16-bit this is 2 * 2 * 48000 = 192000.
    t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, bits / 8 * channels * (UINT32)s.OutRate());
    t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    return t;
  }
  // Video: the native description (size, rate, rotation, colour) with the picture format. As the
  // platform's decoders do, pictures are stored in whole 16×16 blocks; the minimum display
  // aperture gives the picture inside them.
  s.native->CopyAllItems(t.Get());
  // The bit rate and codec parameters copied from the native type describe the compressed stream
  // and would be wrong on decoded pictures.
  t->DeleteItem(MF_MT_AVG_BITRATE);
  t->DeleteItem(WINC_MF_MT_CODEC_PARAMETERS);
  if (s.out == Output::Rgb32) {
    t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, (UINT32)s.width, (UINT32)s.height);
    // A positive stride means the top row comes first, which is the order PushRgb32 writes. RGB32
    // pictures are not padded, so they need no aperture.
    t->SetUINT32(MF_MT_DEFAULT_STRIDE, (UINT32)s.width * 4);
    t->SetUINT32(MF_MT_SAMPLE_SIZE, (UINT32)s.width * 4 * (UINT32)s.height);
    t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    return t;
  }
  const bool p010 = s.out == Output::P010;
  t->SetGUID(MF_MT_SUBTYPE, p010 ? MFVideoFormat_P010 : MFVideoFormat_NV12);
  UINT32 storageWidth = StorageSize(s.width), storageHeight = StorageSize(s.height);
  // With a device, the padded size is held back until the first picture arrives. A 1920x1080
  // stream reports 1920x1080 at first and 1920x1088 afterwards.
  if (s.device && s.awaitingFirstPicture) storageWidth = s.width, storageHeight = s.height;
  MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, storageWidth, storageHeight);
  // The aperture is stated only where there is padding. 1920x1080 is stored as 1920x1088 and gets
  // one; 1280x720 is already a multiple of 16 both ways and gets none.
  if (storageWidth != (UINT32)s.width || storageHeight != (UINT32)s.height) {
    MFVideoArea area{};
    area.Area.cx = s.width;
    area.Area.cy = s.height;
    t->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, (const UINT8*)&area, sizeof(area));
  }
  UINT32 stride = storageWidth * (p010 ? 2 : 1);
  t->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
  // A full-size luma plane plus half as many bytes of interleaved chroma. For 1920x1088 NV12 that
  // is 1920 * 1088 * 3 / 2 = 3133440, and P010 doubles it through the stride.
  t->SetUINT32(MF_MT_SAMPLE_SIZE, stride * storageHeight * 3 / 2);
  t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
  return t;
}

// Turns a stream constant or an index into a Stream, selected or not. The other special constants
// lie far above the stream count and fail the range check, so callers that support them must test
// for them first. The pointer stays valid for the life of the core, as streams_ changes only in
// Open and the destructor.
HRESULT ReaderCore::Resolve(DWORD s, Stream** out) {
  if (s == MF_SOURCE_READER_FIRST_AUDIO_STREAM || s == MF_SOURCE_READER_FIRST_VIDEO_STREAM) {
    AVMediaType kind = s == MF_SOURCE_READER_FIRST_AUDIO_STREAM ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    for (auto& st : streams_)
      if (st->kind == kind) return *out = st.get(), S_OK;
    return MF_E_INVALIDSTREAMNUMBER;
  }
  if (s >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
  *out = streams_[s].get();
  return S_OK;
}

HRESULT ReaderCore::GetSelection(DWORD s, BOOL* selected) {
  std::lock_guard<std::mutex> g(work_);
  Stream* st;
  HRESULT hr = Resolve(s, &st);
  if (SUCCEEDED(hr)) *selected = st->selected;
  return hr;
}

HRESULT ReaderCore::SetSelection(DWORD s, BOOL selected) {
  std::lock_guard<std::mutex> g(work_);
  if (s == MF_SOURCE_READER_ALL_STREAMS) {
    for (auto& st : streams_) {
      // Selecting all streams leaves cover pictures off.
      st->selected = selected && st->kind != AVMEDIA_TYPE_ATTACHMENT;
      if (!selected) st->ResetOutputState(st->nextTime);
    }
    return S_OK;
  }
  Stream* st;
  HRESULT hr = Resolve(s, &st);
  if (FAILED(hr)) return hr;
  st->selected = selected;
  // Drops the queued data of a stream that is switched off. From then on NextPacket discards its
  // packets, so a stream selected again goes on from where the demuxer has got to, not from where
  // it was left.
  if (!selected) st->ResetOutputState(st->nextTime);
  return S_OK;
}

HRESULT ReaderCore::NativeType(DWORD s, DWORD i, IMFMediaType** out) {
  std::lock_guard<std::mutex> g(work_);
  Stream* st;
  HRESULT hr = Resolve(s, &st);
  if (FAILED(hr)) return hr;
  // Each stream has exactly one native type. Callers that enumerate types count up until they get
  // this code.
  if (i != 0) return MF_E_NO_MORE_TYPES;
  ComPtr<IMFMediaType> t = CopyMediaType(st->native.Get());
  std::function<void(IMFMediaType*)> edit;
  {
    std::lock_guard<std::mutex> h(H().m);
    edit = H().nativeEdit;
  }
  // Works on a copy, so the reader's own type is unaffected. The function runs with work_ held and
  // must not call back into the same reader, as work_ is not recursive. The same holds for the
  // edit in CurrentType.
  if (edit) edit(t.Get());
  *out = t.Detach();
  return S_OK;
}

HRESULT ReaderCore::CurrentType(DWORD s, IMFMediaType** out) {
  std::lock_guard<std::mutex> g(work_);
  Stream* st;
  HRESULT hr = Resolve(s, &st);
  if (FAILED(hr)) return hr;
  ComPtr<IMFMediaType> t = CopyMediaType(st->current.Get());
  std::function<void(IMFMediaType*)> edit;
  {
    std::lock_guard<std::mutex> h(H().m);
    edit = H().typeEdit;
  }
  if (edit) edit(t.Get());
  *out = t.Detach();
  return S_OK;
}

// Opens the decoder on first use and keeps it for the life of the stream, also across later type
// changes, which only replace the converters.
HRESULT ReaderCore::OpenDecoder(Stream& s) {
  if (s.dec) return S_OK;
  const AVCodec* codec = avcodec_find_decoder(s.st->codecpar->codec_id);
  if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
  s.dec = avcodec_alloc_context3(codec);
  if (!s.dec) return E_OUTOFMEMORY;
  if (avcodec_parameters_to_context(s.dec, s.st->codecpar) < 0) return MF_E_INVALIDMEDIATYPE;
  // Tells the decoder which units the packet timestamps are in.
  s.dec->pkt_timebase = s.st->time_base;
  // Video decodes on FFmpeg's threads, as a hardware decoder keeps pace with playback; audio on one.
  s.dec->thread_count = s.kind == AVMEDIA_TYPE_VIDEO ? 0 : 1;
  // A synchronous reader hands out each picture as soon as it is decoded, as the platform's does:
  // it decodes on the calling thread, where FFmpeg's threads would first start and fill up.
  if (!Async()) s.dec->thread_count = 1;
  if (avcodec_open2(s.dec, codec, nullptr) < 0) {
    // Without this the early return at the top would take the unopened context for a working
    // decoder on the next call.
    avcodec_free_context(&s.dec);
    return MF_E_TOPO_CODEC_NOT_FOUND;
  }
  return S_OK;
}

// Works out the output from the requested type, opens the decoder if one is needed, then replaces
// the converters and the current type. The new out, outChannels and outRate are stored only once
// the decoder has opened.
HRESULT ReaderCore::SetCurrentType(DWORD s, IMFMediaType* type) {
  std::lock_guard<std::mutex> g(work_);
  Stream* st;
  HRESULT hr = Resolve(s, &st);
  if (FAILED(hr)) return hr;
  GUID major{}, sub{};
  if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub))) {
    return MF_E_INVALIDMEDIATYPE;
  }
  GUID nativeSub{};
  st->native->GetGUID(MF_MT_SUBTYPE, &nativeSub);
  Output out;
  int outChannels = 0, outRate = 0;
  UINT32 v = 0;
  if (st->kind == AVMEDIA_TYPE_AUDIO && major == MFMediaType_Audio) {
    // PCM and float sources do not count as compressed even when the subtype equals the native
    // one. They take the next branch and are converted to 16-bit or float like any other source.
    if (sub == nativeSub && sub != MFAudioFormat_PCM && sub != MFAudioFormat_Float) {
      out = Output::Compressed;
    } else if (sub == MFAudioFormat_PCM || sub == MFAudioFormat_Float) {
      UINT32 want = sub == MFAudioFormat_PCM ? 16 : 32;
      // Attributes missing from the request are accepted and mean the source's own value. A stated
      // bit depth has to fit the subtype: 16 for PCM, 32 for float.
      if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &v)) && v != want) return MF_E_INVALIDMEDIATYPE;
      // Another rate goes through the resampler, as the platform's reader does.
      if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &v)) && v != (UINT32)st->rate) {
        if (v < 1000 || v > 384000) return MF_E_INVALIDMEDIATYPE;
        // Set only when the request differs from the source. Otherwise outRate stays 0 and the
        // output follows the source, even if its rate changes in mid-stream; outChannels below
        // works the same way.
        outRate = (int)v;
      }
      if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &v)) && v != (UINT32)st->channels) {
        if (v < 1 || v > 8) return MF_E_INVALIDMEDIATYPE;
        outChannels = (int)v;
      }
      out = sub == MFAudioFormat_PCM ? Output::Pcm16 : Output::Float32;
    } else {
      return MF_E_INVALIDMEDIATYPE;
    }
  } else if (st->kind == AVMEDIA_TYPE_VIDEO && major == MFMediaType_Video) {
    if (sub == nativeSub) {
      out = Output::Compressed;
    } else if (sub == MFVideoFormat_NV12 || sub == MFVideoFormat_P010) {
      UINT32 w = 0, h = 0;
      // Pictures are not resized, so a stated size must be the picture's own or its padded storage
      // size. For a 1080p stream both 1920x1080 and 1920x1088 are accepted, and 1280x720 is
      // refused.
      if (SUCCEEDED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) &&
          !(w == (UINT32)st->width && h == (UINT32)st->height) &&
          !(w == StorageSize(st->width) && h == StorageSize(st->height))) {
        return MF_E_INVALIDMEDIATYPE;
      }
      out = sub == MFVideoFormat_NV12 ? Output::Nv12 : Output::P010;
      ComPtr<ID3D11Device> device;
      if (manager_) {
        bool available;
        {
          std::lock_guard<std::mutex> h(H().m);
          available = out == Output::Nv12 ? H().hardwareNv12 : H().hardwareP010;
        }
        if (!available) return MF_E_TOPO_CODEC_NOT_FOUND;
        hr = ManagerDevice(&device);
        if (FAILED(hr)) return hr;
      }
      st->device = device;
      // The pool belongs to the previous device and format, so PushVideo has to make a new one.
      st->pool.reset();
      st->awaitingFirstPicture = device != nullptr;
    } else if (sub == MFVideoFormat_RGB32 && videoProcessing_) {
      UINT32 w = 0, h = 0;
      if (SUCCEEDED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) &&
          !(w == (UINT32)st->width && h == (UINT32)st->height)) {
        return MF_E_INVALIDMEDIATYPE;
      }
      out = Output::Rgb32;
      // RGB32 pictures are delivered in memory buffers even when the reader has a device manager.
      st->device = nullptr;
      st->pool.reset();
      st->awaitingFirstPicture = false;
    } else {
      return MF_E_INVALIDMEDIATYPE;
    }
  } else {
    return MF_E_INVALIDMEDIATYPE;
  }
  if (out != Output::Compressed) {
    hr = OpenDecoder(*st);
    if (FAILED(hr)) return hr;
  }
  st->out = out;
  st->outChannels = outChannels;
  st->outRate = outRate;
  swr_free(&st->swr);
  sws_freeContext(st->sws);
  // sws_freeContext leaves the pointer as it was, and sws_getCachedContext would read the freed
  // context. swr_free clears its pointer itself, which makes PushAudio build a new resampler.
  st->sws = nullptr;
  // Finished samples are in the old format and are dropped. The demuxed packets are kept, as they
  // serve any output.
  st->ready.clear();
  st->pending.clear();
  st->current = BuildCurrent(*st);
  return S_OK;
}

// Locks the manager's device only long enough to get a counted reference to it, then closes the
// handle. A failed lock is returned to the caller and leaves nothing locked.
HRESULT ReaderCore::ManagerDevice(ComPtr<ID3D11Device>* device) {
  HANDLE h = nullptr;
  HRESULT hr = manager_->OpenDeviceHandle(&h);
  if (FAILED(hr)) return hr;
  hr = manager_->LockDevice(h, __uuidof(ID3D11Device), (void**)device->ReleaseAndGetAddressOf(), TRUE);
  if (SUCCEEDED(hr)) manager_->UnlockDevice(h, FALSE);
  manager_->CloseDeviceHandle(h);
  return hr;
}

// Gives the next packet of s, demuxing until one turns up and queueing what belongs to other
// selected streams on the way. S_OK with a null packet means the end of the file. The caller owns
// the packet. The stream must be selected, or its own packets would be thrown away up to the end
// of the file.
HRESULT ReaderCore::NextPacket(Stream& s, AVPacket** out) {
  *out = nullptr;
  while (s.packets.empty()) {
    if (demuxEof_) return S_OK;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return E_OUTOFMEMORY;
    int r = av_read_frame(fmt_, pkt);
    if (r < 0) {
      av_packet_free(&pkt);
      if (r == AVERROR_EOF) {
        demuxEof_ = true;
        return S_OK;
      }
      // A read error is not remembered the way the end of the file is, so the next call tries the
      // demuxer again.
      return MF_E_INVALID_STREAM_DATA;
    }
    // Some demuxers, such as MPEG-TS, can add streams while reading. streams_ is built once in
    // Open, so packets of later streams are dropped here instead of indexing past its end.
    if (pkt->stream_index >= 0 && (size_t)pkt->stream_index < streams_.size() &&
        streams_[pkt->stream_index]->selected) {
      streams_[pkt->stream_index]->packets.push_back(pkt);
    } else {
      av_packet_free(&pkt);
    }
  }
  *out = s.packets.front();
  s.packets.pop_front();
  return S_OK;
}

// Queues a finished sample. A pending type change goes out with the first sample in the new
// format, and only with that one.
void ReaderCore::PushSample(Stream& s, ComPtr<IMFSample> sample) {
  DWORD flags = 0;
  if (s.typeChanged) {
    flags |= MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED;
    s.typeChanged = false;
  }
  s.ready.emplace_back(std::move(sample), flags);
}

// Cuts the first frames off pending, which must hold at least that many, and queues them as one
// sample.
void ReaderCore::EmitChunk(Stream& s, size_t frames) {
  const size_t bytes = frames * (size_t)s.BytesPerFrame();
  ComPtr<IMFSample> sample = NewSample();
  ComPtr<IMFMediaBuffer> buffer = NewMemoryBuffer(s.pending.data(), (DWORD)bytes);
  sample->AddBuffer(buffer.Get());
  const int rate = s.OutRate();
  sample->SetSampleTime(s.pendingBase + s.pendingEmitted * kHns / rate);
  // The end comes from the running frame count, and the next chunk starts on the same value, so no
  // gap or overlap arises. Chunks of 1024 at 48000 Hz from time 0 end at 213333, 426666 and
  // 640000, with durations of 213333, 213333 and 213334.
  LONGLONG end = s.pendingBase + (s.pendingEmitted + (int64_t)frames) * kHns / rate;
  sample->SetSampleDuration(end - (s.pendingBase + s.pendingEmitted * kHns / rate));
  s.pendingEmitted += (int64_t)frames;
  s.pending.erase(s.pending.begin(), s.pending.begin() + (ptrdiff_t)bytes);
  PushSample(s, std::move(sample));
}

// Converts one decoded frame to the requested PCM. The result goes out as one sample, or is
// collected in pending and cut into chunks of framesPerSample when the test hook sets a size.
HRESULT ReaderCore::PushAudio(Stream& s, AVFrame* f) {
  if (f->nb_samples <= 0) return S_OK;
  // The decoder can find another format than the container states, for example AAC with spectral
  // band replication. The resampler and the collected audio belong to the old format and are
  // dropped, and the next sample carries the type-changed flag.
  if (f->sample_rate != s.rate || f->ch_layout.nb_channels != s.channels) {
    s.rate = f->sample_rate;
    s.channels = f->ch_layout.nb_channels;
    swr_free(&s.swr);
    s.pending.clear();
    s.current = BuildCurrent(s);
    s.typeChanged = true;
  }
  if (!s.swr) {
    AVChannelLayout layout{}, outLayout{};  // a copy first lets go of what its destination holds
    // An unspecified order gives only a channel count, as in a WAV without a channel mask. Mixing
    // needs speaker positions, so the default layout for that count is assumed.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&layout, f->ch_layout.nb_channels);
    } else {
      av_channel_layout_copy(&layout, &f->ch_layout);
    }
    // With equal counts the source's own layout is kept on both sides, so channels pass through
    // without mixing even if the layout is an unusual one.
    if (s.OutChannels() == f->ch_layout.nb_channels) {
      av_channel_layout_copy(&outLayout, &layout);
    } else {
      av_channel_layout_default(&outLayout, s.OutChannels());
    }
    AVSampleFormat outFmt = s.out == Output::Pcm16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
    int r = swr_alloc_set_opts2(&s.swr, &outLayout, outFmt, s.OutRate(), &layout, (AVSampleFormat)f->format,
                                f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    av_channel_layout_uninit(&outLayout);
    if (r < 0 || swr_init(s.swr) < 0) return MF_E_INVALIDMEDIATYPE;
  }
  const int bpf = s.BytesPerFrame();
  // The resampler's estimate is an upper bound that includes what it holds back from earlier
  // frames, so the output fits when the rate goes up. Taking the larger value also covers a
  // negative error result.
  const int room = std::max(swr_get_out_samples(s.swr, f->nb_samples), f->nb_samples);
  std::vector<uint8_t> out((size_t)room * bpf);
  uint8_t* planes[1] = {out.data()};
  int n = swr_convert(s.swr, planes, room, (const uint8_t**)f->extended_data, f->nb_samples);
  if (n < 0) return MF_E_INVALID_STREAM_DATA;
  out.resize((size_t)n * bpf);
  LONGLONG t = f->best_effort_timestamp != AV_NOPTS_VALUE
                   ? av_rescale_q(f->best_effort_timestamp, s.st->time_base, kHnsBase)
                   : s.nextTime;
  const int rate = s.OutRate();
  s.nextTime = t + (LONGLONG)n * kHns / rate;
  uint32_t perSample;
  {
    std::lock_guard<std::mutex> h(H().m);
    perSample = H().framesPerSample;
  }
  if (perSample == 0) {
    ComPtr<IMFSample> sample = NewSample();
    ComPtr<IMFMediaBuffer> buffer = NewMemoryBuffer(out.data(), (DWORD)out.size());
    sample->AddBuffer(buffer.Get());
    sample->SetSampleTime(t);
    sample->SetSampleDuration((LONGLONG)n * kHns / rate);
    PushSample(s, std::move(sample));
    return S_OK;
  }
  if (s.pending.empty()) {
    s.pendingBase = t;
    s.pendingEmitted = 0;
    int64_t first = av_rescale(t, rate, kHns);
    // Shortens the first chunk so that later ones start on multiples of the size. With a size of
    // 1000 at 48000 Hz, t = 213333 is frame 1024, so 1000 - 24 = 976 frames reach frame 2000.
    // Adding perSample before the second remainder handles negative times: frame -1024 gives 24,
    // reaching -1000.
    s.chunkNeed = perSample - (size_t)(((first % perSample) + perSample) % perSample);
  }
  s.pending.insert(s.pending.end(), out.begin(), out.end());
  // One decoded frame may fill several chunks or none. chunkNeed is at least 1, so the loop ends.
  // While a remainder is left, later frames are timed by running on from pendingBase instead of by
  // their own timestamps.
  while (s.pending.size() >= s.chunkNeed * bpf) {
    EmitChunk(s, s.chunkNeed);
    s.chunkNeed = perSample;
  }
  return S_OK;
}

// Converts one decoded picture to the output format at its own size, into a texture slice or a 2-D
// memory buffer. The type is brought up to date first, so that a change is flagged on this very
// picture.
HRESULT ReaderCore::PushVideo(Stream& s, AVFrame* f) {
  if (f->width != s.width || f->height != s.height || s.awaitingFirstPicture) {
    const bool sizeChanged = f->width != s.width || f->height != s.height;
    s.width = f->width;
    s.height = f->height;
    s.awaitingFirstPicture = false;
    ComPtr<IMFMediaType> before = s.current;
    s.current = BuildCurrent(s);
    UINT32 w0 = 0, h0 = 0, w1 = 0, h1 = 0;
    MFGetAttributeSize(before.Get(), MF_MT_FRAME_SIZE, &w0, &h0);
    MFGetAttributeSize(s.current.Get(), MF_MT_FRAME_SIZE, &w1, &h1);
    // A first picture on a device counts as a change only if the reported size moves: 1920x1080
    // becomes 1920x1088 and is flagged, 1280x720 stays the same and is not.
    if (sizeChanged || w0 != w1 || h0 != h1) s.typeChanged = true;
    // Pool surfaces have a fixed size, so a new picture size needs a new pool.
    if (sizeChanged) s.pool.reset();
  }
  if (s.out == Output::Rgb32) return PushRgb32(s, f);
  const bool p010 = s.out == Output::P010;
  AVPixelFormat dstFmt = p010 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  // Returns the same context while the parameters stay equal; otherwise it frees the old one and
  // makes another, so the result must always replace s.sws. Source and destination sizes are
  // equal, so only the pixel format changes.
  s.sws = sws_getCachedContext(s.sws, f->width, f->height, (AVPixelFormat)f->format, f->width, f->height, dstFmt,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!s.sws) return MF_E_INVALIDMEDIATYPE;
  IMFMediaBuffer* raw = nullptr;
  const DWORD storageWidth = StorageSize(f->width), storageHeight = StorageSize(f->height);
  ComPtr<IMFMediaBuffer> buffer;
  if (s.device) {
    // A slice of a texture array on the decoder device.
    if (!s.pool) s.pool = NewSurfacePool(s.device.Get(), storageWidth, storageHeight, p010);
    d3d11::MemoryTexture* texture = nullptr;
    UINT slice = 0;
    HRESULT hr = TakeSurface(s.pool, &raw, &texture, &slice);
    if (FAILED(hr)) return hr;
    buffer.Attach(raw);
    // Held to the end of this block, so that the rows are written under the texture's lock.
    std::lock_guard<std::mutex> g(texture->Lock());
    uint8_t* scan0 = texture->Subresource(slice);
    const int pitch = (int)texture->RowPitch();
    // Chroma starts after the padded luma rows, not after the picture: a 1080-row picture has it
    // at pitch * 1088. Using f->height here would shift the colours.
    uint8_t* dst[4] = {scan0, scan0 + (size_t)pitch * storageHeight, nullptr, nullptr};
    int lines[4] = {pitch, pitch, 0, 0};
    sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, lines);
  } else {
    HRESULT hr = New2DBuffer(storageWidth, storageHeight, p010 ? MFVideoFormat_P010.Data1 : MFVideoFormat_NV12.Data1, &raw);
    if (FAILED(hr)) return hr;
    buffer.Attach(raw);
    ComPtr<IMF2DBuffer> planes;
    buffer->QueryInterface(__uuidof(IMF2DBuffer), (void**)&planes);
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    hr = planes->Lock2D(&scan0, &pitch);
    if (FAILED(hr)) return hr;
    uint8_t* dst[4] = {scan0, scan0 + (size_t)pitch * storageHeight, nullptr, nullptr};
    int lines[4] = {pitch, pitch, 0, 0};
    sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, lines);
    planes->Unlock2D();
  }
  return PushPicture(s, f, buffer.Get());
}

// Converts to bytes in the order blue, green, red, unused, which is how RGB32 lies in memory. Rows
// are packed at width * 4.
HRESULT ReaderCore::PushRgb32(Stream& s, AVFrame* f) {
  s.sws = sws_getCachedContext(s.sws, f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
                               AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!s.sws) return MF_E_INVALIDMEDIATYPE;
  const int stride = f->width * 4;
  // libswscale's vector code may write a little past the last row.
  std::vector<uint8_t> pixels((size_t)stride * f->height + 64);
  uint8_t* dst[4] = {pixels.data(), nullptr, nullptr, nullptr};
  int lines[4] = {stride, 0, 0, 0};
  sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, lines);
  // The size passed is that of the picture alone, without the 64 bytes of slack.
  ComPtr<IMFMediaBuffer> buffer = NewMemoryBuffer(pixels.data(), (DWORD)stride * f->height);
  if (!buffer) return E_OUTOFMEMORY;
  return PushPicture(s, f, buffer.Get());
}

HRESULT ReaderCore::PushPicture(Stream& s, AVFrame* f, IMFMediaBuffer* buffer) {
  ComPtr<IMFSample> sample = NewSample();
  sample->AddBuffer(buffer);
  LONGLONG t = f->best_effort_timestamp != AV_NOPTS_VALUE
                   ? av_rescale_q(f->best_effort_timestamp, s.st->time_base, kHnsBase)
                   : s.nextTime;
  LONGLONG d = f->pkt_duration > 0 ? av_rescale_q(f->pkt_duration, s.st->time_base, kHnsBase) : 0;
  if (d <= 0) {
    AVRational fr = s.st->avg_frame_rate;
    // Without a duration on the frame, one frame period is used: 30000/1001 fps gives 10000000 *
    // 1001 / 30000 = 333667. With no known rate the duration is 0 and nextTime stays at this
    // picture's time.
    d = fr.num > 0 && fr.den > 0 ? av_rescale(kHns, fr.den, fr.num) : 0;
  }
  sample->SetSampleTime(t);
  sample->SetSampleDuration(d);
  s.nextTime = t + d;
  PushSample(s, std::move(sample));
  return S_OK;
}

// Produces one result for a selected stream, with work_ held. Each turn of the loop either returns
// something queued, reports the end, or moves data one step on from demuxer to decoder to ready.
// Unless the output is compressed, the decoder must be open.
ReadResult ReaderCore::ReadOne(Stream& s) {
  ReadResult r;
  r.actual = (DWORD)s.index;
  AVFrame* frame = av_frame_alloc();
  for (;;) {
    // Tested before eos so that samples queued while draining go out ahead of the end flag. Once
    // ready is empty and eos is set, each further read reports the end again.
    if (!s.ready.empty()) {
      r.sample = std::move(s.ready.front().first);
      r.flags = s.ready.front().second;
      s.ready.pop_front();
      r.sample->GetSampleTime(&r.ts);
      break;
    }
    if (s.eos) {
      r.flags |= MF_SOURCE_READERF_ENDOFSTREAM;
      r.ts = s.nextTime;
      break;
    }
    if (s.out == Output::Compressed) {
      AVPacket* p = nullptr;
      r.hr = NextPacket(s, &p);
      if (FAILED(r.hr)) break;
      if (!p) {
        s.eos = true;
        continue;
      }
      ComPtr<IMFSample> sample = NewSample();
      ComPtr<IMFMediaBuffer> buffer = NewPacketBuffer(p);
      if (!buffer) {
        av_packet_free(&p);
        r.hr = E_OUTOFMEMORY;
        break;
      }
      sample->AddBuffer(buffer.Get());
      // Falls back from presentation to decode time, and to nextTime when the packet has neither.
      int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      sample->SetSampleTime(pts != AV_NOPTS_VALUE ? av_rescale_q(pts, s.st->time_base, kHnsBase) : s.nextTime);
      if (p->duration > 0) sample->SetSampleDuration(av_rescale_q(p->duration, s.st->time_base, kHnsBase));
      if (p->flags & AV_PKT_FLAG_KEY) sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
      if (p->dts != AV_NOPTS_VALUE) {
        sample->SetUINT64(MFSampleExtension_DecodeTimestamp, (UINT64)av_rescale_q(p->dts, s.st->time_base, kHnsBase));
      }
      av_packet_free(&p);
      PushSample(s, std::move(sample));
      continue;
    }
    // Frames are taken out before another packet goes in, because one packet can yield several and
    // a decoder with waiting output may refuse input. Only when it asks for more, with EAGAIN, is
    // a packet fetched.
    int rr = avcodec_receive_frame(s.dec, frame);
    if (rr == 0) {
      r.hr = s.kind == AVMEDIA_TYPE_AUDIO ? PushAudio(s, frame) : PushVideo(s, frame);
      av_frame_unref(frame);
      if (FAILED(r.hr)) break;
      continue;
    }
    if (rr == AVERROR_EOF) {
      // The remainder goes out as a shorter last chunk: with a size of 1000 and 300 frames left, a
      // sample of 300.
      if (!s.pending.empty()) EmitChunk(s, s.pending.size() / (size_t)s.BytesPerFrame());
      s.pending.clear();
      s.eos = true;
      continue;
    }
    if (rr != AVERROR(EAGAIN)) {
      r.hr = MF_E_INVALID_STREAM_DATA;
      break;
    }
    AVPacket* p = nullptr;
    r.hr = NextPacket(s, &p);
    if (FAILED(r.hr)) break;
    if (p) {
      // A packet the decoder refuses (damaged data) is skipped, as the platform's decoders conceal.
      avcodec_send_packet(s.dec, p);
      av_packet_free(&p);
    } else if (!s.sentEof) {
      // The null packet starts draining: the decoder now gives up the frames it held back for
      // reordering or threading, then AVERROR_EOF. It is sent once per run; ResetOutputState
      // rearms it.
      avcodec_send_packet(s.dec, nullptr);
      s.sentEof = true;
    } else {
      // Ends the stream if the decoder still asks for input after the null packet, which would
      // otherwise loop for ever.
      s.eos = true;
    }
  }
  av_frame_free(&frame);
  return r;
}

// Moves the demuxer for all streams together and clears each one's queues, decoder and end state.
// Samples after it can begin before the requested time, so callers that need an exact position
// skip up to it.
HRESULT ReaderCore::Seek(LONGLONG hns) {
  if (Async()) {
    // Refused while a read is outstanding; a flush waiting to run does not count.
    std::lock_guard<std::mutex> q(qm_);
    if (readPending_) return MF_E_INVALIDREQUEST;
    for (const Request& r : queue_)
      if (!r.flush) return MF_E_INVALIDREQUEST;
  }
  std::lock_guard<std::mutex> g(work_);
  Stream* target = nullptr;
  // The first selected video stream leads, since it is the one bound to key frames; failing that,
  // the first selected stream of another kind does.
  for (auto& st : streams_)
    if (st->selected && st->kind == AVMEDIA_TYPE_VIDEO) target = target ? target : st.get();
  for (auto& st : streams_)
    if (st->selected && !target) target = st.get();
  int idx = target ? target->index : -1;
  // The position is given in the target's time base, or in AV_TIME_BASE units when no stream is
  // selected. For 25000000 (2.5 s), a 1/90000 stream gets 225000, and the case without a target
  // 2500000.
  int64_t ts = target ? av_rescale_q(hns, kHnsBase, target->st->time_base) : av_rescale(hns, AV_TIME_BASE, kHns);
  // If there is no seek point at or before the position, the second attempt drops that condition
  // and takes what the demuxer finds.
  if (av_seek_frame(fmt_, idx, ts, AVSEEK_FLAG_BACKWARD) < 0 && av_seek_frame(fmt_, idx, ts, 0) < 0) {
    return MF_E_INVALIDREQUEST;
  }
  demuxEof_ = false;
  for (auto& st : streams_) st->ResetOutputState(hns);
  return S_OK;
}

void ReaderCore::FlushStream(Stream& s) { s.ResetOutputState(s.nextTime); }

// Serves synchronous ANY_STREAM reads, with work_ held. Comparing the time of each stream's last
// result keeps them in step: with video at 333667 and audio at 213333, audio is read next. Equal
// times go to the lower index.
ReadResult ReaderCore::ReadAny() {
  Stream* pick = nullptr;
  Stream* first = nullptr;
  for (auto& st : streams_) {
    if (!st->selected) continue;
    if (!first) first = st.get();
    if (st->eosDelivered) continue;
    if (!pick || st->anyTime < pick->anyTime) pick = st.get();
  }
  ReadResult r;
  if (!pick) {
    if (!first) {
      r.hr = MF_E_INVALIDREQUEST;  // nothing selected
    } else {
      // All selected streams have reported their end, so further reads repeat it on the first
      // selected one.
      r.actual = (DWORD)first->index;
      r.flags = MF_SOURCE_READERF_ENDOFSTREAM;
    }
    return r;
  }
  r = ReadOne(*pick);
  if (SUCCEEDED(r.hr)) {
    pick->anyTime = r.ts;
    if (r.flags & MF_SOURCE_READERF_ENDOFSTREAM) pick->eosDelivered = true;
  }
  return r;
}

// With a callback set this only checks and queues the request, and the result arrives through
// OnReadSample. Without one it decodes on the calling thread and returns the result directly.
HRESULT ReaderCore::Read(DWORD s, DWORD flags, DWORD* actual, DWORD* streamFlags, LONGLONG* ts, IMFSample** sample) {
  if (Async()) {
    // The results go to the callback, so an asynchronous caller must pass null for all four
    // outputs.
    if (actual || streamFlags || ts || sample) return E_INVALIDARG;
    Stream* st;
    {
      std::lock_guard<std::mutex> g(work_);
      HRESULT hr = Resolve(s, &st);
      if (FAILED(hr)) return hr;
      if (!st->selected) return MF_E_INVALIDREQUEST;
    }
    {
      std::lock_guard<std::mutex> q(qm_);
      queue_.push_back(Request{false, (DWORD)st->index, flags});
    }
    qcv_.notify_all();
    return S_OK;
  }
  if (!streamFlags || !sample) return E_POINTER;
  *sample = nullptr;
  *streamFlags = 0;
  {
    std::lock_guard<std::mutex> h(H().m);
    // Such a read succeeds with no sample and no flags, and is used up before the stream number is
    // even looked at.
    if (H().emptyReads > 0) {
      --H().emptyReads;
      if (actual) *actual = 0;
      if (ts) *ts = 0;
      return S_OK;
    }
  }
  std::lock_guard<std::mutex> g(work_);
  ReadResult r;
  if (s == MF_SOURCE_READER_ANY_STREAM) {
    r = ReadAny();
  } else {
    Stream* st;
    HRESULT hr = Resolve(s, &st);
    if (FAILED(hr)) return hr;
    if (!st->selected) return MF_E_INVALIDREQUEST;
    r = ReadOne(*st);
  }
  if (actual) *actual = r.actual;
  if (FAILED(r.hr)) {
    *streamFlags = MF_SOURCE_READERF_ERROR;
    return r.hr;
  }
  *streamFlags = r.flags;
  if (ts) *ts = r.ts;
  *sample = r.sample.Detach();
  return S_OK;
}

// Synchronous readers are flushed before this returns. For asynchronous ones the actual flush is
// queued for the worker, behind any requests that stay in the queue.
HRESULT ReaderCore::Flush(DWORD s) {
  DWORD index = MF_SOURCE_READER_ALL_STREAMS;
  {
    std::lock_guard<std::mutex> g(work_);
    if (s != MF_SOURCE_READER_ALL_STREAMS) {
      Stream* st;
      HRESULT hr = Resolve(s, &st);
      if (FAILED(hr)) return hr;
      index = (DWORD)st->index;
    }
    if (!Async()) {
      for (auto& st : streams_)
        if (index == MF_SOURCE_READER_ALL_STREAMS || (DWORD)st->index == index) FlushStream(*st);
      return S_OK;
    }
  }
  // Asynchronous: reads not yet delivered are cancelled and never delivered; OnFlush follows on
  // the worker once the stream is flushed.
  std::lock_guard<std::recursive_mutex> d(deliver_);
  {
    std::lock_guard<std::mutex> q(qm_);
    auto matches = [&](const Request& r) { return index == MF_SOURCE_READER_ALL_STREAMS || r.stream == index; };
    // Only reads are removed. Earlier flush requests stay queued, so each still gets its OnFlush.
    for (auto it = queue_.begin(); it != queue_.end();) it = !it->flush && matches(*it) ? queue_.erase(it) : it + 1;
    // deliver_ is held here and the worker checks the flag under it, so a matching read is either
    // delivered before Flush gets this far or not at all.
    if (busy_ && !inFlight_.flush && matches(inFlight_)) inFlightCancelled_ = true;
    queue_.push_back(Request{true, index, 0});
  }
  qcv_.notify_all();
  return S_OK;
}

HRESULT ReaderCore::Presentation(DWORD s, REFGUID key, PROPVARIANT* out) {
  std::lock_guard<std::mutex> g(work_);
  if (s != MF_SOURCE_READER_MEDIASOURCE) {
    Stream* st;
    HRESULT hr = Resolve(s, &st);
    // Resolving first lets a bad stream number be told apart from a missing attribute.
    return FAILED(hr) ? hr : MF_E_ATTRIBUTENOTFOUND;
  }
  if (key == MF_PD_DURATION) {
    if (fmt_->duration == AV_NOPTS_VALUE || fmt_->duration < 0) return MF_E_ATTRIBUTENOTFOUND;
    PropVariantInit(out);
    out->vt = VT_UI8;
    // FFmpeg counts the duration in microseconds, so 2500000 becomes 25000000.
    out->uhVal.QuadPart = (ULONGLONG)av_rescale(fmt_->duration, kHns, AV_TIME_BASE);
    return S_OK;
  }
  return MF_E_ATTRIBUTENOTFOUND;
}

// The thread holds a shared reference, which keeps the core alive until the loop ends even if the
// reader is gone. shared_from_this needs a shared_ptr owner, so this cannot be called from the
// constructor.
void ReaderCore::StartWorker() {
  std::shared_ptr<ReaderCore> self = shared_from_this();
  worker_ = std::thread([self] { self->WorkerLoop(); });
}

// Outstanding reads and flushes are dropped without a callback. A call from another thread waits
// for the current decode or callback to finish.
void ReaderCore::StopWorker() {
  {
    std::lock_guard<std::mutex> q(qm_);
    stop_ = true;
    queue_.clear();
  }
  qcv_.notify_all();
  if (!worker_.joinable()) return;
  // The last release can come from inside a callback, on the worker itself.
  if (worker_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. The loop sees stop_ once the callback returns, and its shared
    // reference then lets go of the core.
    worker_.detach();
  } else {
    worker_.join();
  }
}

// Runs requests one at a time in queue order. The work is done under work_, the result delivered
// under deliver_ with the other two locks released, so a callback may call any reader method.
void ReaderCore::WorkerLoop() {
  for (;;) {
    Request rq;
    {
      std::unique_lock<std::mutex> q(qm_);
      qcv_.wait(q, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      rq = queue_.front();
      queue_.pop_front();
      busy_ = true;
      readPending_ = !rq.flush;
      inFlight_ = rq;
      inFlightCancelled_ = false;
    }
    if (!rq.flush) {
      ReadResult r;
      {
        std::lock_guard<std::mutex> g(work_);
        uint32_t code = 0;
        if (detail::CallFails("IMFSourceReader::ReadSample", &code)) {
          r.hr = (HRESULT)code;
          r.flags = MF_SOURCE_READERF_ERROR;
        } else {
          r = ReadOne(*streams_[rq.stream]);
          if (FAILED(r.hr)) r.flags |= MF_SOURCE_READERF_ERROR;
        }
        r.actual = rq.stream;
      }
      // Taken before the cancel flag is read and kept through the callback. Otherwise a Flush
      // could come in between the check and the call, and a cancelled read would still be
      // delivered.
      std::lock_guard<std::recursive_mutex> d(deliver_);
      bool drop;
      {
        std::lock_guard<std::mutex> q(qm_);
        drop = stop_ || inFlightCancelled_;
        // Cleared before the callback, so that the callback itself may seek; Seek refuses while
        // this is set.
        readPending_ = false;
      }
      if (!drop) callback_->OnReadSample(r.hr, r.actual, r.flags, r.ts, r.sample.Get());
    } else {
      {
        std::lock_guard<std::mutex> g(work_);
        for (auto& st : streams_)
          if (rq.stream == MF_SOURCE_READER_ALL_STREAMS || (DWORD)st->index == rq.stream) FlushStream(*st);
      }
      std::lock_guard<std::recursive_mutex> d(deliver_);
      bool drop;
      {
        std::lock_guard<std::mutex> q(qm_);
        drop = stop_;
      }
      // The stream is the resolved index, or the ALL_STREAMS value, not the FIRST_ constant the
      // caller may have passed to Flush.
      if (!drop) callback_->OnFlush(rq.stream);
    }
    {
      std::lock_guard<std::mutex> q(qm_);
      busy_ = false;
    }
    qcv_.notify_all();
  }
}

// The COM object over ReaderCore: it checks pointers, applies injected failures and forwards. It
// is separate from the core so that the worker's reference does not keep the COM object alive; its
// last release can then stop the worker.
class SourceReader final : public UnknownImpl<IMFSourceReader> {
 public:
  explicit SourceReader(std::shared_ptr<ReaderCore> core) : core_(std::move(core)) {}
  ~SourceReader() override { core_->StopWorker(); }
  STDMETHODIMP GetStreamSelection(DWORD s, BOOL* selected) override {
    WINC_FAULT_HR("IMFSourceReader::GetStreamSelection");
    if (!selected) return E_POINTER;
    return core_->GetSelection(s, selected);
  }
  STDMETHODIMP SetStreamSelection(DWORD s, BOOL selected) override {
    WINC_FAULT_HR("IMFSourceReader::SetStreamSelection");
    return core_->SetSelection(s, selected);
  }
  STDMETHODIMP GetNativeMediaType(DWORD s, DWORD i, IMFMediaType** out) override {
    WINC_FAULT_HR("IMFSourceReader::GetNativeMediaType");
    if (!out) return E_POINTER;
    return core_->NativeType(s, i, out);
  }
  STDMETHODIMP GetCurrentMediaType(DWORD s, IMFMediaType** out) override {
    WINC_FAULT_HR("IMFSourceReader::GetCurrentMediaType");
    if (!out) return E_POINTER;
    return core_->CurrentType(s, out);
  }
  STDMETHODIMP SetCurrentMediaType(DWORD s, DWORD*, IMFMediaType* type) override {
    WINC_FAULT_HR("IMFSourceReader::SetCurrentMediaType");
    if (!type) return E_POINTER;
    return core_->SetCurrentType(s, type);
  }
  STDMETHODIMP SetCurrentPosition(REFGUID format, const PROPVARIANT& position) override {
    WINC_FAULT_HR("IMFSourceReader::SetCurrentPosition");
    // GUID_NULL stands for 100 ns units, the only time format supported, and the value must come
    // as a signed 64-bit integer.
    if (format != GUID_NULL) return MF_E_UNSUPPORTED_TIME_FORMAT;
    if (position.vt != VT_I8) return MF_E_UNSUPPORTED_TIME_FORMAT;
    {
      std::lock_guard<std::mutex> h(H().m);
      // Recorded before the seek is tried, so positions that Seek refuses are listed as well.
      H().seekPositions.push_back(position.hVal.QuadPart);
    }
    return core_->Seek(position.hVal.QuadPart);
  }
  STDMETHODIMP ReadSample(DWORD s, DWORD flags, DWORD* actual, DWORD* streamFlags, LONGLONG* ts,
                          IMFSample** sample) override {
    // In asynchronous mode an injected failure reaches the callback as the read's status.
    if (!core_->Async()) WINC_FAULT_HR("IMFSourceReader::ReadSample");
    return core_->Read(s, flags, actual, streamFlags, ts, sample);
  }
  STDMETHODIMP Flush(DWORD s) override {
    WINC_FAULT_HR("IMFSourceReader::Flush");
    return core_->Flush(s);
  }
  STDMETHODIMP GetServiceForStream(DWORD, REFGUID, REFIID, LPVOID* ppv) override {
    if (ppv) *ppv = nullptr;
    return MF_E_UNSUPPORTED_SERVICE;
  }
  STDMETHODIMP GetPresentationAttribute(DWORD s, REFGUID key, PROPVARIANT* out) override {
    WINC_FAULT_HR("IMFSourceReader::GetPresentationAttribute");
    if (!out) return E_POINTER;
    return core_->Presentation(s, key, out);
  }

 private:
  std::shared_ptr<ReaderCore> core_;
};

}  // namespace
}  // namespace wincompat::mf

using namespace wincompat::mf;

// Sets the callback, manager and video processing on the core before opening the file, as later
// calls read them without further checks. A failure drops the core, whose destructor closes what
// was opened.
extern "C" HRESULT WINAPI MFCreateSourceReaderFromURL(LPCWSTR pwszURL, IMFAttributes* pAttributes,
                                                      IMFSourceReader** ppSourceReader) {
  WINC_FAULT_HR("MFCreateSourceReaderFromURL");
  if (!pwszURL || !ppSourceReader) return E_POINTER;
  *ppSourceReader = nullptr;
  if (!PlatformStarted()) return MF_E_PLATFORM_NOT_INITIALIZED;
  auto core = std::make_shared<ReaderCore>();
  if (pAttributes) {
    ComPtr<IUnknown> unk;
    if (SUCCEEDED(pAttributes->GetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, __uuidof(IUnknown), (void**)&unk))) {
      ComPtr<IMFSourceReaderCallback> cb;
      if (FAILED(unk->QueryInterface(__uuidof(IMFSourceReaderCallback), (void**)&cb))) return E_NOINTERFACE;
      core->SetCallback(cb);
    }
    ComPtr<IUnknown> manager;
    if (SUCCEEDED(pAttributes->GetUnknown(MF_SOURCE_READER_D3D_MANAGER, __uuidof(IUnknown), (void**)&manager))) {
      ComPtr<IMFDXGIDeviceManager> dxgi;
      if (FAILED(manager->QueryInterface(__uuidof(IMFDXGIDeviceManager), (void**)&dxgi))) return E_NOINTERFACE;
      core->SetManager(dxgi);
    }
  }
  if (pAttributes && (MFGetAttributeUINT32(pAttributes, MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 0) ||
                      MFGetAttributeUINT32(pAttributes, MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 0))) {
    core->EnableVideoProcessing();
  }
  HRESULT hr = core->Open(MediaHostPath(pwszURL));
  if (FAILED(hr)) return hr;
  // Started only after Open has succeeded, so the error returns above never leave a running thread
  // behind.
  if (core->Async()) core->StartWorker();
  *ppSourceReader = new SourceReader(core);
  return S_OK;
}

namespace wincompat::testing {

// A size of 0 gives one sample per decoded frame. PushAudio reads the value for each frame, so it
// also reaches readers that are already open.
void SetAudioFramesPerSample(uint32_t frames) {
  std::lock_guard<std::mutex> h(H().m);
  H().framesPerSample = frames;
}

void SetCurrentMediaTypeEdit(std::function<void(IMFMediaType*)> edit) {
  std::lock_guard<std::mutex> h(H().m);
  H().typeEdit = std::move(edit);
}

void SetNativeMediaTypeEdit(std::function<void(IMFMediaType*)> edit) {
  std::lock_guard<std::mutex> h(H().m);
  H().nativeEdit = std::move(edit);
}

void SetEmptyReads(uint32_t count) {
  std::lock_guard<std::mutex> h(H().m);
  H().emptyReads = count;
}

// Consulted by SetCurrentType only, and only for readers with a device manager, so a type already
// set stays in force.
void SetHardwareVideoOutput(bool nv12, bool p010) {
  std::lock_guard<std::mutex> h(H().m);
  H().hardwareNv12 = nv12;
  H().hardwareP010 = p010;
}

std::vector<int64_t> SeekPositions() {
  std::lock_guard<std::mutex> h(H().m);
  return H().seekPositions;
}

// Puts all hooks back to their defaults and forgets the recorded seeks. Readers that are open are
// not touched themselves, but they see the defaults from their next lookup.
void ResetMediaFoundation() {
  std::lock_guard<std::mutex> h(H().m);
  H().seekPositions.clear();
  H().hardwareNv12 = H().hardwareP010 = true;
  H().framesPerSample = 0;
  H().typeEdit = nullptr;
  H().nativeEdit = nullptr;
  H().emptyReads = 0;
}

}  // namespace wincompat::testing
