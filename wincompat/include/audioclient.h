// The Windows audio session client for the Linux build: IAudioClient, IAudioRenderClient and
// IAudioClock, their buffer flags and their AUDCLNT_E_ results.
#pragma once
#include "windows.h"
#include "winc/com.h"
#include "audiosessiontypes.h"
#include "mmreg.h"

// Counts 100-nanosecond units, so one second is 10,000,000 and a 10 ms device period is 100,000.
typedef LONGLONG REFERENCE_TIME;

#define FACILITY_AUDCLNT 0x889
// Severity 1 makes FAILED() true for these codes. With n = 0x001 the result is 0x88890001: the
// severity in bit 31, facility 0x889 from bit 16 up and the code in the low 16 bits.
#define AUDCLNT_ERR(n) MAKE_HRESULT(1, FACILITY_AUDCLNT, n)
#define AUDCLNT_SUCCESS(n) MAKE_HRESULT(0, FACILITY_AUDCLNT, n)
#define AUDCLNT_E_NOT_INITIALIZED AUDCLNT_ERR(0x001)
#define AUDCLNT_E_ALREADY_INITIALIZED AUDCLNT_ERR(0x002)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE AUDCLNT_ERR(0x003)
#define AUDCLNT_E_DEVICE_INVALIDATED AUDCLNT_ERR(0x004)
#define AUDCLNT_E_NOT_STOPPED AUDCLNT_ERR(0x005)
#define AUDCLNT_E_BUFFER_TOO_LARGE AUDCLNT_ERR(0x006)
#define AUDCLNT_E_OUT_OF_ORDER AUDCLNT_ERR(0x007)
#define AUDCLNT_E_UNSUPPORTED_FORMAT AUDCLNT_ERR(0x008)
#define AUDCLNT_E_INVALID_SIZE AUDCLNT_ERR(0x009)
#define AUDCLNT_E_DEVICE_IN_USE AUDCLNT_ERR(0x00a)
#define AUDCLNT_E_BUFFER_OPERATION_PENDING AUDCLNT_ERR(0x00b)
#define AUDCLNT_E_SERVICE_NOT_RUNNING AUDCLNT_ERR(0x010)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED AUDCLNT_ERR(0x011)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET AUDCLNT_ERR(0x014)
#define AUDCLNT_E_BUFFER_SIZE_ERROR AUDCLNT_ERR(0x016)
#define AUDCLNT_E_INVALID_DEVICE_PERIOD AUDCLNT_ERR(0x020)
// Has severity 0 and equals 0x08890001, so SUCCEEDED() accepts it; a caller that cares about an
// empty buffer has to compare for it explicitly.
#define AUDCLNT_S_BUFFER_EMPTY AUDCLNT_SUCCESS(0x001)

enum _AUDCLNT_BUFFERFLAGS {
  AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
  AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
  AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

struct IAudioClient : public IUnknown {
  // Fixes the mode, format and buffer length of the stream. Buffer size, padding, services and
  // Start depend on this call having succeeded first.
  STDMETHOD(Initialize)(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                        REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) PURE;
  STDMETHOD(GetBufferSize)(UINT32* pNumBufferFrames) PURE;
  STDMETHOD(GetStreamLatency)(REFERENCE_TIME* phnsLatency) PURE;
  // In shared mode a writer subtracts this padding from GetBufferSize to learn how many frames it
  // may request: 1056 frames with 480 still queued leave room for 576.
  STDMETHOD(GetCurrentPadding)(UINT32* pNumPaddingFrames) PURE;
  STDMETHOD(IsFormatSupported)(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                               WAVEFORMATEX** ppClosestMatch) PURE;
  STDMETHOD(GetMixFormat)(WAVEFORMATEX** ppDeviceFormat) PURE;
  STDMETHOD(GetDevicePeriod)(REFERENCE_TIME* phnsDefaultDevicePeriod, REFERENCE_TIME* phnsMinimumDevicePeriod) PURE;
  STDMETHOD(Start)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(SetEventHandle)(HANDLE eventHandle) PURE;
  STDMETHOD(GetService)(REFIID riid, void** ppv) PURE;
};
WINC_UUID_DECL(IAudioClient, 0x1cb9ad4c, 0xdbfa, 0x4c32, 0xb1, 0x78, 0xc2, 0xf5, 0x68, 0xa7, 0x03, 0xb2)

struct IAudioRenderClient : public IUnknown {
  STDMETHOD(GetBuffer)(UINT32 NumFramesRequested, BYTE** ppData) PURE;
  // Closes the GetBuffer before it, and has to come before the next one.
  // AUDCLNT_BUFFERFLAGS_SILENT makes the frames count as silence whatever the buffer holds.
  STDMETHOD(ReleaseBuffer)(UINT32 NumFramesWritten, DWORD dwFlags) PURE;
};
WINC_UUID_DECL(IAudioRenderClient, 0xf294acfc, 0x3146, 0x4483, 0xa7, 0xbf, 0xad, 0xdc, 0xa7, 0xc2, 0x60, 0xe2)

struct IAudioClock : public IUnknown {
  STDMETHOD(GetFrequency)(UINT64* pu64Frequency) PURE;
  // Dividing the position by GetFrequency gives seconds. The unit is the device's own, so the raw
  // position must not be taken for frames.
  STDMETHOD(GetPosition)(UINT64* pu64Position, UINT64* pu64QPCPosition) PURE;
  STDMETHOD(GetCharacteristics)(DWORD* pdwCharacteristics) PURE;
};
WINC_UUID_DECL(IAudioClock, 0xcd63314f, 0x3fba, 0x4a1b, 0x81, 0x2c, 0xef, 0x96, 0x35, 0x87, 0x28, 0xe7)
