// The stream-copy description on native media types, and media URLs to host paths.
#include "mf_ffmpeg.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../file/file_internal.h"
#include "mf_internal.h"

namespace wincompat::mf {
namespace {

// The fixed part of the blob; the extradata follows it. Layout private to this process.
struct CodecRecord {
  // StoreCodecParameters and LoadCodecParameters copy this record byte for byte with memcpy, so it
  // must stay plain data without pointers. A new field needs a line in both functions, or it
  // arrives as zero or is dropped.
  int32_t codecType, codecId;
  uint32_t codecTag;
  int32_t format;
  int64_t bitRate;
  int32_t bitsPerCoded, bitsPerRaw, profile, level;
  int32_t width, height, sarNum, sarDen;
  int32_t fieldOrder, colorRange, colorPrimaries, colorTrc, colorSpace, chromaLocation, videoDelay;
  int32_t channels, sampleRate, blockAlign, frameSize, initialPadding, trailingPadding, seekPreroll;
  int32_t timeBaseNum, timeBaseDen;
  uint64_t channelMask;  // 0: no native-order mask (default layout for the channel count)
};

// Holds its own AVPacket that references the source packet's data, so the caller may unref its
// packet afterwards. `packet_` is null only when construction failed; the other methods use it
// unchecked, which is why NewPacketBuffer tests Ok() before handing a buffer out.
class PacketBuffer final : public UnknownImpl<IMFMediaBuffer> {
 public:
  explicit PacketBuffer(AVPacket* p) : packet_(av_packet_alloc()) {
    if (packet_ && av_packet_ref(packet_, p) == 0) {
      cur_ = (DWORD)packet_->size;
    } else {
      av_packet_free(&packet_);
    }
  }
  ~PacketBuffer() override { av_packet_free(&packet_); }
  bool Ok() const { return packet_ != nullptr; }
  const AVPacket* Packet(DWORD* cur) const {
    *cur = cur_;
    return packet_;
  }
  STDMETHODIMP Lock(BYTE** data, DWORD* max, DWORD* cur) override {
    WINC_FAULT_HR("IMFMediaBuffer::Lock");
    if (!data) return E_POINTER;
    // The data may still be shared (with the demuxer, or a muxer that took the packet): a caller
    // that may write gets a copy of its own.
    if (locks_ == 0 && av_packet_make_writable(packet_) < 0) return E_OUTOFMEMORY;
    *data = packet_->data;
    if (max) *max = (DWORD)packet_->size;
    if (cur) *cur = cur_;
    // Locks nest. While the count is above zero, a further Lock skips the make-writable step,
    // which could move the data and leave pointers from earlier locks dangling.
    ++locks_;
    return S_OK;
  }
  STDMETHODIMP Unlock() override {
    // An Unlock without a matching Lock is refused, so the count can't go negative and defeat the
    // zero test in Lock.
    if (locks_ == 0) return E_INVALIDARG;
    --locks_;
    return S_OK;
  }
  STDMETHODIMP GetCurrentLength(DWORD* cur) override {
    if (!cur) return E_POINTER;
    *cur = cur_;
    return S_OK;
  }
  STDMETHODIMP SetCurrentLength(DWORD cur) override {
    // Only the valid length changes; the packet's own size stays as the upper bound, so a
    // shortened buffer can grow back to it.
    if (cur > (DWORD)packet_->size) return E_INVALIDARG;
    cur_ = cur;
    return S_OK;
  }
  STDMETHODIMP GetMaxLength(DWORD* max) override {
    if (!max) return E_POINTER;
    *max = (DWORD)packet_->size;
    return S_OK;
  }

 private:
  AVPacket* packet_;
  DWORD cur_ = 0;
  std::atomic<int> locks_{0};
};

}  // namespace

ComPtr<IMFMediaBuffer> NewPacketBuffer(AVPacket* packet) {
  auto* b = new PacketBuffer(packet);
  ComPtr<IMFMediaBuffer> out;
  // Attach takes over the reference that `new` created. On failure `out` still releases the
  // half-built object when the function returns null.
  out.Attach(b);
  return b->Ok() ? out : nullptr;
}

// The packet stays owned by the buffer and keeps its full size; the caller has to apply
// `currentLength` itself. After SetCurrentLength(600) on a 1000-byte packet, size is still 1000
// and `*currentLength` is 600. For a null or foreign buffer `*currentLength` is left untouched.
const AVPacket* PacketOf(IMFMediaBuffer* buffer, DWORD* currentLength) {
  auto* b = dynamic_cast<PacketBuffer*>(buffer);
  return b ? b->Packet(currentLength) : nullptr;
}

HRESULT StoreCodecParameters(IMFMediaType* type, const AVCodecParameters* p, AVRational tb) {
  CodecRecord r{};
  r.codecType = p->codec_type;
  r.codecId = p->codec_id;
  r.codecTag = p->codec_tag;
  r.format = p->format;
  r.bitRate = p->bit_rate;
  r.bitsPerCoded = p->bits_per_coded_sample;
  r.bitsPerRaw = p->bits_per_raw_sample;
  r.profile = p->profile;
  r.level = p->level;
  r.width = p->width;
  r.height = p->height;
  r.sarNum = p->sample_aspect_ratio.num;
  r.sarDen = p->sample_aspect_ratio.den;
  r.fieldOrder = p->field_order;
  r.colorRange = p->color_range;
  r.colorPrimaries = p->color_primaries;
  r.colorTrc = p->color_trc;
  r.colorSpace = p->color_space;
  r.chromaLocation = p->chroma_location;
  r.videoDelay = p->video_delay;
  r.channels = p->ch_layout.nb_channels;
  // The mask is read only for native order, because a custom layout keeps a pointer in the same
  // union. Other orders store 0, and only their channel count survives the round trip.
  r.channelMask = p->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? p->ch_layout.u.mask : 0;
  r.sampleRate = p->sample_rate;
  r.blockAlign = p->block_align;
  r.frameSize = p->frame_size;
  r.initialPadding = p->initial_padding;
  r.trailingPadding = p->trailing_padding;
  r.seekPreroll = p->seek_preroll;
  r.timeBaseNum = tb.num;
  r.timeBaseDen = tb.den;
  // The extradata length isn't stored; the loader derives it from the blob size. With a 128-byte
  // record, 40 bytes of extradata make a 168-byte blob, and 168 - 128 gives 40 back. The max()
  // keeps a negative size from turning into a huge allocation.
  std::vector<UINT8> blob(sizeof r + (size_t)std::max(p->extradata_size, 0));
  memcpy(blob.data(), &r, sizeof r);
  if (p->extradata_size > 0) memcpy(blob.data() + sizeof r, p->extradata, (size_t)p->extradata_size);
  return type->SetBlob(WINC_MF_MT_CODEC_PARAMETERS, blob.data(), (UINT32)blob.size());
}

HRESULT LoadCodecParameters(IMFMediaType* type, AVCodecParameters* p, AVRational* tb) {
  UINT32 size = 0;
  HRESULT hr = type->GetBlobSize(WINC_MF_MT_CODEC_PARAMETERS, &size);
  if (FAILED(hr)) return hr;
  // A shorter blob would make the memcpy below read past its end, and `size - sizeof r` would wrap
  // around.
  if (size < sizeof(CodecRecord)) return MF_E_INVALIDMEDIATYPE;
  std::vector<UINT8> blob(size);
  hr = type->GetBlob(WINC_MF_MT_CODEC_PARAMETERS, blob.data(), size, &size);
  if (FAILED(hr)) return hr;
  CodecRecord r;
  memcpy(&r, blob.data(), sizeof r);
  p->codec_type = (AVMediaType)r.codecType;
  p->codec_id = (AVCodecID)r.codecId;
  p->codec_tag = r.codecTag;
  p->format = r.format;
  p->bit_rate = r.bitRate;
  p->bits_per_coded_sample = r.bitsPerCoded;
  p->bits_per_raw_sample = r.bitsPerRaw;
  p->profile = r.profile;
  p->level = r.level;
  p->width = r.width;
  p->height = r.height;
  p->sample_aspect_ratio = AVRational{r.sarNum, r.sarDen};
  p->field_order = (AVFieldOrder)r.fieldOrder;
  p->color_range = (AVColorRange)r.colorRange;
  p->color_primaries = (AVColorPrimaries)r.colorPrimaries;
  p->color_trc = (AVColorTransferCharacteristic)r.colorTrc;
  p->color_space = (AVColorSpace)r.colorSpace;
  p->chroma_location = (AVChromaLocation)r.chromaLocation;
  p->video_delay = r.videoDelay;
  // Releases whatever layout the caller's struct held before it is replaced. A mask determines the
  // channel count by itself; with neither mask nor channels, as for video, the layout stays empty.
  av_channel_layout_uninit(&p->ch_layout);
  if (r.channelMask) {
    av_channel_layout_from_mask(&p->ch_layout, r.channelMask);
  } else if (r.channels > 0) {
    av_channel_layout_default(&p->ch_layout, r.channels);
  }
  p->sample_rate = r.sampleRate;
  p->block_align = r.blockAlign;
  p->frame_size = r.frameSize;
  p->initial_padding = r.initialPadding;
  p->trailing_padding = r.trailingPadding;
  p->seek_preroll = r.seekPreroll;
  // Frees extradata from an earlier use of `p` and nulls the pointer, so a stream without
  // extradata ends up with none.
  av_freep(&p->extradata);
  p->extradata_size = 0;
  const size_t extra = size - sizeof r;
  if (extra > 0) {
    // FFmpeg's bitstream readers may read beyond the end of extradata, so it needs zeroed padding
    // that `extradata_size` doesn't count. If this allocation fails, `p` is already partly
    // overwritten while `*tb` is unchanged.
    p->extradata = (uint8_t*)av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!p->extradata) return E_OUTOFMEMORY;
    memcpy(p->extradata, blob.data() + sizeof r, extra);
    p->extradata_size = (int)extra;
  }
  *tb = AVRational{r.timeBaseNum, r.timeBaseDen};
  return S_OK;
}

std::string MediaHostPath(LPCWSTR url) {
  std::u16string u(url);
  if (u.rfind(u"file:///", 0) == 0) {
    u = u.substr(7);  // keeps the root of "file:///tmp/x"; "file:///C:/x" names the drive
    if (u.size() >= 3 && u[2] == u':') u = u.substr(1);
  }
  files::Resolved r = files::ResolveUtf16(u);
  if (r.ok) return r.host;
  // A path that doesn't resolve is still returned, as UTF-8 with forward slashes ("a\b" becomes
  // "a/b"), so the caller gets no error here.
  std::string p = detail::Utf16ToUtf8(u.c_str());
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

}  // namespace wincompat::mf
