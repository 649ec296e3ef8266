// Compatibility copies: a media file's first video and first audio stream copied unchanged into a
// new MP4 file (mode 0), or re-encoded to H.264 and AAC (mode 1), each on a thread of its own and
// driven through the TXCompatibility exports.
#pragma once
#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "IOvrixInterfaces.h"

// One copy, shared between the job table and the job thread. The thread writes `message` before
// it changes `status`, so a reader that sees a finished status sees the whole message.
struct TXCompatibilityJob {
  std::string input;
  std::string output;
  uint32_t mode = 0;
  std::atomic<uint8_t> cancel{0};
  std::atomic<int32_t> status{0};  // 0 running, 1 done, -1 failed
  char message[512] = {};
  // The output path as the sink writer was opened with it; empty until this job's writer exists,
  // so that a failure before then leaves a file the user already had alone.
  std::basic_string<WCHAR> writtenPath;
};

extern const char kCompatibilityCancelled[];

// The thread body: runs the copy and records its result.
void RunCompatibilityJob(TXCompatibilityJob& job);
// The copy itself; throws a std::exception with the failure text.
void RunCompatibilityCopy(TXCompatibilityJob& job);
// UTF-8 to UTF-16 with strict checking; throws "Invalid UTF-8 path" for invalid or empty text.
std::basic_string<WCHAR> ToWidePath(const std::string& utf8);

// The mode 1 types of a native video stream: the H.264 type for the MP4 track and the NV12 type
// the reader decodes to. Throw the step texts of the copy on failure.
Microsoft::WRL::ComPtr<IMFMediaType> MakeVideoEncoderType(IMFMediaType* native);
Microsoft::WRL::ComPtr<IMFMediaType> MakeVideoDecoderType(IMFMediaType* native);
// The H.264 bit rate for a picture size and frame rate (a rate of 0/x or x/0 counts as 30/1).
UINT32 CompatibilityVideoBitRate(UINT32 width, UINT32 height, UINT32 rateNumerator, UINT32 rateDenominator);

OVRIX_PLUGIN_EXPORT uint64_t TXCompatibilityStart(const char* input, const char* output, uint32_t mode) noexcept;
OVRIX_PLUGIN_EXPORT int32_t TXCompatibilityStatus(uint64_t id) noexcept;
OVRIX_PLUGIN_EXPORT const char* TXCompatibilityError(uint64_t id) noexcept;
OVRIX_PLUGIN_EXPORT void TXCompatibilityCancel(uint64_t id) noexcept;
OVRIX_PLUGIN_EXPORT void TXCompatibilityRelease(uint64_t id) noexcept;

// For tests: the number of job threads not yet finished.
int32_t CompatibilityRunningCount();
