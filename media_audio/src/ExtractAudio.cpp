// TembrixMediaAudio: extracts the first audio track of a media file, over a time window, into a
// 16-bit stereo PCM WAV file. Synchronous; Media Foundation decodes, on the caller's thread.
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "IOvrixInterfaces.h"

using Microsoft::WRL::ComPtr;

namespace {

// The last failure's text; one caller at a time (see TXGetLastError).
std::string g_lastError;

const char kCannotOpen[] = "Windows could not open this video or audio format.";
const char kNoDecoder[] = "Windows does not have a decoder for this video's audio format.";
const char kUnsupportedPcm[] = "Windows returned an unsupported PCM audio format.";
const char kCannotCreate[] = "The extracted audio file could not be created.";
const char kCannotWrite[] = "The extracted audio file could not be written.";
const char kTooLarge[] = "The extracted audio is too large for a WAV file.";
const char kNoSamples[] = "Windows did not produce readable audio samples.";
const char kNoSystemText[] = "Windows Media Foundation could not decode the audio.";

// Largest data size whose RIFF size (data + 36) still fits in 32 bits.
const uint64_t kMaxDataBytes = 0xFFFFFFDBull;
const LONGLONG kUnitsPerSecond = 10000000;
const int kHeaderBytes = 44;

std::basic_string<WCHAR> Wide(const char* text) {
  if (!text) text = "";
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 1) return std::basic_string<WCHAR>();
  std::basic_string<WCHAR> wide((size_t)n, 0);
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], n);
  wide.resize((size_t)n - 1);
  return wide;
}

std::string Message(HRESULT hr) {
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, (DWORD)hr, 0, (LPWSTR)&text, 0, nullptr);
  if (n == 0 || !text) {
    if (text) LocalFree(text);
    return kNoSystemText;
  }
  std::string out;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, (int)n, nullptr, 0, nullptr, nullptr);
  if (bytes > 0) {
    out.resize((size_t)bytes);
    WideCharToMultiByte(CP_UTF8, 0, text, (int)n, &out[0], bytes, nullptr, nullptr);
  }
  LocalFree(text);
  return out.empty() ? std::string(kNoSystemText) : out;
}

// Seconds to 100-ns units, truncated toward zero; values beyond the 64-bit range saturate.
LONGLONG ToUnits(double seconds) {
  double units = seconds * (double)kUnitsPerSecond;
  if (units >= 9.2233720368547758e18) return INT64_MAX;
  if (units <= -9.2233720368547758e18) return INT64_MIN;
  return (LONGLONG)units;
}

void PutU16(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  PutU16(p, v & 0xFFFF);
  PutU16(p + 2, v >> 16);
}

void BuildHeader(uint8_t* h, uint32_t rate, uint32_t dataBytes) {
  memcpy(h, "RIFF", 4);
  PutU32(h + 4, 36 + dataBytes);
  memcpy(h + 8, "WAVEfmt ", 8);
  PutU32(h + 16, 16);
  PutU16(h + 20, 1);
  PutU16(h + 22, 2);
  PutU32(h + 24, rate);
  PutU32(h + 28, rate * 4);
  PutU16(h + 32, 4);
  PutU16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  PutU32(h + 40, dataBytes);
}

// One extraction after COM initialisation. Every object and the file are let go when it returns,
// in the order: file, current type, requested type, reader, attributes, Media Foundation.
class Extraction {
 public:
  ~Extraction() {
    if (file_) fclose(file_);
    current_.Reset();
    requested_.Reset();
    reader_.Reset();
    attributes_.Reset();
    if (started_) MFShutdown();
  }

  // Returns 0 on success; otherwise 1 with the text in g_lastError.
  int Run(const char* source, const char* destination, double startSeconds, double durationSeconds) {
    HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(hr)) return Fail(Message(hr));
    started_ = true;

    MFCreateAttributes(&attributes_, 1);
    hr = MFCreateSourceReaderFromURL(Wide(source).c_str(), attributes_.Get(), &reader_);
    if (FAILED(hr)) return Fail(kCannotOpen);
    reader_->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader_->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE);

    hr = MFCreateMediaType(&requested_);
    if (FAILED(hr)) return Fail(Message(hr));
    requested_->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    requested_->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    requested_->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    hr = reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, requested_.Get());
    if (FAILED(hr)) return Fail(kNoDecoder);

    hr = reader_->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &current_);
    if (FAILED(hr)) return Fail(Message(hr));
    rate_ = MFGetAttributeUINT32(current_.Get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
    channels_ = MFGetAttributeUINT32(current_.Get(), MF_MT_AUDIO_NUM_CHANNELS, 0);
    UINT32 bits = MFGetAttributeUINT32(current_.Get(), MF_MT_AUDIO_BITS_PER_SAMPLE, 0);
    if (rate_ == 0 || channels_ == 0 || bits != 16) return Fail(kUnsupportedPcm);

    LONGLONG start = 0;
    if (startSeconds > 0) {
      start = ToUnits(startSeconds);
      PROPVARIANT position;
      PropVariantInit(&position);
      position.vt = VT_I8;
      position.hVal.QuadPart = start;
      reader_->SetCurrentPosition(GUID_NULL, position);
      PropVariantClear(&position);
    }

    file_ = _wfopen(Wide(destination).c_str(), TEXT("wb"));
    if (!file_) return Fail(kCannotCreate);
    const uint8_t zeros[kHeaderBytes] = {};
    if (fwrite(zeros, 1, kHeaderBytes, file_) != (size_t)kHeaderBytes) return Fail(kCannotWrite);

    // The window ends `duration` after its start, and a negative start means the beginning.
    LONGLONG end = INT64_MAX;
    if (durationSeconds > 0) end = ToUnits((startSeconds > 0 ? startSeconds : 0.0) + durationSeconds);

    for (;;) {
      DWORD flags = 0;
      LONGLONG timestamp = 0;
      ComPtr<IMFSample> sample;
      hr = reader_->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, &timestamp, &sample);
      if (FAILED(hr)) return Fail(Message(hr));
      if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) || timestamp >= end) break;
      if (!sample) continue;
      if (!WriteSample(sample.Get(), timestamp, start)) return 1;
      if (dataBytes_ > kMaxDataBytes) return Fail(kTooLarge);
    }
    if (dataBytes_ == 0) return Fail(kNoSamples);

    uint8_t header[kHeaderBytes];
    BuildHeader(header, rate_, (uint32_t)dataBytes_);
    if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(header, 1, kHeaderBytes, file_) != (size_t)kHeaderBytes) {
      return Fail(kCannotWrite);
    }
    FILE* f = file_;
    file_ = nullptr;
    if (fclose(f) != 0) return Fail(kCannotWrite);
    return 0;
  }

 private:
  int Fail(const std::string& text) {
    g_lastError = text;
    return 1;
  }

  // Writes one sample whole as stereo frames. A sample whose data cannot be reached fails the
  // read; a sample that ends before the window's start (a seek that did not land) is dropped.
  bool WriteSample(IMFSample* sample, LONGLONG timestamp, LONGLONG start) {
    ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = sample->ConvertToContiguousBuffer(&buffer);
    if (FAILED(hr)) return Fail(Message(hr)), false;
    BYTE* data = nullptr;
    DWORD length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    if (FAILED(hr)) return Fail(Message(hr)), false;

    const size_t frameBytes = (size_t)channels_ * 2;
    const size_t frames = length / frameBytes;
    bool ok = true;
    LONGLONG duration = 0;
    if (FAILED(sample->GetSampleDuration(&duration)) || duration <= 0) {
      duration = (LONGLONG)((uint64_t)frames * kUnitsPerSecond / rate_);
    }
    const bool beforeStart = start > 0 && timestamp < start && timestamp + duration <= start;
    if (frames > 0 && !beforeStart) {
      out_.resize(frames * 2);
      for (size_t i = 0; i < frames; ++i) {
        const BYTE* frame = data + i * frameBytes;
        int16_t left, right;
        memcpy(&left, frame, 2);
        memcpy(&right, channels_ >= 2 ? frame + 2 : frame, 2);
        out_[2 * i] = left;
        out_[2 * i + 1] = right;
      }
      ok = fwrite(out_.data(), 4, frames, file_) == frames;
      if (ok) dataBytes_ += (uint64_t)frames * 4;
    }
    buffer->Unlock();
    if (!ok) Fail(kCannotWrite);
    return ok;
  }

  bool started_ = false;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFSourceReader> reader_;
  ComPtr<IMFMediaType> requested_;
  ComPtr<IMFMediaType> current_;
  FILE* file_ = nullptr;
  UINT32 rate_ = 0;
  UINT32 channels_ = 0;
  uint64_t dataBytes_ = 0;
  std::vector<int16_t> out_;
};

// The source held open for the whole call, so that its identity stays the one compared.
class SourceHold {
 public:
  explicit SourceHold(const char* path) {
    std::basic_string<WCHAR> wide = Wide(path);
    if (!wide.empty()) handle_ = OpenForIdentity(wide);
  }
  ~SourceHold() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  // Whether the destination is this same file, reached by any name: another spelling, a long
  // path, a trailing dot, a symbolic or a hard link. Writing it would truncate the source, and the
  // clean-up of a failure would delete it.
  bool IsSameFileAs(const char* destinationPath) const {
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    std::basic_string<WCHAR> wide = Wide(destinationPath);
    if (wide.empty()) return false;
    HANDLE destination = OpenForIdentity(wide);
    if (destination == INVALID_HANDLE_VALUE) return false;  // no file there yet
    BY_HANDLE_FILE_INFORMATION a, b;
    const bool same = GetFileInformationByHandle(handle_, &a) && GetFileInformationByHandle(destination, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(destination);
    return same;
  }

 private:
  // No data access, full sharing: the open neither disturbs nor is refused by other users.
  static HANDLE OpenForIdentity(const std::basic_string<WCHAR>& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

OVRIX_PLUGIN_EXPORT int TXExtractAudioToWav(const char* sourcePath, const char* destinationPath, double startSeconds,
                                            double durationSeconds) {
  g_lastError.clear();
  // Refused before anything else is opened, and without the failure clean-up that deletes the
  // destination.
  SourceHold source(sourcePath);
  if (source.IsSameFileAs(destinationPath)) {
    g_lastError = kCannotCreate;
    return 1;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
    g_lastError = Message(hr);
    return 1;
  }
  int result;
  {
    Extraction extraction;
    result = extraction.Run(sourcePath, destinationPath, startSeconds, durationSeconds);
  }
  if (SUCCEEDED(hr)) CoUninitialize();
  // Nothing is left at the destination after a failure, whether or not this call made the file.
  if (result != 0) DeleteFileW(Wide(destinationPath).c_str());
  return result;
}

OVRIX_PLUGIN_EXPORT const char* TXGetLastError() { return g_lastError.c_str(); }
